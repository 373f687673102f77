// The text commands of the assistant: rewrite, polish or translate a piece of mail text from the
// reading pane or the composer, and read or set the account's translation switch.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/dispatcher.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "mail-ai/text/text_task.hpp"

namespace vyr::ai_commands {

// The mailbox a text request works on. The reading pane only translates, a message of the pane
// or the composer's origin must pass the message scope, and text of a Gmail app-password mailbox
// never moves to another mailbox.
std::expected<std::string, AppError> resolve_text_scope(store::Connection& conn, ai::TextOp op, const json::Value& scope);

// The task of a decoded `TextRequest` ({"op", "text", "targetLang"?, "glossary"?}).
std::optional<ai::TextTask> text_task_from_request(const json::Value& request);

// The body for `ai_text_transform` or `ai_translation_preference`; nothing for another name.
std::optional<CommandBody> text_command_body(std::string_view command);

}  // namespace vyr::ai_commands
