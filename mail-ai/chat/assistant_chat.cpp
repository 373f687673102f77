/*
 * Runs one assistant chat turn over a mailbox and keeps a short per-conversation memory. run_turn
 * checks the ids, copies the assistant slot, prepares a mailbox call on the chat's shared standby
 * core and applies any earlier cancellation under the execution gate. It then claims the
 * conversation, builds the prompt from memory and runs a tool session. Tool events, the reply
 * text, egress counts and a done event reach the sink, each under the gate. active_ holds
 * conversations with a running turn, memory_ holds past entries by conversation key, and standby_
 * is created once and reused.
 */
#include "mail-ai/chat/assistant_chat.hpp"

#include <algorithm>
#include <utility>

#include "libs/common/json.hpp"

namespace vyr {
namespace {

constexpr std::size_t kMaxIdBytes = 256;

AiError error(std::string code, std::string message) { return AiError{std::move(code), std::move(message)}; }
AiError revoked() { return error("AI_CANCELLED", "Execution revoked"); }

// Example: a 256-byte id passes, and a 257-byte or empty id fails.
bool bounded_id(const std::string& id) { return !id.empty() && id.size() <= kMaxIdBytes; }

// Removes the conversation from the running turns when the turn ends, however it ends.
class ActiveTurn {
 public:
  // Does not insert the key; the caller inserts it first. The set must outlive this object.
  ActiveTurn(MarkedMutex<std::set<std::string>>& set, std::string key) : set_(set), key_(std::move(key)) {}
  ActiveTurn(const ActiveTurn&) = delete;
  ActiveTurn& operator=(const ActiveTurn&) = delete;
  ~ActiveTurn() {
    auto locked = set_.lock();  // a marked set still lets the conversation go
    locked.guard->erase(key_);
  }

