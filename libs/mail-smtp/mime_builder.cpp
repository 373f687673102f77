/*
 * Builds outgoing composer messages: fields are validated, attachment media types canonicalised, a
 * random Message-ID and boundaries drawn, then a header block and a list of body segments
 * produced. Text parts are encoded into literal segments at once. Each attachment gets its own
 * segment, whose transfer encoding and encoded length come from one reading in scan_attachment,
 * and it is encoded again each time the ComposedBody is written. build_outgoing_message runs the
 * same builder over in-memory attachments and joins header and body into one string.
 */
#include "libs/mail-smtp/mime_builder.hpp"

#include <optional>

#include "libs/common/base64.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/html/html_text.hpp"
#include "libs/mail-core/html/remote_images.hpp"
#include "libs/mail-smtp/address_list.hpp"
#include "libs/mail-smtp/mime_encode.hpp"

namespace vyr::smtp {
namespace {

// Every validation failure in this file uses this one error, whichever field failed.
MailError invalid() { return MailError::InvalidArgument(std::string(kInvalidAddress)); }

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Entropy is drawn 64 bytes at a time until n characters are accepted, since rejected bytes can
// leave a batch short; a failed fill returns an Internal error.
MailResult<std::string> random_alnum(Entropy& entropy, std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  std::byte buf[64];
  while (out.size() < n) {
    if (!entropy.fill(buf)) return std::unexpected(MailError::Internal("random source failed"));
    for (std::byte b : buf) {
      auto v = static_cast<unsigned>(b);
      if (v >= 248) continue;  // 248 = 4 * 62: no bias
      out += kChars[v % 62];
      if (out.size() == n) break;
    }
  }
  return out;
}

// Printable ASCII except space and the specials below; parameter values made only of these are
// written unquoted.
bool is_token_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\': case '"':
    case '/': case '[': case ']': case '?': case '=':
      return false;
    default:
      return true;
  }
}

// The part headers of a leaf.
std::string leaf_headers(std::string_view content_type, std::string_view disposition, TransferEncoding enc) {
  // The empty line after the encoding header ends the part header, so the content follows
  // directly.
  std::string out = "Content-Type: ";
  out += content_type;
  out += "\r\n";
  if (!disposition.empty()) {
    out += disposition;
    out += "\r\n";
  }
  out += "Content-Transfer-Encoding: ";
  out += transfer_encoding_name(enc);
  out += "\r\n\r\n";
  return out;
}

// Reads an attachment once to choose its transfer encoding (stopping as soon as the answer is
// known) and gives its encoded length.
MailResult<std::pair<TransferEncoding, std::uint64_t>> scan_attachment(const AttachmentRef& a, bool text_mode,
                                                                       const AttachmentOpener& opener) {
  auto reader = opener(a);
  if (!reader) return std::unexpected(reader.error());
  EncodingScan scan(true);
  std::string buf(kBodyPieceBytes, '\0');
  std::uint64_t seen = 0;
  // Stops as soon as the scan has decided, so a large file is not read in full; only a scan that
  // ran to the end compares the bytes seen with the declared size.
  while (!scan.decided()) {
    auto n = (*reader)->read(std::span<char>(buf.data(), buf.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    scan.feed(std::string_view(buf.data(), *n));
    seen += *n;
  }
  if (!scan.decided() && seen != a.size) return std::unexpected(MailError::Internal("attachment changed while sending"));
  TransferEncoding enc = scan.result();
  if (enc == TransferEncoding::Base64) {
    // 76-character lines of 57 input bytes, each ending in CRLF.
    std::uint64_t chars = (a.size + 2) / 3 * 4;
    // Computed from the declared size alone: 100 bytes give 136 characters on two lines, 136 + 4 =
    // 140, as BodyEncoder writes them in 57-byte lines; a changed file is caught by the length
    // check in write_with.
    return std::pair{enc, chars + (chars + 75) / 76 * 2};
  }
  // 7bit and quoted-printable lengths depend on the content, so the file is opened again and
  // encoded with no sink, only counting.
  auto again = opener(a);
  if (!again) return std::unexpected(again.error());
  BodyEncoder counter(enc, text_mode);
  auto n = encode_stream(**again, counter, nullptr);
  if (!n) return std::unexpected(n.error());
  return std::pair{enc, *n};
}

}  // namespace

std::optional<std::string> canonical_media_type(std::string_view text) {
  // For example 'text/plain ;charset="utf-8"' becomes "text/plain; charset=utf-8", with case kept.
  // Blanks are allowed only at the ends, before ";" and after it, never around "/" or "=".
  std::string_view s = trim_ws(text);
  std::size_t pos = 0;
  auto token = [&]() -> std::string_view {
    std::size_t start = pos;
    while (pos < s.size() && is_token_char(s[pos])) ++pos;
    return s.substr(start, pos - start);
  };
  auto skip_ws = [&]() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  };
  std::string_view type = token();
  if (type.empty() || pos >= s.size() || s[pos] != '/') return std::nullopt;
  ++pos;
  std::string_view sub = token();
  if (sub.empty()) return std::nullopt;
  std::string out = std::string(type) + "/" + std::string(sub);
  skip_ws();
  while (pos < s.size()) {
    if (s[pos] != ';') return std::nullopt;
    ++pos;
    skip_ws();
    if (pos == s.size()) break;  // a trailing ";" is tolerated
    std::string_view name = token();
    if (name.empty() || pos >= s.size() || s[pos] != '=') return std::nullopt;
    ++pos;
    std::string value;
    // A backslash takes the next byte as it is; without a closing quote the text is rejected.
    if (pos < s.size() && s[pos] == '"') {
      ++pos;
      bool closed = false;
      while (pos < s.size()) {
        char c = s[pos++];
        if (c == '\\' && pos < s.size()) {
          value += s[pos++];
          continue;
        }
        if (c == '"') {
          closed = true;
          break;
        }
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      std::string_view v = token();
      if (v.empty()) return std::nullopt;
      value = v;
    }
    // Control bytes other than tab and any non-ASCII byte reject the type, escaped or not.
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && c != '\t') || u >= 0x7F) return std::nullopt;
    }
    bool plain = !value.empty();
    for (char c : value) plain = plain && is_token_char(c);
    out += "; " + std::string(name) + "=";
    if (plain) {
      out += value;
    } else {
      out += '"';
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
    skip_ws();
  }
  return out;
}

