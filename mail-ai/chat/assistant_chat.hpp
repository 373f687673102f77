// AssistantChat: one conversation turn about one mailbox. The assistant model answers through one
// tool session of the agent core, in which it may search and read the mailbox and prepare reply
// drafts with the mailbox tools. The chat remembers the last 20 entries of every conversation
// (in memory only), refuses a second turn of a conversation while one runs, honours the user's
// cancel by operation id, and reports the turn as chat events through the caller's sink.
//
// A conversation is keyed by (principal, "mailbox:" + mailbox id, epoch, session id): the same
// session id on another mailbox, for another principal or after an epoch change starts empty.
//
// Lock order in a turn: configuration (released at once); execution gate, then cancel registry,
// then operation lock; active turns (released at once); memory (released at once, taken again
// under the gate at the end). No lock of the chat is held while the tool session runs. Events
// reach the sink from the turn's thread only, under the execution gate lock and after a gate
// check, so a turn cancelled meanwhile emits nothing more.
//
// The turns' cores are started one ahead (corehost::CoreStandby): a turn takes the core started
// during the previous one and starts the next, so the start of a core is not part of a turn's wait
// (except for the first turn). The waiting core is stopped with the chat object.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "libs/common/clock.hpp"
#include "libs/common/marked_mutex.hpp"
#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/calls/call_preparation.hpp"
#include "mail-ai/calls/core_calls.hpp"
#include "mail-ai/chat/mail_tools.hpp"
#include "mail-ai/journal/pending_drafts.hpp"
#include "mail-ai/tools/scoped_mail_access.hpp"

namespace vyr {

struct ChatTurn {
  std::string operation_id;  // the id the user interface cancels the turn by
  std::string user_message;
  std::string session_id;    // the conversation
};

struct MemoryEntry {
  std::string role;  // "user" or "assistant"
  std::string text;
  friend bool operator==(const MemoryEntry&, const MemoryEntry&) = default;
};

using ChatEventSink = std::function<void(ai::ChatEvent)>;

// The tool session a turn runs; the agent core's by default.
using ToolSessionRunner = std::function<std::expected<ai::CoreReply, AiError>(
    const ai::CallSetup&, const std::vector<ai::ToolSpec>&, const std::string&, const ai::CompletionBudget&,
    const corehost::DomainDispatcher&)>;

// What the chat reads of the hooks object. The hooks object owns the chat and outlives its turns.
struct ChatHost {
  std::function<ai::CallHost()> call_host;  // configuration, execution registry, credentials
  std::shared_ptr<ai::PendingDraftStore> drafts;
  const Clock* clock = &Clock::system();
  ToolSessionRunner run_session;  // empty: ai::run_tool_session
};

inline constexpr std::size_t kChatMemoryEntries = 20;

class AssistantChat {
 public:
  explicit AssistantChat(ChatHost host);

  // Runs one turn to its end on the calling thread (a blocking worker).
  std::expected<void, AiError> run_turn(const ChatTurn& turn, ScopedMailAccess& access, const ChatEventSink& sink);

  // Makes a turn's operation id known from the moment its command arrives until the holder is
  // released, so that a cancel before the turn has started is answered as stopping it (the start
  // is then refused). Null when the id is empty or the chat has no host.
  std::shared_ptr<void> announce_turn(const std::string& operation_id);

  // The conversation's entries, oldest first (empty for an unknown key or a marked memory lock).
  std::vector<MemoryEntry> memory(const std::string& conversation_key);
  // [principal, resource, epoch, session id] as compact JSON.
  static std::string conversation_key(const std::string& principal, const std::string& resource,
                                      std::uint64_t epoch, const std::string& session_id);

  // Marks a lock as broken, as a turn that failed while holding it would (tests).
  void mark_memory_lock_broken() { memory_.mark(); }
  void mark_active_lock_broken() { active_.mark(); }

 private:
  // The standby that starts each turn's core ahead of it (made by the first turn).
  std::shared_ptr<corehost::CoreStandby> standby(const corehost::SpawnOptions& options);

  ChatHost host_;
  std::mutex standby_mu_;
  std::shared_ptr<corehost::CoreStandby> standby_;
  MarkedMutex<std::map<std::string, std::vector<MemoryEntry>>> memory_;  // "lock"
  MarkedMutex<std::set<std::string>> active_;                           // "conversation lock"
};

// The prompt of a turn: the conversation block, then the user's message.
std::string chat_prompt(const std::vector<MemoryEntry>& memory, const std::string& user_message);

}  // namespace vyr