 private:
  MarkedMutex<std::set<std::string>>& set_;
  std::string key_;
};

}  // namespace

// Example: memory [user: hi] and message "more" give "<conversation>\nuser:
// hi\n</conversation>\n<user_message>\nmore\n</user_message>". Empty memory leaves an empty
// conversation block.
std::string chat_prompt(const std::vector<MemoryEntry>& memory, const std::string& user_message) {
  std::string out = "<conversation>\n";
  for (const auto& e : memory) out += e.role + ": " + e.text + "\n";
  out += "</conversation>\n<user_message>\n" + user_message + "\n</user_message>";
  return out;
}

// Defaults are filled only when the host left these empty.
AssistantChat::AssistantChat(ChatHost host) : host_(std::move(host)) {
  if (!host_.run_session) host_.run_session = &ai::run_tool_session;
  if (!host_.clock) host_.clock = &Clock::system();
}

// Written as one JSON array, so string quoting keeps different tuples from producing the same key.
// The epoch is part of the key, so a new epoch starts a separate memory.
std::string AssistantChat::conversation_key(const std::string& principal, const std::string& resource,
                                            std::uint64_t epoch, const std::string& session_id) {
  return json::write(json::Value::array({principal, resource, epoch, session_id}));
}

// Returns null when there is no call_host hook or no host state.
std::shared_ptr<void> AssistantChat::announce_turn(const std::string& operation_id) {
  if (!host_.call_host) return nullptr;
  const ai::CallHost call_host = host_.call_host();
  if (!call_host.host) return nullptr;
  return ai::announce_operation(*call_host.host, operation_id);
}

// Created once, with the first caller's options; options passed later are ignored.
std::shared_ptr<corehost::CoreStandby> AssistantChat::standby(const corehost::SpawnOptions& options) {
  std::lock_guard lk(standby_mu_);
  if (!standby_) standby_ = std::make_shared<corehost::CoreStandby>(options);
  return standby_;
}

// Returns a copy, which is empty when the conversation is unknown or the lock is marked.
std::vector<MemoryEntry> AssistantChat::memory(const std::string& conversation_key) {
  auto [memory, marked] = memory_.lock();
  if (marked) return {};
  auto it = memory->find(conversation_key);
  return it == memory->end() ? std::vector<MemoryEntry>{} : it->second;
}

std::expected<void, AiError> AssistantChat::run_turn(const ChatTurn& turn, ScopedMailAccess& access,
                                                     const ChatEventSink& sink) {
  if (!bounded_id(turn.operation_id) || !bounded_id(turn.session_id))
    return std::unexpected(error("INVALID_ARGUMENT", "Conversation and operation IDs must be nonempty and bounded"));

  const ai::CallHost call_host = host_.call_host();
  ai::SlotConfig slot;
  {
    // The slot is copied so the configuration lock is held only briefly.
    if (!call_host.config) return std::unexpected(error("INTERNAL", "配置状态异常，请重启应用"));
    auto [config, marked] = call_host.config->lock();
    if (marked) return std::unexpected(error("INTERNAL", "配置状态异常，请重启应用"));
    slot = config->assistant;
  }

  auto mailbox = access.mailbox_info();
  if (!mailbox) return std::unexpected(error("AI_SCOPE_DENIED", "Select an authorized mailbox"));

  auto call = ai::begin_mailbox_call(call_host, ai::ModelSlot::Assistant, slot, "chat", *mailbox);
  if (!call) return std::unexpected(call.error());
  // Every turn of this chat reuses the same standby.
  call->standby = standby(call->spawn);
  const std::shared_ptr<ai::Execution> execution = call->execution;
  const ai::Scope scope = execution->scope();

  // Cancellation wiring: a cancel that came before the turn is found here; afterwards the cancel
  // request finds the execution under the turn's operation id.
  {
    const AiError already = error("AI_CANCELLED", "Turn already cancelled");
    auto control = execution->control();
    // The gate stays held while pending cancellations are applied and the id is set. A cancel
    // recorded for this principal and operation id cancels the execution, and the gate check then
    // fails.
    auto [gate, gate_marked] = control->gate.lock();
    if (gate_marked) return std::unexpected(already);
    {
      auto [cancelled, marked] = control->cancellations.lock();
      if (marked) return std::unexpected(already);
      if (cancelled->contains({scope.principal, turn.operation_id})) execution->cancel();
    }
    if (!execution->check_gate()) return std::unexpected(already);
    if (!execution->set_id(turn.operation_id)) return std::unexpected(already);
  }

  const std::string key = conversation_key(scope.principal, scope.resource, scope.epoch, turn.session_id);
  {
    // A second turn on the same conversation gets AI_BUSY. busy is constructed right after the
    // insert, so every later return releases the claim.
    auto [active, marked] = active_.lock();
    if (marked) return std::unexpected(error("INTERNAL", "conversation lock"));
    if (active->contains(key)) return std::unexpected(error("AI_BUSY", "Conversation already has an active turn"));
    active->insert(key);
  }
  ActiveTurn busy(active_, key);

  std::string prompt;
  {
    // The prompt uses memory as of the turn start; memory changes only at the end of a successful
    // turn.
    auto [memory, marked] = memory_.lock();
    if (marked) return std::unexpected(error("INTERNAL", "lock"));
    auto it = memory->find(key);
    prompt = chat_prompt(it == memory->end() ? std::vector<MemoryEntry>{} : it->second, turn.user_message);
  }

  std::vector<ai::ToolSpec> tools = ai::tool_declarations();
  // draft_reply is offered only when the access supports drafts.
  if (!access.supports_drafts())
    std::erase_if(tools, [](const ai::ToolSpec& t) { return t.name == "draft_reply"; });

  ai::TrackedMailAccess tracked(access);
  ai::ToolContext context;
  context.access = &tracked;
  context.mailbox_id = *mailbox;
  context.principal = scope.principal;
  context.drafts = host_.drafts;
  // A negative clock reading is clamped to 0.
  context.created_at = static_cast<std::uint64_t>(std::max<std::int64_t>(0, host_.clock->now_seconds()));

  auto reply = host_.run_session(*call, tools, prompt, ai::kToolSessionBudget, ai::tool_dispatcher(context));

  // A turn revoked during the session delivers nothing to the sink.
  if (!execution->check_gate()) return std::unexpected(revoked());

  std::vector<ai::ChatEvent> pending;
  {
    // Events queued by tool callbacks are dropped if their lock is marked.
    auto [events, marked] = context.pending_events.lock();
    if (!marked) pending = std::move(*events);
  }
  auto control = execution->control();
  // Each event takes the gate and checks it again, so a revocation partway through stops the
  // remaining events.
  for (auto& event : pending) {
    auto [gate, marked] = control->gate.lock();
    if (marked || !execution->check_gate()) return std::unexpected(revoked());
    ai::ExecutionGateHeld held;
    sink(std::move(event));
  }

  // Tool events are delivered even when the session failed; its error is returned only afterwards.
  if (!reply) return std::unexpected(reply.error());

  // The delta, egress, memory update and done event all run under this single gate hold.
  auto [gate, gate_marked] = control->gate.lock();
  if (gate_marked || !execution->check_gate()) return std::unexpected(revoked());
  ai::ExecutionGateHeld held;
  const std::string& text = reply->text;
  if (!text.empty()) sink(ai::DeltaEvent{text});
  ai::EgressEvent egress;
  egress.read_message_ids = tracked.read_ids();
  {
    auto [n, marked] = context.injected_chars.lock();
    // A marked counter reports 0.
    egress.injected_chars = marked ? 0 : *n;
  }
  {
    auto [n, marked] = context.tool_calls.lock();
    egress.tool_calls = marked ? 0 : *n;
  }
  sink(std::move(egress));
  {
    auto [memory, marked] = memory_.lock();
    if (marked) return std::unexpected(error("INTERNAL", "lock"));
    auto& entries = (*memory)[key];
    entries.push_back(MemoryEntry{"user", turn.user_message});
    if (!text.empty()) entries.push_back(MemoryEntry{"assistant", text});
    // Only the newest kChatMemoryEntries are kept. A turn adds one or two entries, and any excess
    // oldest entries are erased from the front.
    if (entries.size() > kChatMemoryEntries)
      entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - kChatMemoryEntries));
  }
  sink(ai::DoneEvent{false, text});
  return {};
}

}  // namespace vyr
