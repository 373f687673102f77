/*
 * Wraps GMime and ICU to read stored mail. It parses raw bytes into a message, reads raw headers,
 * decodes RFC 2047 header text and address lists, extracts a part's decoded content and converts
 * it to UTF-8, and writes a message back to bytes. The entry points that hand bytes or text to
 * GMime's parsers first run ensure_gmime. Header text goes through join_encoded_words before GMime
 * decodes it, so words split mid-character are merged first. Text returned is made valid UTF-8
 * through the mailtext helpers or ICU.
 */
#include "libs/mail-core/mime/gmime_access.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <mutex>

#include "libs/common/base64.hpp"
#include "libs/mail-core/text/unicode_text.hpp"

namespace vyr::mime {
namespace {

void ensure_gmime() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait for a single g_mime_init.
  std::call_once(once, [] { g_mime_init(); });
}

// Drops every CR and LF, joining folded lines without adding a space, then trims blanks and tabs
// at both ends. Null gives empty.
std::string unfold_trim(const char* raw) {
  std::string out;
  if (!raw) return out;
  for (const char* p = raw; *p; ++p) {
    if (*p != '\r' && *p != '\n') out.push_back(*p);
  }
  std::size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  std::size_t e = out.find_last_not_of(" \t");
  return out.substr(b, e - b + 1);
}

// Copies a GLib-allocated string and frees it. Null gives empty.
std::string take_gchar(char* s) {
  if (!s) return {};
  std::string out(s);
  g_free(s);
  return out;
}

void collect_mailboxes(InternetAddressList* list, std::vector<Mailbox>& out, int depth) {
  // Nested groups are followed at most two levels below the top list.
  if (!list || depth > 2) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* ia = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(ia)) {
      collect_mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out, depth + 1);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
      Mailbox m;
      const char* name = internet_address_get_name(ia);
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
      if (name) m.name = mailtext::to_valid_utf8(name);
      if (addr) m.addr = mailtext::to_valid_utf8(addr);
      out.push_back(std::move(m));
    }
  }
}

// Charset names as mail writes them, mapped to the converter that reads them best (supersets that
// mail user agents actually produce under those labels).
std::string converter_name(std::string_view charset) {
  std::string c = mailtext::ascii_lower(mailtext::trim_white_space(charset));
  if (c == "gb2312" || c == "gbk" || c == "x-gbk" || c == "cp936" || c == "euc-cn" || c == "gb_2312-80" ||
      c == "csgb2312")
    return "GB18030";
  if (c == "big5" || c == "big-5" || c == "cn-big5" || c == "x-x-big5" || c == "csbig5") return "Big5-HKSCS";
  if (c == "iso-8859-1" || c == "latin1" || c == "iso8859-1" || c == "us-ascii" || c == "ascii")
    return "windows-1252";
  if (c == "ks_c_5601-1987" || c == "euc-kr" || c == "ks_c_5601") return "windows-949";
  if (c == "shift_jis" || c == "sjis" || c == "x-sjis" || c == "ms_kanji") return "windows-31j";
  // Labels not listed pass through lower-cased for ICU to resolve.
  return c;
}

// One RFC 2047 encoded word found at the start of `v`: its charset (with any language suffix) and
// its decoded bytes, and its length in `v`.
struct EncodedWord {
  std::string_view charset;
  std::string bytes;
  std::size_t length = 0;
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<EncodedWord> encoded_word_at(std::string_view v) {
  if (!v.starts_with("=?")) return std::nullopt;
  std::size_t q1 = v.find('?', 2);
  // Needs a non-empty charset, a one-letter encoding and a '?' after it, as in '=?utf-8?B?...?='.
  if (q1 == std::string_view::npos || q1 == 2 || q1 + 3 >= v.size() || v[q1 + 2] != '?') return std::nullopt;
  char enc = v[q1 + 1];
  std::size_t text_begin = q1 + 3;
  std::size_t end = v.find("?=", text_begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view charset = v.substr(2, q1 - 2);
  std::string_view text = v.substr(text_begin, end - text_begin);
  // A blank or tab in the charset, or a blank, tab or '?' in the text, means this is not an
  // encoded word.
  if (charset.find_first_of(" \t") != std::string_view::npos || text.find_first_of(" \t?") != std::string_view::npos)
    return std::nullopt;
  EncodedWord w{charset, {}, end + 2};
  if (enc == 'B' || enc == 'b') {
    std::string padded(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    auto bytes = base64_decode(padded);
    if (!bytes) return std::nullopt;
    w.bytes = std::move(*bytes);
  } else if (enc == 'Q' || enc == 'q') {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') {
        w.bytes.push_back(' ');
      } else if (text[i] == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
        w.bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
        i += 2;
      } else {
        w.bytes.push_back(text[i]);
      }
    }
  } else {
    return std::nullopt;
  }
  return w;
}

}  // namespace

