/*
 * Reads iCalendar text into events and turns them into stored calendar rows. parse_ics_text
 * unfolds continuation lines first, then walks the lines, opening an event at BEGIN:VEVENT and
 * handing each non-blank line inside it to read_property, which splits name, parameters and value
 * and fills the matching field. build_ics_event then requires a start that resolves, derives a
 * fallback uid and end, and sets the fixed fields of the stored form.
 */
#include "libs/mail-core/ics/ics_parse.hpp"

#include "libs/common/fnv1a.hpp"

#include <cstdio>

#include "libs/common/utf8.hpp"
#include "libs/mail-core/ics/ics_text.hpp"

namespace vyr::ics {

using detail::ascii_upper;
using detail::trim;

std::string unfold_ics(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    const auto lf = text.find('\n', start);
    std::string_view piece = text.substr(start, lf == std::string_view::npos ? text.npos : lf - start);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // A line starting with a blank or tab joins the previous one without that one character; the
    // first line, and any line while nothing is written yet, starts fresh.
    if (!first && !piece.empty() && !out.empty() && (piece[0] == ' ' || piece[0] == '\t')) {
      out.append(piece.substr(1));
    } else {
      if (!first) out.push_back('\n');
      out.append(piece);
    }
    first = false;
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return out;
}

std::string unescape_ics_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A backslash at the very end has nothing to escape and is copied as is.
    if (c != '\\' || i + 1 == text.size()) {
      out.push_back(c);
      continue;
    }
    const char n = text[i + 1];
    if (n == 'n' || n == 'N') out.push_back('\n');
    else if (n == '\\' || n == ',' || n == ';') out.push_back(n);
    else {
      out.push_back(c);
      out.push_back(n);
    }
    ++i;
  }
  return out;
}

std::vector<IcsParam> parse_ics_params(std::string_view text) {
  std::vector<IcsParam> params;
  std::size_t start = 0;
  for (;;) {
    const auto semi = text.find(';', start);
    const std::string_view piece = text.substr(start, semi == std::string_view::npos ? text.npos : semi - start);
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      // Surrounding quotation marks go, as many as there are on each side; a piece without "=" is
      // skipped.
      std::string_view value = trim(piece.substr(eq + 1));
      while (!value.empty() && value.front() == '"') value.remove_prefix(1);
      while (!value.empty() && value.back() == '"') value.remove_suffix(1);
      params.emplace_back(ascii_upper(trim(piece.substr(0, eq))), std::string(value));
    }
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return params;
}

namespace {

void read_property(std::string_view line, IcsEvent& ev) {
  std::size_t colon = std::string_view::npos;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    // A colon inside quotation marks belongs to a parameter value and does not end the head.
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return;
  std::string_view value = trim(line.substr(colon + 1));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  const std::string_view head = line.substr(0, colon);
  const auto semi = head.find(';');
  const std::string name = ascii_upper(trim(head.substr(0, semi)));

  auto params = [&] {
    return semi == std::string_view::npos ? std::vector<IcsParam>{} : parse_ics_params(head.substr(semi + 1));
  };
  auto read_time = [&]() -> std::optional<IcsTime> {
    const auto ps = params();
    bool date_only = false;
    // VALUE=DATE, in any letter case, marks a date without a time of day.
    for (const auto& [n, v] : ps)
      if (n == "VALUE" && ascii::iequals(v, "DATE")) date_only = true;
    return parse_ics_datetime(value, ps, date_only);
  };

  if (name == "UID") ev.uid = unescape_ics_text(value);
  else if (name == "SUMMARY") ev.summary = unescape_ics_text(value);
  else if (name == "LOCATION") ev.location = unescape_ics_text(value);
  else if (name == "DESCRIPTION") {
    // Counting scalars first means a short description is stored untouched, invalid bytes
    // included.
    std::string d = unescape_ics_text(value);
    // Cut by characters; an invalid byte sequence counts as one character and is replaced.
    if (utf8::scalar_count(d) > kDescriptionChars) d = std::string(utf8::cut_scalars(utf8::replace_invalid(d), kDescriptionChars));
    ev.description = std::move(d);
  } else if (name == "DTSTART") {
    // A DTSTART that fails to parse leaves an earlier one in place, while DTEND below is replaced
    // even by an unreadable value.
    if (auto t = read_time()) ev.dtstart = std::move(t);
  } else if (name == "DTEND") {
    ev.dtend = read_time();
  } else if (name == "RRULE") {
    ev.rrule = parse_rrule(value);
  }
}

}  // namespace

