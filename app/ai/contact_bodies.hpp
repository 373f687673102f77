// The command bodies of the assistant's contact view, suggestion panel and thread summary:
// ai_contacts, ai_contact_profile, ai_suggestions and ai_thread_summary.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"
#include "libs/common/json.hpp"
#include "libs/mail-core/error/app_error.hpp"

namespace vyr {
class AssistantHooks;

std::optional<CommandBody> contact_command_body(std::string_view command);
std::optional<CommandBody> suggestion_command_body(std::string_view command);
std::optional<CommandBody> thread_summary_command_body(std::string_view command);

// The blocking part of ai_thread_summary: opens the store file read-only, locates the message's
// mailbox, checks the assistant may use it and asks the hooks for the summary
// ({"messageId", "messageCount", "text"}).
std::expected<json::Ordered, AppError> thread_summary_loader(const std::string& store_path,
                                                             const std::string& message_id,
                                                             const std::shared_ptr<AssistantHooks>& hooks);

}  // namespace vyr
