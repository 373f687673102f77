/*
 * Holds the pure helpers of the send road: strict parsing of a SendRequest from JSON, the names
 * and JSON form of a SendDecision, the mapping from delivery outcomes to journal fact states, and
 * the references, message ids, digests and recipient splits that SendRoad builds on. A reference
 * made by send_reference is taken apart again by split_send_reference when an outcome is booked.
 * The request digest is stored at confirmation and compared at approval, and the draft digest is
 * checked the same way.
 */
#include "mail-ai/send/send_types.hpp"

#include "libs/common/sha256.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-smtp/address_list.hpp"
#include "mail-ai/hooks/settings_types.hpp"

namespace vyr::ai {
namespace {

constexpr std::string_view kCenterPrefix = "center:";

// Sets `present` only for a member that exists and is not null. Both an absent and a null member
// return an empty string, so callers can tell them apart only through `present`. A member of
// another type fails and quotes its JSON dump.
std::expected<std::string, std::string> text_member(const json::Value& v, std::string_view key, bool& present) {
  auto it = v.find(std::string(key));
  present = it != v.end() && !it->is_null();
  if (it == v.end()) return std::string();
  if (it->is_null()) return std::string();
  if (!it->is_string()) return std::unexpected("invalid type: " + it->dump() + ", expected a string");
  return it->get<std::string>();
}

}  // namespace

std::expected<SendRequest, std::string> SendRequest::from_json(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct SendRequest"));
  // Every key must be one of these eight. Any other key rejects the whole request before a single
  // value is read.
  static constexpr std::string_view kKeys[] = {"confirmationToken", "draftId", "accountId", "to",
                                               "subject",           "body",    "humanApproved", "clientClaim"};
  for (auto it = value.begin(); it != value.end(); ++it) {
    bool known = false;
    for (auto k : kKeys) known = known || it.key() == k;
    if (!known) return std::unexpected("unknown field `" + it.key() + "`");
  }
  SendRequest r;
  bool present = false;
  auto token = text_member(value, "confirmationToken", present);
  if (!token) return std::unexpected(token.error());
  // A null token counts as absent and leaves the optional unset.
  if (present) r.confirmation_token = *token;
  std::string* required[] = {&r.draft_id, &r.account_id, &r.to, &r.subject, &r.body};
  const char* names[] = {"draftId", "accountId", "to", "subject", "body"};
  // A missing or null value of any of these five fields reports "missing field", but an empty
  // string is accepted.
  for (int i = 0; i < 5; ++i) {
    auto t = text_member(value, names[i], present);
    if (!t) return std::unexpected(t.error());
    if (!present) return std::unexpected(std::string("missing field `") + names[i] + "`");
    *required[i] = std::move(*t);
  }
  auto approved = value.find("humanApproved");
  // humanApproved has no default: absent or null is missing, and it must be a JSON boolean.
  if (approved == value.end() || approved->is_null()) return std::unexpected(std::string("missing field `humanApproved`"));
  if (!approved->is_boolean()) return std::unexpected("invalid type: " + approved->dump() + ", expected a boolean");
  r.human_approved = approved->get<bool>();
  auto claim = text_member(value, "clientClaim", present);
  if (!claim) return std::unexpected(claim.error());
  if (present) {
    // A present claim must name a known autonomy level; an unknown name is echoed back in the
    // error.
    r.client_claim = autonomy_level_from_name(*claim);
    if (!r.client_claim) return std::unexpected("unknown variant `" + *claim + "`");
  }
  return r;
}

std::string_view human_reason_name(HumanReason reason) {
  switch (reason) {
    case HumanReason::AutonomyFullConfirm: return "autonomyFullConfirm";
    case HumanReason::AutonomySendConfirm: return "autonomySendConfirm";
    case HumanReason::NotWhitelisted: return "notWhitelisted";
    case HumanReason::RecipientChanged: return "recipientChanged";
  }
  // A value matching none of the cases falls through to this name.
  return "autonomyFullConfirm";
}

std::string_view approval_audit_name(ApprovalAudit audit) {
  switch (audit) {
    case ApprovalAudit::Auto: return "auto";
    case ApprovalAudit::Human: return "human";
    case ApprovalAudit::Blocked: return "blocked";
  }
  return "blocked";
}

std::string_view block_reason_name(BlockReason reason) {
  // Any reason other than EmptyRecipients is named draftNotFound.
  return reason == BlockReason::EmptyRecipients ? "emptyRecipients" : "draftNotFound";
}

SendDecision SendDecision::approved(ApprovalAudit audit) {
  SendDecision d;
  d.kind = Kind::Approved;
  d.audit = audit;
  return d;
}

SendDecision SendDecision::queued(std::string reference) {
  SendDecision d;
  d.kind = Kind::Queued;
  d.reference = std::move(reference);
  return d;
}

SendDecision SendDecision::require_human(HumanReason reason, DraftView draft) {
  SendDecision d;
  d.kind = Kind::RequireHuman;
  d.human = reason;
  d.draft = std::move(draft);
  return d;
}

SendDecision SendDecision::block(BlockReason reason) {
  SendDecision d;
  d.kind = Kind::Blocked;
  d.blocked = reason;
  return d;
}

// Each kind writes "kind" plus only its own members: Approved its audit, Queued its reference,
// RequireHuman its reason and the stored draft view, Blocked its reason.
json::Ordered SendDecision::to_json() const {
  json::Ordered o = json::Ordered::object();
  switch (kind) {
    case Kind::Approved:
      o["kind"] = "approved";
      o["audit"] = std::string(approval_audit_name(audit));
      break;
    case Kind::Queued:
      o["kind"] = "queued";
      o["reference"] = reference;
      break;
    case Kind::RequireHuman:
      o["kind"] = "requireHuman";
      o["reason"] = std::string(human_reason_name(human));
      o["draft"] = draft_view_json(draft);
      break;
    case Kind::Blocked:
      o["kind"] = "blocked";
      o["reason"] = std::string(block_reason_name(blocked));
      break;
  }
  return o;
}

// Only the low two bits of the code are kept, so code 6 gives the same outcome as code 2.
DeliveryOutcome delivery_outcome_from_code(std::uint8_t code) { return static_cast<DeliveryOutcome>(code & 3u); }

FactState outcome_fact_state(DeliveryOutcome outcome) {
  switch (outcome) {
    case DeliveryOutcome::Sent: return FactState::Succeeded;
    case DeliveryOutcome::Queued: return FactState::Queued;
    case DeliveryOutcome::Failed: return FactState::Failed;
    case DeliveryOutcome::Unknown: return FactState::PendingUnknown;
  }
  return FactState::PendingUnknown;
}

bool is_center_mailbox(std::string_view account_id) { return account_id.starts_with(kCenterPrefix); }

// An account "center:x" with draft "d1" gives "center-d1"; any other account gives "smtp-d1".
std::string send_reference(std::string_view account_id, std::string_view draft_id) {
  std::string r = is_center_mailbox(account_id) ? "center-" : "smtp-";
  r += draft_id;
  return r;
}

// Reference "smtp-d1" becomes "<smtp-d1@" followed by kLocalMessageIdDomain and ">". The id
// therefore depends only on the reference, so every attempt for one draft carries the same id.
std::string send_message_id(std::string_view reference) {
  std::string id = "<";
  id += reference;
  id += "@";
  id += kLocalMessageIdDomain;
  id += ">";
  return id;
}

// "center-d1" gives ("center", "d1"), and "smtpx" gives nothing. The size test only guarantees
// that the dash exists, so "smtp-" alone yields an empty draft id.
std::optional<std::pair<std::string, std::string>> split_send_reference(std::string_view reference) {
  for (std::string_view kind : {std::string_view("smtp"), std::string_view("center")}) {
    if (reference.size() > kind.size() && reference.starts_with(kind) && reference[kind.size()] == '-')
      return std::pair{std::string(kind), std::string(reference.substr(kind.size() + 1))};
  }
  return std::nullopt;
}

// The token, humanApproved and clientClaim are left out of the digest. As a result, the digest a
// confirmation stored still matches the later send call that sets humanApproved. The version tag
// and the trailing empty array are fixed parts of the hashed JSON.
std::string send_request_digest(const SendRequest& r) {
  json::Value a = json::Value::array({"send_draft/v1", r.draft_id, r.account_id, r.to, r.subject, r.body,
                                      json::Value::array()});
  Sha256 h;
  h.update(json::write(a));
  return h.finish_hex();
}

// Hashes the draft's own JSON text, so any change to the stored draft changes the digest.
std::string draft_digest(const PendingDraft& draft) {
  Sha256 h;
  h.update(draft.to_json());
  return h.finish_hex();
}

// The explicit length 3 keeps the NUL in the set; without it, the literal would end at the NUL and
// only CR and LF would be searched.
bool has_header_break(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

std::vector<std::string> split_center_recipients(std::string_view to) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = to.find(',', start);
    std::string_view piece = utf8::trim(to.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

bool is_center_recipient(std::string_view piece) {
  std::size_t at = piece.find('@');
  if (at == std::string_view::npos || at == 0 || piece.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view domain = piece.substr(at + 1);
  return domain.find('.') != std::string_view::npos && !domain.starts_with('.');
}

// Center accounts parse each comma piece as one mailbox; other accounts parse the whole text as an
// address list. Any parse failure, or a list with no addresses, returns nothing, and
// approve_by_policy then treats the send as not whitelisted.
std::optional<std::vector<std::string>> send_recipient_addresses(std::string_view account_id, std::string_view to) {
  std::vector<std::string> out;
  if (is_center_mailbox(account_id)) {
    for (const auto& piece : split_center_recipients(to)) {
      auto mailbox = smtp::parse_single_mailbox(piece);
      if (!mailbox) return std::nullopt;
      out.push_back(std::move(mailbox->address));
    }
  } else {
    auto list = smtp::parse_address_list(to);
    if (!list) return std::nullopt;
    for (auto& m : *list) out.push_back(std::move(m.address));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string send_activity_message(const SendRequest& request) {
  std::string_view to = utf8::trim(request.to);
  std::size_t at = to.rfind('@');
  std::string_view domain = at == std::string_view::npos ? to : to.substr(at + 1);
  std::string d = !domain.empty() && domain.find('.') != std::string_view::npos ? std::string(domain) : "-";
  std::string claim = "-";
  if (request.client_claim) {
    switch (*request.client_claim) {
      case AutonomyLevel::ConfirmAll: claim = "L1"; break;
      case AutonomyLevel::ConfirmSend: claim = "L2"; break;
      case AutonomyLevel::WhitelistAuto: claim = "L3"; break;
    }
  }
  return "domain=" + d + " body_chars=" + std::to_string(utf8::scalar_count(request.body)) + " client_claim=" + claim;
}

}  // namespace vyr::ai
