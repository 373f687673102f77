// The records of an assistant draft's send: the user's request, the approval decision, the bound
// dispatch and the delivery outcome, with the helpers the approval, binding and delivery share
// (send reference and Message-ID, request and draft digests, recipient rules, activity text).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/confirm/confirm.hpp"
#include "mail-ai/journal/facts.hpp"
#include "mail-ai/journal/pending_drafts.hpp"

namespace vyr::ai {

// The domain of every Message-ID this application makes up (assistant sends and the sent-mail
// archive's generated identifiers alike).
inline constexpr std::string_view kLocalMessageIdDomain = "vyr-mail.local";

// What the user interface asks to confirm or send.
struct SendRequest {
  std::optional<std::string> confirmation_token;  // absent counts as ""
  std::string draft_id;
  std::string account_id;  // local account id, or "center:" + mail-center account id
  std::string to;
  std::string subject;
  std::string body;
  bool human_approved = false;
  std::optional<AutonomyLevel> client_claim;  // only named in the activity text

  // The command's argument: exactly the eight keys ("confirmationToken" and "clientClaim" may be
  // absent or null); a missing required key, a wrong type or an unknown key fails with the
  // reader's text.
  static std::expected<SendRequest, std::string> from_json(const json::Value& value);
};

enum class HumanReason : std::uint8_t { AutonomyFullConfirm, AutonomySendConfirm, NotWhitelisted, RecipientChanged };
enum class ApprovalAudit : std::uint8_t { Auto, Human, Blocked };
enum class BlockReason : std::uint8_t { EmptyRecipients, DraftNotFound };

std::string_view human_reason_name(HumanReason reason);
std::string_view approval_audit_name(ApprovalAudit audit);
std::string_view block_reason_name(BlockReason reason);

// The answer of the approval and of `ai_send_draft`.
struct SendDecision {
  enum class Kind : std::uint8_t { Approved, Queued, RequireHuman, Blocked };
  Kind kind = Kind::Blocked;
  ApprovalAudit audit = ApprovalAudit::Blocked;  // Approved
  std::string reference;                         // Queued
  HumanReason human = HumanReason::AutonomyFullConfirm;  // RequireHuman
  DraftView draft;                                        // RequireHuman
  BlockReason blocked = BlockReason::DraftNotFound;       // Blocked

  static SendDecision approved(ApprovalAudit audit);
  static SendDecision queued(std::string reference);
  static SendDecision require_human(HumanReason reason, DraftView draft);
  static SendDecision block(BlockReason reason);

  // {"kind", then the kind's own keys}: "audit"; "reference"; "reason" and "draft"; "reason".
  json::Ordered to_json() const;
  friend bool operator==(const SendDecision&, const SendDecision&) = default;
};


struct BoundDispatch {
  std::string message_id;
  std::string reference;
  // The stored draft's thread (the answered message's identifier and references), if any.
  std::optional<mail::ReplyThread> thread;
  friend bool operator==(const BoundDispatch&, const BoundDispatch&) = default;
};

// What a delivery reports back; only the two low bits of a code are read.
enum class DeliveryOutcome : std::uint8_t { Sent = 0, Queued = 1, Failed = 2, Unknown = 3 };
DeliveryOutcome delivery_outcome_from_code(std::uint8_t code);
FactState outcome_fact_state(DeliveryOutcome outcome);

// True when the mailbox id begins with "center:" (the prefix alone counts).
bool is_center_mailbox(std::string_view account_id);
// "center-" or "smtp-" + draft id.
std::string send_reference(std::string_view account_id, std::string_view draft_id);
// "<" + reference + "@" + the local domain + ">".
std::string send_message_id(std::string_view reference);
// The route kind of a reference ("smtp" or "center") and the draft id after its prefix; none for
// any other reference.
std::optional<std::pair<std::string, std::string>> split_send_reference(std::string_view reference);

// SHA-256 (lower-case hex) of the compact JSON array
// ["send_draft/v1", draftId, accountId, to, subject, body, []].
std::string send_request_digest(const SendRequest& request);
// SHA-256 of the stored draft's serialised form.
std::string draft_digest(const PendingDraft& draft);

// A NUL, LF or CR anywhere.
bool has_header_break(std::string_view text);

// The mail-center route's recipient list: `to` split at every ",", pieces trimmed, empty pieces
// dropped.
std::vector<std::string> split_center_recipients(std::string_view to);
// A mail-center recipient piece: exactly one "@", not first, and a domain part that contains "."
// but does not begin with it.
bool is_center_recipient(std::string_view piece);

// The addresses of a recipient text as it will be sent: on the mail-center route each piece of
// split_center_recipients read as one mailbox, else the whole text read as an address list (the
// reading the SMTP envelope uses). None when any part cannot be read or nothing is left.
std::optional<std::vector<std::string>> send_recipient_addresses(std::string_view account_id, std::string_view to);

// "domain=D body_chars=N client_claim=C" of the activity entry of a send step.
std::string send_activity_message(const SendRequest& request);

}  // namespace vyr::ai
