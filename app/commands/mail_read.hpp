// Read-only mail commands over the local store: the folder list, a page of a folder's message
// summaries, the page holding the newest unread message, and one message's body for the reader.
// None of them talks to a mail server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"

namespace vyr {

struct AppState;

namespace commands {

inline constexpr std::uint32_t kMailListMaxLimit = 500;

CommandResponse folder_list(AppState& state, const std::string& account_id);
CommandResponse mail_list(AppState& state, const std::string& account_id, const std::string& folder_id,
                          std::uint32_t offset, std::uint32_t limit);
CommandResponse mail_unread_page(AppState& state, const std::string& account_id, const std::string& folder_id);
CommandResponse mail_get_body(AppState& state, const std::string& message_id, bool allow_remote);

// The part with that Content-ID of the message the reader shows (the last one mail_get_body
// answered); absent for any other address, or when there is no such message or part.
std::optional<mime::ContentPart> reading_part(AppState& state, std::string_view content_id);

}  // namespace commands
}  // namespace vyr