std::string join_encoded_words(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    std::size_t at = value.find("=?", i);
    if (at == std::string_view::npos) break;
    auto first = encoded_word_at(value.substr(at));
    if (!first) {
      // A '=?' that starts no valid word is copied with its two characters, and the scan resumes
      // after them.
      out.append(value.substr(i, at + 2 - i));
      i = at + 2;
      continue;
    }
    out.append(value.substr(i, at - i));
    // Gather the run of words in the same charset separated only by blanks and tabs: a character
    // whose bytes were split between two words is whole again once their bytes are put together.
    std::string bytes = std::move(first->bytes);
    std::size_t next = at + first->length;
    int count = 1;
    for (;;) {
      std::size_t w = value.find_first_not_of(" \t", next);
      // w == next means a word follows with no blank between; the run ends, and the outer loop
      // picks that word up.
      if (w == std::string_view::npos || w == next) break;
      auto more = encoded_word_at(value.substr(w));
      // The charset comparison ignores ASCII case; a language suffix must match too.
      if (!more || g_ascii_strcasecmp(std::string(more->charset).c_str(), std::string(first->charset).c_str()) != 0)
        break;
      bytes += more->bytes;
      next = w + more->length;
      ++count;
    }
    // A lone word is copied untouched. A run becomes one base64 word holding all of its bytes, and
    // the blanks between its words are dropped.
    if (count == 1) {
      out.append(value.substr(at, next - at));
    } else {
      out += "=?";
      out += first->charset;
      out += "?B?";
      out += base64_encode(bytes);
      out += "?=";
    }
    i = next;
  }
  if (i < value.size()) out.append(value.substr(i));
  return out;
}

std::optional<GRef<GMimeMessage>> parse_gmime_message(std::string_view raw) {
  bool blank = true;
  for (char c : raw) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      blank = false;
      break;
    }
  }
  // Empty or whitespace-only input gives absent without initialising GMime.
  if (blank) return std::nullopt;
  ensure_gmime();
  GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GMimeMessage* msg = g_mime_parser_construct_message(parser.get(), nullptr);
  if (!msg) return std::nullopt;
  return GRef<GMimeMessage>(msg);
}

std::optional<std::string> last_header(GMimeObject* object, const char* name) {
  if (!object) return std::nullopt;
  GMimeHeaderList* list = g_mime_object_get_header_list(object);
  if (!list) return std::nullopt;
  int n = g_mime_header_list_get_count(list);
  // Searches from the end, so the last of repeated headers is returned.
  for (int i = n - 1; i >= 0; --i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* hn = g_mime_header_get_name(h);
    if (hn && g_ascii_strcasecmp(hn, name) == 0) return unfold_trim(g_mime_header_get_raw_value(h));
  }
  return std::nullopt;
}

std::vector<Mailbox> parse_address_list(std::string_view raw_value) {
  ensure_gmime();
  std::vector<Mailbox> out;
  std::string value = join_encoded_words(raw_value);
  InternetAddressList* list = internet_address_list_parse(nullptr, value.c_str());
  if (!list) return out;
  collect_mailboxes(list, out, 0);
  // The parsed list is released once its mailboxes are copied.
  g_object_unref(list);
  return out;
}

std::string decode_text(std::string_view raw_value) {
  ensure_gmime();
  std::string value = join_encoded_words(raw_value);
  return mailtext::to_valid_utf8(take_gchar(g_mime_utils_header_decode_text(nullptr, value.c_str())));
}