std::vector<IcsEvent> parse_ics_text(std::string_view text) {
  const std::string unfolded = unfold_ics(text);
  const std::string_view all = unfolded;
  std::vector<IcsEvent> events;
  std::optional<IcsEvent> current;
  std::size_t start = 0;
  for (;;) {
    const auto lf = all.find('\n', start);
    // Unfolding removed one carriage return per line; any further ones go here.
    std::string_view line = all.substr(start, lf == std::string_view::npos ? all.npos : lf - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (ascii::iequals(line, "BEGIN:VEVENT")) {
      // A second BEGIN:VEVENT before END starts a new empty event and discards the open one.
      current.emplace();
    } else if (ascii::iequals(line, "END:VEVENT")) {
      if (current) events.push_back(std::move(*current));
      current.reset();
    } else if (current && !trim(line).empty()) {
      // Every line inside the block is read, so properties of a nested block such as BEGIN:VALARM
      // land on the same event; its BEGIN and END lines match no name and change nothing.
      read_property(line, *current);
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return events;
}

std::string ics_event_id(std::string_view uid, std::int64_t start) {
  return Fnv1a64().feed(uid).feed(std::to_string(start)).id("ev-");
}

std::optional<store::CalendarEvent> build_ics_event(const IcsEvent& event, std::string_view message_id,
                                                    std::int64_t created_at) {
  if (!event.dtstart) return std::nullopt;
  std::string uid;
  // A uid of only blanks counts as absent.
  if (event.uid && !trim(*event.uid).empty()) {
    uid = *event.uid;
  } else {
    const std::string s = event.summary.value_or("");
    const std::string label = ics_zone_label(*event.dtstart);
    // Without a uid one is built from summary and start label, as "gen-Lunch-" followed by the
    // label; an all-day start with no summary gives "gen-" and the label alone.
    if (!s.empty() || !std::holds_alternative<IcsDate>(*event.dtstart))
      uid = "gen-" + std::string(trim(s)) + "-" + label;
    else
      uid = "gen-" + label;
  }
  const auto start = resolve_ics_time(*event.dtstart);
  if (!start) return std::nullopt;
  // Without a readable DTEND an all-day event lasts one day (86400 s) and any other one hour (3600
  // s).
  std::int64_t end = start->seconds + (start->all_day ? 86400 : 3600);
  if (event.dtend)
    if (auto e = resolve_ics_time(*event.dtend)) end = e->seconds;

  store::CalendarEvent ev;
  // The id hashes the uid with the resolved start, so the same uid with a different start gives a
  // different id.
  ev.id = ics_event_id(uid, start->seconds);
  ev.title = event.summary.value_or("");
  ev.start_at = start->seconds;
  ev.end_at = end;
  ev.all_day = start->all_day;
  ev.location = event.location.value_or("");
  ev.description = event.description.value_or("");
  ev.rrule = event.rrule ? format_rrule(*event.rrule) : std::string();
  ev.source = "ics";
  ev.source_message = std::string(message_id);
  ev.confidence = 100;
  ev.confirmed = true;
  ev.remind_minutes = 15;
  ev.muted = false;
  ev.approximate = start->approximate;
  ev.created_at = created_at;
  return ev;
}

}  // namespace vyr::ics
