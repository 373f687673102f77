// mail_attachment_save: writes one attachment of a locally stored message to a file the user picks
// in the shell's save dialog. The attachment is looked up before the dialog opens, so a failed
// look-up never shows one; the dialog and the write run on the blocking pool.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "libs/mail-core/error/app_error.hpp"

namespace vyr {

struct AppState;
class AppHandle;

namespace commands {

// The part of `filename` after its last slash or backslash: the name looked up in the message and
// proposed in the dialog (never a path).
std::string attachment_save_name(std::string_view filename);

// The envelope, or the text of a rejected call ("save dialog path: ...", "join: ...").
asio::awaitable<std::expected<CommandResponse, std::string>> mail_attachment_save(AppState& state, AppHandle& app,
                                                                                  std::string message_id,
                                                                                  std::string filename);

}  // namespace commands
}  // namespace vyr
