/*
 * Extracts unsubscribe targets from a message's List-Unsubscribe and List-Unsubscribe-Post headers
 * and keeps them in the unsubscribe_headers table. parse_unsubscribe_headers parses the raw bytes
 * with GMime, collects the header values and hands them to unsubscribe_from_values. That function
 * picks the first mailto and the first http(s) item from the angle-bracketed lists, and decides
 * one-click from the Post value. upsert_unsubscribe_row stores the result per message, and
 * unsubscribe_row reads it back, treating a row with both targets blank as absent.
 */
#include "libs/mail-core/unsubscribe/unsubscribe.hpp"

#include "libs/common/ascii.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/mime/gmime_access.hpp"

namespace vyr::unsubscribe {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr std::string_view kOneClick = "list-unsubscribe=one-click";

// Splits the Post value at commas and White_Space and accepts when any trimmed piece equals the
// one-click token, ignoring ASCII case. "x=1, List-Unsubscribe=One-Click" is accepted.
bool offers_one_click(std::string_view post) {
  std::size_t start = 0;
  std::size_t pos = 0;
  auto piece_ok = [&](std::size_t end) {
    const std::string_view piece = utf8::trim(post.substr(start, end - start));
    return piece.size() == kOneClick.size() && ascii::iequals(piece, kOneClick);
  };
  while (pos < post.size()) {
    std::size_t next = pos;
    const auto c = utf8::next(post, next);
    // Only a decoded comma or White_Space ends a piece; anything that does not decode stays inside
    // the current piece.
    if (c && (*c == ',' || utf8::is_white_space(*c))) {
      if (piece_ok(pos)) return true;
      start = next;
    }
    pos = next;
  }
  // Checks the piece after the last separator, or the whole value when there was none.
  return piece_ok(post.size());
}

}  // namespace

std::vector<std::string> angle_bracket_items(std::string_view text) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  for (;;) {
    // Scanning stops at a '<' with no closing '>' after it, so "<a> <b" yields only "a".
    const auto lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    const auto gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    items.emplace_back(utf8::trim(text.substr(lt + 1, gt - lt - 1)));
    pos = gt + 1;
  }
  return items;
}

std::string clean_header_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Removing CR and LF joins folded header lines, so "<a>,\r\n <b>" becomes "<a>, <b>".
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return std::string(utf8::trim(out));
}

std::optional<UnsubscribeHeaders> unsubscribe_from_values(const std::vector<std::string>& list_unsubscribe,
                                                          std::string_view list_unsubscribe_post) {
  // All values are rebuilt into one list with empty items dropped, so items spread over several
  // List-Unsubscribe headers are read in header order.
  std::string gathered;
  for (const auto& value : list_unsubscribe)
    for (const auto& item : angle_bracket_items(clean_header_text(value)))
      if (!item.empty()) gathered += "<" + item + ">, ";

  UnsubscribeHeaders h;
  for (const std::string& item : angle_bracket_items(gathered)) {
    if (item.size() < 7) continue;
    const std::string lower = ascii_lower(item);
    // The prefix test ignores case, and only the first mailto item is kept. "mailto:a@x?subject=y"
    // gives "a@x?subject=y".
    if (lower.starts_with("mailto:") && h.mailto.empty()) {
      std::string_view v = item;
      while (v.starts_with("mailto:")) v.remove_prefix(7);
      while (v.starts_with("MAILTO:")) v.remove_prefix(7);
      h.mailto = std::string(v);
    } else if (h.http.empty() && (lower.starts_with("https://") || lower.starts_with("http://"))) {
      h.http = item;
    }
  }
  // One-click is reported only when an http target exists; a Post header alone leaves it false.
  h.one_click = !h.http.empty() && offers_one_click(list_unsubscribe_post);
  if (utf8::trim(h.mailto).empty() && utf8::trim(h.http).empty()) return std::nullopt;
  return h;
}

std::optional<UnsubscribeHeaders> parse_unsubscribe_headers(std::string_view raw) {
  auto msg = mime::parse_gmime_message(raw);
  if (!msg) return std::nullopt;
  std::vector<std::string> list;
  std::string post;
  GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(msg->get()));
  // A message without a header list runs no iterations and ends with nothing offered.
  const int n = headers ? g_mime_header_list_get_count(headers) : 0;
  for (int i = 0; i < n; ++i) {
    GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
    const char* name = g_mime_header_get_name(header);
    const char* value = g_mime_header_get_raw_value(header);
    if (!name || !value) continue;
    // Names are matched ignoring ASCII case. A later Post header replaces an earlier one, while
    // every List-Unsubscribe value is kept.
    if (ascii::iequals(name, "List-Unsubscribe-Post")) post = clean_header_text(value);
    else if (ascii::iequals(name, "List-Unsubscribe")) list.emplace_back(value);
  }
  auto h = unsubscribe_from_values(list, post);
  // Stored and shown as text: raw header bytes that are not UTF-8 are replaced.
  if (h) {
    h->mailto = utf8::replace_invalid(h->mailto);
    h->http = utf8::replace_invalid(h->http);
  }
  return h;
}

std::optional<UnsubscribeHeaders> unsubscribe_row(store::Connection& conn, std::string_view message_id) {
  auto row = store::query_optional<UnsubscribeHeaders>(
      conn, UNSUBSCRIBE_ROW_SQL, {message_id}, [](const store::Row& r) -> MailResult<UnsubscribeHeaders> {
        UnsubscribeHeaders h;
        VYR_TRY_ASSIGN(h.mailto, r.text(0));
        VYR_TRY_ASSIGN(h.http, r.text(1));
        VYR_TRY_ASSIGN(h.one_click, r.boolean(2));
        return h;
      });
  if (!row || !*row) return std::nullopt;
  const UnsubscribeHeaders& h = **row;
  if (utf8::trim(h.mailto).empty() && utf8::trim(h.http).empty()) return std::nullopt;
  return h;
}

bool upsert_unsubscribe_row(store::Connection& conn, std::string_view message_id, std::string_view raw) {
  const auto h = parse_unsubscribe_headers(raw);
  if (!h) return false;
  // Only whether the statement succeeded is returned; the error itself is dropped.
  return store::execute(conn, UPSERT_UNSUBSCRIBE_ROW_SQL, {message_id, h->mailto, h->http, h->one_click})
      .has_value();
}

json::Ordered unsubscribe_to_json(const UnsubscribeHeaders& headers) {
  // The keys keep insertion order in the ordered JSON object.
  json::Ordered out = json::Ordered::object();
  out["mailto"] = headers.mailto;
  out["http"] = headers.http;
  out["oneClick"] = headers.one_click;
  return out;
}

}  // namespace vyr::unsubscribe
