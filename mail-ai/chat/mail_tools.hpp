// The mailbox tools a chat turn offers the model: their declarations, the dispatcher that runs one
// call against the turn's mailbox (through its ScopedMailAccess only) and formats the text the
// model receives, the per-turn accounting behind the chat's egress event, and the chat events the
// tools add to the turn. `draft_reply` is the only tool with an effect: it stores a pending draft
// for the user's review and never sends anything.
//
// Failures are texts handed to the core as a failed tool call; a tool keeps no partial effect.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "mail-ai/text/thread_text.hpp"
#include "libs/common/json.hpp"
#include "libs/common/json_record.hpp"
#include "libs/common/marked_mutex.hpp"
#include "mail-ai/calls/core_calls.hpp"
#include "mail-ai/corehost/core_connection.hpp"
#include "mail-ai/journal/pending_drafts.hpp"
#include "mail-ai/tools/scoped_mail_access.hpp"

namespace vyr::ai {

// ---- chat events ----

struct DeltaEvent {
  std::string text;
};
struct ToolEvent {
  std::string name;
  std::string summary;
};
struct EgressEvent {
  std::vector<std::string> read_message_ids;
  std::uint64_t injected_chars = 0;
  std::uint64_t tool_calls = 0;
};
struct DraftCreatedEvent {
  DraftView draft;
};
struct DoneEvent {
  bool interrupted = false;
  std::string text;
};
using ChatEvent = std::variant<DeltaEvent, ToolEvent, EgressEvent, DraftCreatedEvent, DoneEvent>;

std::string_view chat_event_kind(const ChatEvent& event);
// {"kind", then the kind's fields}, keys in alphabetical order; a draft keeps its own field order.
json::Ordered chat_event_json(const ChatEvent& event);

// ---- text helpers shared with the thread summary ----

// "[id] date | sender | subject | first 80 characters of the preview".
std::string summary_line(const MailSummary& message);

// ---- per-turn access and context ----

// Forwards to the turn's access and records, in first-seen order and once each, the id of every
// message a query listed and every message that was read.
class TrackedMailAccess final : public ScopedMailAccess {
 public:
  explicit TrackedMailAccess(ScopedMailAccess& inner) : inner_(&inner) {}
  std::expected<std::string, std::string> mailbox_info() override { return inner_->mailbox_info(); }
  bool supports_drafts() override { return inner_->supports_drafts(); }
  std::expected<std::vector<MailSummary>, std::string> query_messages(const MailQuery& query) override;
  std::expected<std::optional<std::string>, std::string> read_message(const std::string& message_id) override;

  // The recorded ids; empty when the list's lock is marked.
  std::vector<std::string> read_ids();

 private:
  struct Ids {
    std::vector<std::string> order;
    std::unordered_set<std::string> seen;
  };
  void record(const std::string& id);
  ScopedMailAccess* inner_;
  MarkedMutex<Ids> ids_;
};

// What a turn lends its tool calls. Lives for one turn; the turn reads the counters and the
// pending events after the tool session.
struct ToolContext {
  TrackedMailAccess* access = nullptr;
  std::string mailbox_id;  // the bound mailbox; the account of stored drafts
  std::string principal;   // the turn's principal; owner of stored drafts
  MarkedMutex<std::vector<ChatEvent>> pending_events;
  MarkedMutex<std::uint64_t> tool_calls{0};
  MarkedMutex<std::uint64_t> injected_chars{0};
  std::shared_ptr<PendingDraftStore> drafts;
  std::uint64_t created_at = 0;  // Unix seconds, read once when the turn starts
};

// The six declarations in their fixed order.
std::vector<ToolSpec> tool_declarations();

// Runs one tool call: the success text the model receives, or the failure text.
std::expected<std::string, std::string> dispatch_tool(std::string_view name, const json::Node<json::Value>& arguments,
                                                      ToolContext& context);

// The domain dispatcher of a chat turn's tool session: counts the call, runs it, counts the bytes
// of a success text as injected, and hands the outcome to the core.
corehost::DomainDispatcher tool_dispatcher(ToolContext& context);

// Exactly one addr-spec ("local@domain"), internationalised ones included: valid UTF-8 (RFC 6531
// local parts, IDNA A-labels or UTF-8 U-labels), no controls, white space or invisible format
// characters, no list separators, quotes, brackets or comments, no empty domain label. A reply is
// only drafted to such a recipient.
bool is_single_mail_address(std::string_view address);

}  // namespace vyr::ai
