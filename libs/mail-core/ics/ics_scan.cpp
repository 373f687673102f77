/*
 * Finds calendar data in a raw message and stores its events. parse_ics first rejects mail whose
 * bytes never mention a calendar type or an .ics name, then parses the MIME tree and flattens it
 * with collect_parts into document order with an attachment flag. It picks parts whose
 * Content-Type header says text/calendar and attachments whose name ends in .ics. Each chosen part
 * is decoded to UTF-8 text, parsed, built into events and upserted, and the number of upserted
 * events is returned.
 */
#include "libs/mail-core/ics/ics_scan.hpp"

#include <set>
#include <vector>

#include "libs/common/utf8.hpp"
#include "libs/mail-core/ics/ics_parse.hpp"
#include "libs/mail-core/ics/ics_text.hpp"
#include "libs/mail-core/mime/gmime_access.hpp"
#include "libs/mail-core/storage/events.hpp"

namespace vyr::ics {


namespace {

// Parts nested deeper than this are left out, which bounds the recursion in collect_parts.
constexpr int kMaxDepth = 32;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Headers of a part in order: (name, value as written, without the final line break).
template <class F>
void for_each_header(GMimeObject* part, F&& f) {
  GMimeHeaderList* list = g_mime_object_get_header_list(part);
  if (!list) return;
  const int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    const char* name = g_mime_header_get_name(h);
    const char* raw = g_mime_header_get_raw_value(h);
    std::string_view value(raw ? raw : "");
    // The line break that ends the header is not part of its value.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
    // The callback returns false to stop the walk, so callers act on the first matching header
    // only.
    if (!f(std::string_view(name ? name : ""), value)) return;
  }
}

std::string disposition_of(GMimeObject* part) {
  std::string out;
  for_each_header(part, [&](std::string_view name, std::string_view raw) {
    if (!ascii::iequals(name, "Content-Disposition")) return true;
    const std::string value(raw);
    // The value is copied because the parser takes a terminated C string.
    if (GMimeContentDisposition* d = g_mime_content_disposition_parse(nullptr, value.c_str())) {
      if (const char* v = g_mime_content_disposition_get_disposition(d)) out = lower_ascii(v);
      g_object_unref(d);
    }
    // Only the first Content-Disposition header counts; without one, or when it does not parse,
    // the result is empty.
    return false;
  });
  return out;
}

bool has_name(GMimeObject* part) {
  return g_mime_object_get_content_disposition_parameter(part, "filename") != nullptr ||
         g_mime_object_get_content_type_parameter(part, "name") != nullptr;
}

struct PartRef {
  GMimeObject* obj;
  bool attachment;
};

// Every part in document order; the contents of attached messages are not entered. A part counts
// as an attachment unless it is displayable body content (text/plain, text/html or inline media
// that is not marked as an attachment and is unnamed, or first in its container).
void collect_parts(GMimeObject* obj, bool first, std::vector<PartRef>& out, int depth) {
  if (!obj || depth > kMaxDepth) return;
  if (GMIME_IS_MULTIPART(obj)) {
    // A multipart is listed as body, so only its own Content-Type, never a file name, can select
    // it; only its first child is passed first=true.
    out.push_back({obj, false});
    GMimeMultipart* mp = GMIME_MULTIPART(obj);
    const int n = g_mime_multipart_get_count(mp);
    for (int i = 0; i < n; ++i) collect_parts(g_mime_multipart_get_part(mp, i), i == 0, out, depth + 1);
    return;
  }
  if (!GMIME_IS_PART(obj)) {
    out.push_back({obj, true});  // an attached message
    return;
  }
  GMimeContentType* ct = g_mime_object_get_content_type(obj);
  const std::string type = lower_ascii(ct && g_mime_content_type_get_media_type(ct) ? g_mime_content_type_get_media_type(ct) : "");
  const std::string sub = lower_ascii(ct && g_mime_content_type_get_media_subtype(ct) ? g_mime_content_type_get_media_subtype(ct) : "");
  const bool media = type == "image" || type == "audio" || type == "video";
  const bool body_type = (type == "text" && (sub == "plain" || sub == "html")) || media;
  // For example, a second text/plain part with a file name is an attachment, while a first one
  // keeps body status even when named.
  const bool is_body = body_type && disposition_of(obj) != "attachment" && (first || media || !has_name(obj));
  out.push_back({obj, !is_body});
}

// Whether the raw bytes can hold calendar data at all: a text/calendar type names "calendar" in a
// header (content types are plain tokens, never encoded), and an .ics file name is read from the
// header text as written, so it contains ".ics". Mail without either is skipped unparsed.
bool may_hold_calendar(std::string_view raw) {
  if (raw.find(".ics") != std::string_view::npos) return true;
  static constexpr std::string_view kWord = "calendar";
  for (std::size_t i = 0; i + kWord.size() <= raw.size(); ++i) {
    // OR-ing with 0x20 folds ASCII upper case, so "Calendar" and "CALENDAR" match; the whole
    // message, body included, is searched.
    if ((raw[i] | 0x20) != 'c') continue;
    std::size_t k = 1;
    while (k < kWord.size() && (raw[i + k] | 0x20) == kWord[k]) ++k;
    if (k == kWord.size()) return true;
  }
  return false;
}

}  // namespace