MailResult<StreamedMessage> build_outgoing_stream(const AccountConfig& account, std::string_view to,
                                                  std::string_view cc, std::string_view bcc, std::string_view subject,
                                                  std::string_view body, bool html,
                                                  std::vector<AttachmentRef> attachments, AttachmentOpener opener,
                                                  const BuildContext& ctx, const AttachmentOpener* scan_opener) {
  // A CR or LF in the subject or display name would end the header line and start another, so such
  // input is refused, as are an oversized subject or body.
  if (has_line_break(subject) || has_line_break(account.display_name) || subject.size() > kMaxSubjectBytes ||
      body.size() > kMaxBodyBytes)
    return std::unexpected(invalid());
  std::size_t at = account.email.rfind('@');
  if (at == std::string::npos || !is_valid_local_part(std::string_view(account.email).substr(0, at)) ||
      !is_valid_domain(std::string_view(account.email).substr(at + 1)) || has_line_break(account.email))
    return std::unexpected(invalid());
  Mailbox from{std::nullopt, account.email};
  if (!trim_ws(account.display_name).empty()) from.name = account.display_name;

  std::vector<Mailbox> lists[3];
  std::string_view texts[3] = {to, cc, bcc};
  for (int i = 0; i < 3; ++i) {
    // Blank fields are skipped, but at least one of To, Cc and Bcc must give a mailbox.
    if (trim_ws(texts[i]).empty()) continue;
    auto parsed = parse_address_list(texts[i]);
    if (!parsed) return std::unexpected(parsed.error());
    lists[i] = std::move(*parsed);
  }
  if (lists[0].empty() && lists[1].empty() && lists[2].empty()) return std::unexpected(invalid());

  std::optional<std::string> sanitized;
  // Both text parts of an HTML body come from this sanitised copy; plain bodies are used as given.
  if (html) sanitized = html::block_remote_images(body);

  std::vector<std::string> media;
  // All media types are checked before any entropy is drawn or any file is read.
  for (const auto& a : attachments) {
    auto m = canonical_media_type(a.mime);
    if (!m) return std::unexpected(invalid());
    media.push_back(std::move(*m));
  }

  auto message_id = random_alnum(*ctx.entropy, 36);
  if (!message_id) return std::unexpected(message_id.error());
  auto alt_boundary = random_alnum(*ctx.entropy, 40);
  if (!alt_boundary) return std::unexpected(alt_boundary.error());
  std::string mixed_boundary;
  if (!attachments.empty()) {
    auto b = random_alnum(*ctx.entropy, 40);
    if (!b) return std::unexpected(b.error());
    mixed_boundary = std::move(*b);
  }

  std::string head;
  head += "From: " + format_mailbox(from) + "\r\n";
  // 9 is the length of "Subject: ", where the subject text starts.
  head += "Subject: " + encode_unstructured(subject, 9) + "\r\n";
  head += "Message-ID: <" + *message_id + "@localhost>\r\n";
  static constexpr std::string_view kNames[3] = {"To", "Cc", "Bcc"};
  for (int i = 0; i < 3; ++i)
    if (!lists[i].empty()) head += format_address_field(kNames[i], lists[i]) + "\r\n";
  head += "MIME-Version: 1.0\r\n";
  head += "Date: " + format_rfc5322_date(ctx.clock->now_seconds()) + "\r\n";

  // The text parts are encoded here; the attachments when the body is written.
  std::vector<ComposedBody::Segment> segments(1);
  // text_leaf appends to the last segment, which starts out as the only one. Text parts pick their
  // encoding as non-attachments and use text mode.
  auto text_leaf = [&](std::string_view content_type, std::string_view content) {
    TransferEncoding enc = choose_transfer_encoding(content, false);
    std::string& out = segments.back().text;
    out += leaf_headers(content_type, "", enc);
    BodyEncoder encoder(enc, true);
    encoder.feed(content, out);
    encoder.finish(out);
  };
  // The multipart/alternative Content-Type goes into header_or_body: the top-level header when
  // there are no attachments, or the first mixed part's header otherwise. The parts themselves
  // always go into the current segment.
  auto append_alternative = [&](std::string& header_or_body) {
    header_or_body += "Content-Type: multipart/alternative;\r\n boundary=\"" + *alt_boundary + "\"\r\n\r\n";
    segments.back().text += "--" + *alt_boundary + "\r\n";
    if (sanitized) {
      text_leaf("text/plain; charset=utf-8", html::html_to_text(*sanitized));
      segments.back().text += "--" + *alt_boundary + "\r\n";
      text_leaf("text/html; charset=utf-8", *sanitized);
    } else {
      text_leaf("text/plain; charset=utf-8", body);
    }
    segments.back().text += "--" + *alt_boundary + "--\r\n";
  };

  if (attachments.empty()) {
    append_alternative(head);
  } else {
    head += "Content-Type: multipart/mixed;\r\n boundary=\"" + mixed_boundary + "\"\r\n\r\n";
    segments.back().text += "--" + mixed_boundary + "\r\n";
    append_alternative(segments.back().text);
    // scan_opener serves only the scan; the body keeps opener for every write.
    const AttachmentOpener& scan_with = scan_opener ? *scan_opener : opener;
    for (std::size_t i = 0; i < attachments.size(); ++i) {
      segments.back().text += "--" + mixed_boundary + "\r\n";
      // text/ attachments use text mode, so quoted-printable turns their CRLF and LF into hard
      // line breaks instead of =0D=0A.
      bool text_type = media[i].starts_with("text/");
      auto scanned = scan_attachment(attachments[i], text_type, scan_with);
      if (!scanned) return std::unexpected(scanned.error());
      segments.back().text += leaf_headers(media[i], attachment_disposition(attachments[i].filename), scanned->first);
      // The attachment's segment holds only its index, encoding and counted length; the empty
      // segment after it takes the next boundary and headers.
      ComposedBody::Segment part;
      part.attachment = static_cast<int>(i);
      part.encoding = scanned->first;
      part.text_mode = text_type;
      part.encoded_size = scanned->second;
      segments.push_back(std::move(part));
      segments.emplace_back();
    }
    segments.back().text += "--" + mixed_boundary + "--\r\n";
  }
  // Every literal byte must be valid UTF-8, the header block included.
  if (!utf8::is_valid(head)) return std::unexpected(MailError::Internal("MIME serialization failed"));
  for (const auto& s : segments)
    if (!utf8::is_valid(s.text)) return std::unexpected(MailError::Internal("MIME serialization failed"));
  StreamedMessage out;
  out.header = std::move(head);
  out.body = std::make_shared<const ComposedBody>(std::move(segments), std::move(attachments), std::move(opener));
  return out;
}

