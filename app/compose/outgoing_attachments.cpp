/*
 * Stores files attached while composing. add_outgoing_attachment checks the base64 text's length
 * and decodes it outside the store lock. Under the lock it checks the name, size and account,
 * draws a random id, guesses the type from the first bytes and inserts the row.
 * compose_attachment_add and compose_attachment_remove wrap these store calls as command
 * responses, and a removal deletes only an attachment that no draft lists.
 */
#include "app/compose/outgoing_attachments.hpp"

#include <array>
#include <cstring>

#include "libs/common/base64.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/storage/accounts.hpp"

namespace vyr::compose {

// The first matching prefix decides. Each size guard equals the length of its prefix, so a shorter
// buffer never matches; anything else is application/octet-stream.
std::string_view sniff_attachment_type(std::string_view b) {
  if (b.size() > 4 && b.starts_with("%PDF-")) return "application/pdf";
  if (b.size() > 7 && b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (b.size() > 2 && b.starts_with(std::string_view("\xFF\xD8\xFF", 3))) return "image/jpeg";
  return "application/octet-stream";
}

bool is_valid_attachment_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxFilenameBytes) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Path separators and control bytes are refused anywhere in the name, not only at its start.
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
    // U+0080..U+009F are written as C2 80 .. C2 9F.
    if (c == 0xC2 && i + 1 < name.size()) {
      unsigned char n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

MailResult<store::OutgoingAttachment> add_outgoing_attachment(StoreMutex& store, std::string_view account_id,
                                                              std::string_view filename, std::string_view content,
                                                              Entropy& entropy) {
  // The length check comes before any allocation for the decoded bytes.
  if (content.size() > kMaxAttachmentBase64) return std::unexpected(MailError::InvalidArgument("Attachment exceeds 50 MiB"));
  // Decoding runs before the store mutex is taken, so it never blocks other store users.
  auto bytes = base64_decode(content);
  if (!bytes) return std::unexpected(MailError::InvalidArgument("Invalid attachment encoding"));

  return store::with_store(
      store,
      [&](store::Connection& conn) -> MailResult<store::OutgoingAttachment> {
        // The decoded size is checked as well: a text at the base64 limit of 69905068 characters
        // can decode to 52428801 bytes, one over kMaxAttachmentBytes.
        if (!is_valid_attachment_name(filename) || bytes->size() > kMaxAttachmentBytes)
          return std::unexpected(MailError::InvalidArgument("Invalid attachment name or size (maximum 50 MiB)"));
        auto known = store::account_exists(conn, account_id);
        if (!known) return std::unexpected(known.error());
        if (!*known) return std::unexpected(MailError::NotFound("account"));

        // 16 random bytes become a 32-character lowercase hex id, high nibble first; e.g. the byte
        // 0xA7 adds a7. A failing entropy source stores nothing.
        std::array<std::byte, 16> raw{};
        if (!entropy.fill(raw)) return std::unexpected(MailError::Internal("Attachment ID generation failed"));
        static constexpr char kHex[] = "0123456789abcdef";
        std::string id;
        id.reserve(32);
        for (std::byte b : raw) {
          id += kHex[std::to_integer<unsigned>(b) >> 4];
          id += kHex[std::to_integer<unsigned>(b) & 0xF];
        }
        std::string mime(sniff_attachment_type(*bytes));
        auto span =
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        auto ins = store::insert_outgoing_attachment(conn, id, account_id, filename, mime, span);
        if (!ins) return std::unexpected(ins.error());
        return store::OutgoingAttachment{std::move(id), std::string(filename), std::move(mime), bytes->size()};
      },
      store::store_busy_error());
}

CommandResponse compose_attachment_add(StoreMutex& store, std::string_view account_id, std::string_view filename,
                                       std::string_view content, Entropy& entropy) {
  auto added = add_outgoing_attachment(store, account_id, filename, content, entropy);
  if (!added) return CommandResponse::failure(app_error_from_mail(added.error()));
  return CommandResponse::success(attachment_to_json(*added));
}

// The success data is whether a row was deleted: false both for an unknown id and for an
// attachment a draft still lists.
CommandResponse compose_attachment_remove(StoreMutex& store, std::string_view account_id, std::string_view id) {
  return store.with_lock(
      [&](store::Connection& conn) {
        auto deleted = store::delete_unreferenced_attachment(conn, id, account_id);
        if (!deleted) return CommandResponse::failure(app_error_from_mail(deleted.error()));
        return CommandResponse::success(*deleted > 0);
      },
      [] { return CommandResponse::failure(store::store_busy_app_error()); });
}

}  // namespace vyr::compose
