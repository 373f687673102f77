// The mailbox chat command `ai_chat`: checks the message, binds a read-only store access to the
// chosen mailbox on a connection of its own and runs one turn of the hooks' chat object on the
// blocking pool; the turn's progress reaches the page as "ai://chat-event".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"
#include "mail-ai/chat/assistant_chat.hpp"

namespace vyr {

inline constexpr std::string_view kChatEventName = "ai://chat-event";

// {"accountId", "event", "operationId", "sessionId"} (alphabetical), the event written by its kind.
std::string chat_event_payload(const std::string& session_id, const std::string& operation_id,
                               const std::string& account_id, const ai::ChatEvent& event);

// The blocking part of `ai_chat`: opens the store file read-only, checks the mailbox, and runs the
// turn with the store-backed access and a sink that emits to `app`.
std::expected<void, AppError> chat_blocking_task(const std::string& store_path, const std::string& account_id,
                                                 const ChatTurn& turn, AssistantChat& chat,
                                                 std::shared_ptr<AppHandle> app);

std::optional<CommandBody> chat_command_body(std::string_view command);

// The arrival hook of `ai_chat`: the turn's operation id is announced to the chat object while the
// call's body holds the returned holder (from the call's arrival to the end of its turn).
std::optional<ArrivalHook> chat_command_arrival(std::string_view command);

}  // namespace vyr