MailResult<std::string> build_outgoing_message(const AccountConfig& account, std::string_view to, std::string_view cc,
                                               std::string_view bcc, std::string_view subject, std::string_view body,
                                               bool html, const std::vector<AttachmentContent>& attachments,
                                               const BuildContext& ctx) {
  std::vector<AttachmentRef> refs;
  refs.reserve(attachments.size());
  for (std::size_t i = 0; i < attachments.size(); ++i)
    refs.push_back({attachments[i].filename, attachments[i].mime, attachments[i].content.size(),
                    static_cast<std::int64_t>(i)});
  // Each reference's key is its index in attachments, which the opener captures by reference and
  // serves through a StringReader.
  AttachmentOpener opener = [&attachments](const AttachmentRef& a) -> MailResult<std::unique_ptr<ByteReader>> {
    return std::make_unique<StringReader>(attachments[static_cast<std::size_t>(a.key)].content);
  };
  auto built = build_outgoing_stream(account, to, cc, bcc, subject, body, html, std::move(refs), opener, ctx);
  if (!built) return std::unexpected(built.error());
  std::string out = std::move(built->header);
  // The body size is exact, so this one reservation holds the whole message.
  out.reserve(out.size() + built->body->size());
  auto written = built->body->write_to([&out](std::string_view piece) -> MailResult<void> {
    out += piece;
    return {};
  });
  if (!written) return std::unexpected(written.error());
  return out;
}

}  // namespace vyr::smtp