bool is_calendar_part(GMimeObject* part) {
  bool result = false;
  for_each_header(part, [&](std::string_view name, std::string_view raw) {
    if (!ascii::iequals(name, "Content-Type")) return true;
    const std::string value(raw);
    if (GMimeContentType* ct = g_mime_content_type_parse(nullptr, value.c_str())) {
      const char* t = g_mime_content_type_get_media_type(ct);
      const char* s = g_mime_content_type_get_media_subtype(ct);
      std::string full = t ? t : "";
      if (s && *s) full += std::string("/") + s;
      // Only the first Content-Type header decides; an unparsable one leaves false.
      result = ascii::iequals(full, "text/calendar");
      g_object_unref(ct);
    }
    return false;
  });
  return result;
}

bool has_ics_file_name(GMimeObject* part) {
  std::optional<bool> decided;
  for_each_header(part, [&](std::string_view name, std::string_view raw) {
    if (!ascii::iequals(name, "Content-Type") && !ascii::iequals(name, "Content-Disposition")) return true;
    // lower_ascii keeps the length, so offsets found in the lower-cased copy index the raw value
    // too, and the name is read with its letter case as written.
    const std::string lower = lower_ascii(raw);
    std::size_t at = lower.find("filename=");
    std::size_t len = 9;
    // filename= is looked for first; name= only when a header has no filename=.
    if (at == std::string::npos) {
      at = lower.find("name=");
      len = 5;
    }
    if (at == std::string::npos) return true;
    std::string_view rest = raw.substr(at + len);
    while (!rest.empty() && utf8::is_white_space(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
    std::string_view value;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      value = rest.substr(0, rest.find('"'));
    } else {
      value = utf8::trim(rest.substr(0, rest.find(';')));
    }
    if (value.empty()) return true;
    // The first header giving a non-empty name decides, and the suffix is compared byte for byte,
    // so "INVITE.ICS" does not count.
    decided = value.size() >= 4 && value.substr(value.size() - 4) == ".ics";
    return false;
  });
  return decided.value_or(false);
}

std::string calendar_part_text(GMimeObject* part) {
  if (!part || !GMIME_IS_PART(part)) return {};
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  const char* type = ct ? g_mime_content_type_get_media_type(ct) : nullptr;
  std::string bytes = mime::decoded_content(GMIME_PART(part));
  // Text parts are converted from their declared charset.
  if (type && ascii::iequals(type, "text")) {
    const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
    return mime::to_utf8(std::move(bytes), charset ? charset : "");
  }
  // A non-text part shown inline yields no text; other parts are passed on with invalid UTF-8
  // replaced.
  if (disposition_of(part) == "inline") return {};
  return utf8::replace_invalid(bytes);
}

MailResult<std::uint32_t> parse_ics(store::Connection& conn, std::string_view message_id, std::string_view raw,
                                    std::int64_t created_at) {
  // The byte test runs before any MIME parsing; either rejection returns zero events.
  if (!may_hold_calendar(raw)) return 0u;
  auto msg = mime::parse_gmime_message(raw);
  if (!msg) return 0u;
  std::vector<PartRef> parts;
  // The root part counts as first in its container.
  collect_parts(g_mime_message_get_mime_part(msg->get()), true, parts, 0);

  // The ordered set keeps the chosen parts in document order.
  std::set<std::size_t> calendar;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (is_calendar_part(parts[i].obj)) calendar.insert(i);
    else if (parts[i].attachment && has_ics_file_name(parts[i].obj)) calendar.insert(i);
  }

  std::uint32_t count = 0;
  for (std::size_t i : calendar) {
    for (const IcsEvent& e : parse_ics_text(calendar_part_text(parts[i].obj))) {
      auto ev = build_ics_event(e, message_id, created_at);
      if (!ev) continue;
      VYR_TRY(store::upsert_event(conn, *ev));
      // The count grows once per upsert, so two events with the same id count twice.
      ++count;
    }
  }
  return count;
}

}  // namespace vyr::ics
