// Files attached while composing: stored one by one (base64 from the page) before the draft or
// the send names them by id.
//
//   CommandResponse a = compose_attachment_add(store, account_id, filename, base64_text);
//   CommandResponse r = compose_attachment_remove(store, account_id, id);   // kept while a draft lists it
#pragma once

#include <string>
#include <string_view>

#include "app/compose/drafts.hpp"
#include "libs/common/clock.hpp"

namespace vyr::compose {

inline constexpr std::size_t kMaxAttachmentBase64 = 69905068;  // the base64 length of 50 MiB
inline constexpr std::size_t kMaxAttachmentBytes = 52428800;
inline constexpr std::size_t kMaxFilenameBytes = 255;

// "application/pdf", "image/png", "image/jpeg" or "application/octet-stream", from the first bytes.
std::string_view sniff_attachment_type(std::string_view bytes);

// 1 to 255 bytes, no C0/C1 controls, DEL, "/" or "\".
bool is_valid_attachment_name(std::string_view name);

MailResult<store::OutgoingAttachment> add_outgoing_attachment(StoreMutex& store, std::string_view account_id,
                                                              std::string_view filename, std::string_view content,
                                                              Entropy& entropy = Entropy::system());
CommandResponse compose_attachment_add(StoreMutex& store, std::string_view account_id, std::string_view filename,
                                       std::string_view content, Entropy& entropy = Entropy::system());
CommandResponse compose_attachment_remove(StoreMutex& store, std::string_view account_id, std::string_view id);

}  // namespace vyr::compose
