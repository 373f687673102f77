// A raw RFC 5322 message turned into the summary fields, bodies and attachment list that the store,
// the reader and the assistant use. GMime does the MIME work; the choice of body parts, the text
// fields and every fixed output are this module's own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/error/mail_error.hpp"

namespace vyr::html {
class GumboDocument;
}

namespace vyr::mime {

struct ParsedAttachment {
  std::string filename;  // "attachment" when the part names none
  std::string mime;      // "type/subtype"; "application/octet-stream" without Content-Type
  std::optional<std::string> cid;  // Content-ID without its angle brackets
  std::uint64_t size = 0;          // bytes of the decoded content
  bool dangerous = false;          // program or script ending, or a hidden ending

  bool operator==(const ParsedAttachment&) const = default;
};

struct ParsedMessage {
  std::string subject;
  std::string from_name;
  std::string from_addr;
  std::string to;  // addresses of To, joined with ", "
  std::optional<std::string> reply_to;
  std::optional<std::string> message_id;  // without angle brackets
  std::optional<std::string> date;        // RFC 3339 with the header's own offset
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<ParsedAttachment> attachments;
  std::string preview;  // at most 200 characters of text, white space collapsed

  bool operator==(const ParsedMessage&) const = default;
};

// File-name endings that mark an attachment as a program or script.
inline constexpr std::array<std::string_view, 16> DANGEROUS_EXTENSIONS = {
    ".exe", ".scr", ".bat", ".cmd", ".com", ".pif", ".vbs", ".vbe",
    ".js",  ".jse", ".wsf", ".hta", ".lnk", ".jar", ".ps1", ".msi"};

inline constexpr std::size_t kPreviewChars = 200;

// Fails only with MailError::Parse "failed to parse MIME" when the bytes hold no message at all
// (empty or white space only, or GMime constructs nothing); malformed headers take defaults.
MailResult<ParsedMessage> parse_message(std::string_view raw);

// The decoded content of the first attachment whose name (Content-Disposition filename, else
// Content-Type name) equals `filename` byte for byte; absent when there is none or no message.
std::optional<std::string> find_attachment(std::string_view raw, std::string_view filename);

// A part of a message found by its Content-ID: its type ("type/subtype", lower-cased) and decoded bytes.
struct ContentPart {
  std::string mime;
  std::string bytes;
};

// The first leaf part of the message (attached messages are not looked into) whose Content-ID,
// without its angle brackets, equals `content_id` byte for byte; absent when there is none.
std::optional<ContentPart> find_part_by_content_id(std::string_view raw, std::string_view content_id);

// True for a name ending (after full lower-casing) in one of DANGEROUS_EXTENSIONS, or holding a
// right-to-left or left-to-right override (U+202E, U+202D) that can hide its real ending.
bool is_dangerous_filename(std::string_view filename);

// The display text of a message: its text body when present (even empty), else the one-line text
// of its HTML body, else the empty text.
std::string body_text(const ParsedMessage& message);

// Plain text of an HTML body part as the parser renders it: head, script, style and comments
// dropped, a line break for each br and each closing p, white space runs as one blank.
std::string render_html_text(std::string_view html);
// The same text from a document already parsed from the HTML.
std::string render_html_text(const html::GumboDocument& doc);

// What the reader shows of a message: the display text, the sanitized HTML and the attachments.
struct ReaderBody {
  // The text body; else the text rendered from the HTML body part; else the one-line text of the
  // HTML body; absent without either.
  std::optional<std::string> text;
  std::optional<std::string> html;  // the sanitized display form of the HTML body
  bool remote_images_blocked = false;
  std::vector<ParsedAttachment> attachments;

  bool operator==(const ReaderBody&) const = default;
};

// The reader's body of a raw message, equal field for field to parse_message followed by
// html::sanitize_html and body_text, but reading only the body parts and, for a message whose
// text comes from its HTML, decoding and parsing that HTML once for both. Fails as parse_message.
MailResult<ReaderBody> reader_body(std::string_view raw, bool allow_remote);

}  // namespace vyr::mime
