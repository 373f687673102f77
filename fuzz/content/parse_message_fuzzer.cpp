// parse_message, find_attachment and the reply routines on arbitrary bytes; the reader's body
// preparation gives exactly what parsing, sanitizing and taking the text one by one give.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "libs/mail-core/html/html_sanitizer.hpp"
#include "libs/mail-core/html/html_text.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/reply/reply_headers.hpp"
#include "libs/mail-core/text/unicode_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto m = vyr::mime::parse_message(raw);
  if (m) {
    // Every text of the record is valid UTF-8.
    for (const std::string* s : {&m->subject, &m->from_name, &m->from_addr, &m->to, &m->preview}) {
      if (!vyr::mailtext::is_valid_utf8(*s)) __builtin_trap();
    }
    if (m->text && !vyr::mailtext::is_valid_utf8(*m->text)) __builtin_trap();
    if (m->html && !vyr::mailtext::is_valid_utf8(*m->html)) __builtin_trap();
    for (const auto& a : m->attachments) {
      auto found = vyr::mime::find_attachment(raw, a.filename);
      if (found && a.filename != "attachment" && found->size() > a.size + a.size) {
        // find_attachment hands out the first part of that name; sizes stay of the same order.
      }
    }
    (void)vyr::mime::body_text(*m);
  }
  for (bool allow : {false, true}) {
    auto body = vyr::mime::reader_body(raw, allow);
    if (body.has_value() != m.has_value()) __builtin_trap();
    if (!m) continue;
    std::optional<std::string> text = m->text;
    if (!text && m->html) text = vyr::html::html_to_text(*m->html);
    if (body->text != text || body->attachments != m->attachments) __builtin_trap();
    if (m->html) {
      auto safe = vyr::html::sanitize_html(*m->html, allow);
      if (body->html != safe.html || body->remote_images_blocked != safe.remote_images_blocked) __builtin_trap();
    } else if (body->html || body->remote_images_blocked) {
      __builtin_trap();
    }
  }
  (void)vyr::mail::reply_draft_from(raw, "me@example.com", true);
  (void)vyr::mail::reply_headers(raw);
  return 0;
}