std::vector<std::string> parse_message_ids(std::string_view v) {
  std::vector<std::string> out;
  auto trim = [](std::string_view s) {
    std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return std::string_view{};
    std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
  };
  // If any '<' is present, only bracketed ids are taken: '<a@b> <c@d>' gives a@b and c@d. An
  // unclosed '<' takes the rest of the text.
  if (v.find('<') != std::string_view::npos) {
    std::size_t i = 0;
    while ((i = v.find('<', i)) != std::string_view::npos) {
      std::size_t e = v.find('>', i + 1);
      std::string_view id = trim(v.substr(i + 1, e == std::string_view::npos ? std::string_view::npos : e - i - 1));
      if (!id.empty()) out.push_back(mailtext::to_valid_utf8(id));
      if (e == std::string_view::npos) break;
      i = e + 1;
    }
    return out;
  }
  // Without brackets, ids are the words separated by blanks and tabs.
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t b = v.find_first_not_of(" \t", i);
    if (b == std::string_view::npos) break;
    std::size_t e = v.find_first_of(" \t", b);
    if (e == std::string_view::npos) e = v.size();
    out.push_back(mailtext::to_valid_utf8(v.substr(b, e - b)));
    i = e;
  }
  return out;
}

namespace {

// The whole of a stream read straight into a string (one copy), or absent when it cannot be
// reset. The stream is left at its start, as the data wrapper leaves it.
std::optional<std::string> read_whole(GMimeStream* source) {
  // A stream that cannot rewind gives absent; decoded_content then takes the wrapper's write path.
  if (g_mime_stream_reset(source) == -1) return std::nullopt;
  gint64 length = g_mime_stream_length(source);
  // One byte more than the stated length, so that a full buffer means there may be more.
  const std::size_t first = static_cast<std::size_t>(std::clamp<gint64>(length, 0, 1 << 30)) + 1;
  std::string out;
  bool more = true;
  out.resize_and_overwrite(first, [&](char* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = g_mime_stream_read(source, buf + got, n - got);
      // A read of zero, or an error, stops the fill and skips the chunk loop.
      if (r <= 0) {
        more = false;
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    return got;
  });
  // This runs only when the first buffer filled completely, meaning the stream may be longer than
  // stated.
  while (more) {
    char chunk[16384];
    ssize_t r = g_mime_stream_read(source, chunk, sizeof chunk);
    if (r <= 0) break;
    out.append(chunk, static_cast<std::size_t>(r));
  }
  g_mime_stream_reset(source);
  return out;
}

}  // namespace

std::string decoded_content(GMimePart* part) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (!wrapper) return {};
  // Identity encodings are read straight from the stream. Other encodings go through the wrapper,
  // which decodes while writing.
  switch (g_mime_data_wrapper_get_encoding(wrapper)) {
    case GMIME_CONTENT_ENCODING_DEFAULT:
    case GMIME_CONTENT_ENCODING_7BIT:
    case GMIME_CONTENT_ENCODING_8BIT:
    case GMIME_CONTENT_ENCODING_BINARY:
      // Nothing to undo: the content is the part's bytes as they stand.
      if (GMimeStream* source = g_mime_data_wrapper_get_stream(wrapper)) {
        if (auto bytes = read_whole(source)) return std::move(*bytes);
      }
      break;
    default:
      break;
  }
  // Sized from the encoded length up front: growing the buffer while writing copied it over and over.
  gint64 encoded = 0;
  if (GMimeStream* source = g_mime_data_wrapper_get_stream(wrapper)) encoded = g_mime_stream_length(source);
  // The capacity is the encoded length plus 64, kept between 64 bytes and 1 GiB.
  GByteArray* array = g_byte_array_sized_new(static_cast<guint>(std::clamp<gint64>(encoded + 64, 64, 1 << 30)));
  GRef<GMimeStream> mem(g_mime_stream_mem_new_with_byte_array(array));
  g_mime_data_wrapper_write_to_stream(wrapper, mem.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  if (!bytes || !bytes->data) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

std::string to_utf8(std::string&& bytes, std::string_view charset) {
  std::string name = converter_name(charset);
  // With UTF-8 or no charset, valid bytes are moved through unchanged and anything else is
  // repaired.
  if (name.empty() || name == "utf-8" || name == "utf8") {
    if (mailtext::is_valid_utf8(bytes)) return std::move(bytes);
    return mailtext::to_valid_utf8(bytes);
  }
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(name.c_str(), &err);
  // If ICU cannot open the charset or the conversion fails, the raw bytes are repaired as UTF-8
  // instead.
  if (U_FAILURE(err) || !cnv) return mailtext::to_valid_utf8(bytes);
  icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), cnv, err);
  ucnv_close(cnv);
  if (U_FAILURE(err)) return mailtext::to_valid_utf8(bytes);
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string message_bytes(GMimeMessage* message) {
  if (!message) return {};
  GRef<GMimeStream> mem(g_mime_stream_mem_new());
  // Null format options make GMime use its defaults.
  g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, mem.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  if (!bytes || !bytes->data) return {};
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace vyr::mime
