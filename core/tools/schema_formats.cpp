/*
 * Decides whether a string fits the grammar of a JSON Schema "format" name. check_string_format
 * sends each known name to one checker and returns nothing for names it does not know. Checkers
 * build on each other: date-time joins date and time, email reuses the host name and address
 * checkers, and the four URI and IRI formats share valid_reference, valid_authority and uri_chars.
 * Internationalized host names go through ICU to their ASCII form and are checked again as plain
 * host names. Checks work on bytes, testing UTF-8 validity only where non-ASCII text is allowed.
 */
#include "core/tools/schema_formats.hpp"

#include <unicode/uidna.h>

#include <optional>
#include <string>

#include "libs/common/utf8.hpp"
#include "core/tools/ecma_pattern.hpp"

// Each format follows the grammar of its defining text: RFC 3339 for dates, times and durations,
// RFC 5321/6531 mailboxes, RFC 1123 host names (IDNA 2008 through ICU's UTS #46 checks for the
// internationalized form), RFC 2673/4291 addresses, RFC 3986/3987 references, RFC 6570 templates,
// RFC 6901 pointers, RFC 4122 UUIDs and ECMA-262 regular expressions.

namespace vyr::core {

namespace {

// ASCII-only tests, independent of locale, unlike <cctype>.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// An empty string is false, so callers also get "at least one digit" from this test.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Callers must have checked both positions as digits first.
int two_digits(std::string_view s, std::size_t at) { return (s[at] - '0') * 10 + (s[at + 1] - '0'); }

bool valid_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!all_digits(s.substr(0, 4)) || !all_digits(s.substr(5, 2)) || !all_digits(s.substr(8, 2))) return false;
  // The year is built from two digit pairs. The leap rule makes 2024 and 2000 leap years but not
  // 1900, so "1900-02-29" fails.
  const int y = two_digits(s, 0) * 100 + two_digits(s, 2), m = two_digits(s, 5), d = two_digits(s, 8);
  if (m < 1 || m > 12 || d < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max = days[m - 1];
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) max = 29;
  return d <= max;
}

// full-time: HH:MM:SS[.frac](Z|+HH:MM|-HH:MM); a leap second only at 23:59:60 UTC.
bool valid_time(std::string_view s) {
  // Nine characters is the least a valid time can have: "HH:MM:SS" plus a one-character "Z".
  if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
  if (!all_digits(s.substr(0, 2)) || !all_digits(s.substr(3, 2)) || !all_digits(s.substr(6, 2))) return false;
  const int h = two_digits(s, 0), m = two_digits(s, 3), sec = two_digits(s, 6);
  if (h > 23 || m > 59 || sec > 60) return false;
  std::size_t i = 8;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // A fraction point must be followed by at least one digit.
    if (i == start) return false;
  }
  // The offset part is required; a time without it fails here.
  if (i >= s.size()) return false;
  int offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return false;
  } else if (s[i] == '+' || s[i] == '-') {
    std::string_view off = s.substr(i + 1);
    if (off.size() != 5 || off[2] != ':' || !all_digits(off.substr(0, 2)) || !all_digits(off.substr(3, 2))) return false;
    const int oh = two_digits(off, 0), om = two_digits(off, 3);
    if (oh > 23 || om > 59) return false;
    offset_minutes = (oh * 60 + om) * (s[i] == '+' ? 1 : -1);
  } else {
    return false;
  }
  if (sec == 60) {
    // Converts local minutes to UTC; the double modulo keeps the value in 0..1439. Example:
    // "15:59:60-08:00" gives 959+480 = 1439, which is 23:59, so it is accepted.
    const int utc = ((h * 60 + m - offset_minutes) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

bool valid_date_time(std::string_view s) {
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return false;
  return valid_date(s.substr(0, 10)) && valid_time(s.substr(11));
}

// One run of "<digits><unit>" items whose units are consecutive letters of `order`.
bool duration_run(std::string_view s, std::string_view order) {
  // After the first unit, each unit must be the very next letter. So "1Y2M" passes, while "1Y1D"
  // and "1M1Y" fail, and every number needs a unit after it.
  if (s.empty()) return false;
  std::size_t i = 0, next_unit = 0;
  bool first = true;
  while (i < s.size()) {
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start || i >= s.size()) return false;
    std::size_t unit = order.find(s[i]);
    if (unit == std::string_view::npos || unit < next_unit || (!first && unit != next_unit)) return false;
    next_unit = unit + 1;
    first = false;
    ++i;
  }
  return true;
}

bool valid_duration(std::string_view s) {
  if (s.size() < 2 || s[0] != 'P') return false;
  std::string_view rest = s.substr(1);
  // The week form allows only digits before 'W', with no other units, e.g. "P3W".
  if (rest.back() == 'W') return all_digits(rest.substr(0, rest.size() - 1));
  std::size_t t = rest.find('T');
  std::string_view date = rest.substr(0, t);
  if (!date.empty() && !duration_run(date, "YMD")) return false;
  // Without 'T' the date part must be present. With 'T' the time part must be non-empty, so "PT"
  // and "P1DT" fail.
  if (t == std::string_view::npos) return !date.empty();
  return duration_run(rest.substr(t + 1), "HMS");
}

bool valid_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty part ("1..2.3") fails all_digits. Leading zeros ("01") are refused, and three
    // digits at most keep stoi in range.
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

bool valid_ipv6(std::string_view s) {
  // 45 characters is the longest valid form, eight groups ending in an embedded IPv4 address.
  if (s.empty() || s.size() > 45) return false;
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (s.starts_with("::")) {
    compressed = true;
    i = 2;
    if (s.size() == 2) return true;
  } else if (s.starts_with(":")) {
    return false;
  }
  while (i < s.size()) {
    std::size_t end = s.find(':', i);
    std::string_view group = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (group.find('.') != std::string_view::npos) {
      // An embedded IPv4 address must be the last part and counts as two groups.
      if (end != std::string_view::npos || !valid_ipv4(group)) return false;
      groups += 2;
      break;
    }
    if (group.empty() || group.size() > 4) return false;
    for (char c : group)
      if (!is_hex(c)) return false;
    ++groups;
    if (end == std::string_view::npos) break;
    if (end + 1 < s.size() && s[end + 1] == ':') {
      // Only one "::" is allowed.
      if (compressed) return false;
      compressed = true;
      i = end + 2;
      if (i == s.size()) break;
    } else {
      i = end + 1;
      // A single trailing colon leaves no group after it, so it is refused.
      if (i == s.size()) return false;
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

bool valid_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    // Hyphens must sit at the four fixed offsets with hex digits elsewhere; version and variant
    // digits are not checked.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!is_hex(s[i])) {
      return false;
    }
  }
  return true;
}

// ICU's UTS #46 processing with the IDNA 2008 checks (STD3 rules, bidi, CONTEXTJ, CONTEXTO) to
// ASCII or to Unicode; nothing when any check fails.
std::optional<std::string> idna_convert(std::string_view name, bool to_ascii) {
  UErrorCode status = U_ZERO_ERROR;
  // The ICU handle is opened and closed on every call.
  UIDNA* idna = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_CHECK_CONTEXTO |
                                    UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                &status);
  if (U_FAILURE(status)) return std::nullopt;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  char out[4096];
  const auto length = static_cast<int32_t>(name.size());
  const int32_t n = to_ascii ? uidna_nameToASCII_UTF8(idna, name.data(), length, out, sizeof out, &info, &status)
                             : uidna_nameToUnicodeUTF8(idna, name.data(), length, out, sizeof out, &info, &status);
  uidna_close(idna);
  // ICU reports label-level check failures in info.errors while leaving status successful, so both
  // are tested.
  if (U_FAILURE(status) || info.errors != 0) return std::nullopt;
  return std::string(out, static_cast<std::size_t>(n));
}

// RFC 1123 host name in ASCII; labels written "xn--" must be valid A-labels.
bool valid_hostname(std::string_view s) {
  // 253 bytes is the overall limit. Each label must be 1 to 63 letters, digits or hyphens, with no
  // hyphen at either end.
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  bool has_a_label = false;
  while (true) {
    std::size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_alpha(c) && !is_digit(c) && c != '-') return false;
    // A label with "--" at its third and fourth positions must start with "xn". So "ab--c" is
    // refused, and an "xn--" label marks the name for decoding.
    if (label.size() >= 4 && label[2] == '-' && label[3] == '-') {
      if ((label[0] != 'x' && label[0] != 'X') || (label[1] != 'n' && label[1] != 'N')) return false;
      has_a_label = true;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (!has_a_label) return true;
  // Only names with an "xn--" label are decoded to Unicode; failing to decode shows a bad A-label.
  return idna_convert(s, false).has_value();
}

bool valid_idn_hostname(std::string_view s) {
  // The 1024-byte cap comes before ICU is called.
  if (s.empty() || s.size() > 1024 || !utf8::is_valid(s)) return false;
  // IDNA 2008 disallows the Hangul tone marks U+302E and U+302F, which UTS #46 still accepts.
  if (s.find("\xE3\x80\xAE") != std::string_view::npos || s.find("\xE3\x80\xAF") != std::string_view::npos) return false;
  auto ascii = idna_convert(s, true);
  // Checking the ASCII result as a plain host name applies the 253- and 63-byte limits to the
  // encoded form.
  return ascii && valid_hostname(*ascii);
}

bool is_atext(char c) {
  return is_alpha(c) || is_digit(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// RFC 5321 Mailbox; with `international`, RFC 6531 (UTF-8 in the local part, IDN domains).
bool valid_email(std::string_view s, bool international) {
  // The last '@' splits the address, so a quoted local part may contain '@'.
  std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (local.size() > 64) return false;
  if (local.front() == '"') {
    if (local.size() < 2 || local.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < local.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(local[i]);
      if (c == '\\') {
        // A backslash escapes the next character, which must come before the closing quote; `"a\"`
        // is refused.
        if (i + 2 >= local.size()) return false;
        ++i;
        continue;
      }
      if (c == '"' || c < 0x20 || c == 0x7F || (c >= 0x80 && !international)) return false;
    }
  } else {
    // An unquoted local part is dot-separated atoms: no leading, trailing or doubled dots.
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
    for (char c : local)
      if (!(is_atext(c) || c == '.' || (international && static_cast<unsigned char>(c) >= 0x80))) return false;
  }
  if (domain.front() == '[') {
    if (domain.back() != ']') return false;
    std::string_view literal = domain.substr(1, domain.size() - 2);
    // A bracketed domain is an address literal: "IPv6:" followed by an IPv6 address, otherwise an
    // IPv4 address.
    if (literal.starts_with("IPv6:")) return valid_ipv6(literal.substr(5));
    return valid_ipv4(literal);
  }
  return international ? valid_idn_hostname(domain) : valid_hostname(domain);
}

bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Every character of `s` is unreserved, a sub-delimiter, one of `extra`, a %XX escape or (for IRIs)
// a non-ASCII character.
bool uri_chars(std::string_view s, std::string_view extra, bool iri) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // A '%' needs two hex digits after it, so "%4" at the end is refused. Non-ASCII bytes are
      // accepted one by one; their UTF-8 validity is checked by the caller.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      if (!iri) return false;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool valid_authority(std::string_view a, bool iri) {
  std::size_t at = a.find('@');
  if (at != std::string_view::npos) {
    // User information before the first '@' may also contain ':'.
    if (!uri_chars(a.substr(0, at), ":", iri)) return false;
    a = a.substr(at + 1);
  }
  std::string_view host = a, port;
  if (a.starts_with("[")) {
    std::size_t close = a.find(']');
    if (close == std::string_view::npos) return false;
    host = a.substr(1, close - 1);
    std::string_view after = a.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    // A bracketed host is either "v<hex>.<text>" or an IPv6 address; after ']' only ":<port>" may
    // follow.
    if (host.starts_with("v") || host.starts_with("V")) {
      std::size_t dot = host.find('.');
      if (dot == std::string_view::npos || dot == 1 || dot + 1 == host.size()) return false;
      for (char c : host.substr(1, dot - 1))
        if (!is_hex(c)) return false;
      if (!uri_chars(host.substr(dot + 1), ":", false)) return false;
    } else if (!valid_ipv6(host)) {
      return false;
    }
  } else {
    // Without brackets, the first colon separates the host from the port.
    std::size_t colon = a.find(':');
    if (colon != std::string_view::npos) {
      host = a.substr(0, colon);
      port = a.substr(colon + 1);
    }
    if (!uri_chars(host, "", iri)) return false;
  }
  // The port is digits only and may be empty ("host:").
  for (char c : port)
    if (!is_digit(c)) return false;
  return true;
}

// RFC 3986 URI or relative reference (RFC 3987 IRI forms with `iri`).
bool valid_reference(std::string_view s, bool iri, bool need_scheme) {
  if (iri && !utf8::is_valid(s)) return false;
  bool has_scheme = false;
  if (!s.empty() && is_alpha(s[0])) {
    std::size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    if (i < s.size() && s[i] == ':') {
      has_scheme = true;
      s = s.substr(i + 1);
    }
  }
  if (need_scheme && !has_scheme) return false;
  // The fragment is split off first because '#' ends the query. Both allow ":@/?" beyond the
  // common characters.
  std::size_t hash = s.find('#');
  if (hash != std::string_view::npos) {
    if (!uri_chars(s.substr(hash + 1), ":@/?", iri)) return false;
    s = s.substr(0, hash);
  }
  std::size_t question = s.find('?');
  if (question != std::string_view::npos) {
    if (!uri_chars(s.substr(question + 1), ":@/?", iri)) return false;
    s = s.substr(0, question);
  }
  std::string_view path = s;
  if (s.starts_with("//")) {
    std::size_t slash = s.find('/', 2);
    std::string_view authority = s.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
    if (!valid_authority(authority, iri)) return false;
    path = slash == std::string_view::npos ? std::string_view() : s.substr(slash);
  } else if (!has_scheme) {
    std::size_t first_end = s.find('/');
    // A relative reference's first segment may not hold ':', else it would read as a scheme.
    // "1a:b" gets no scheme because of its leading digit and is refused here.
    if (s.substr(0, first_end).find(':') != std::string_view::npos) return false;
  }
  return uri_chars(path, ":@/", iri);
}

// RFC 6570 level 4 template syntax.
bool valid_uri_template(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '{') {
      std::size_t close = s.find('}', i + 1);
      if (close == std::string_view::npos) return false;
      std::string_view expr = s.substr(i + 1, close - i - 1);
      // An optional operator character is dropped before the variable list is checked.
      if (!expr.empty() && std::string_view("+#./;?&=,!@|").find(expr[0]) != std::string_view::npos) expr.remove_prefix(1);
      if (expr.empty()) return false;
      std::size_t start = 0;
      while (true) {
        std::size_t comma = expr.find(',', start);
        std::string_view varspec = expr.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::string_view name = varspec;
        if (varspec.ends_with("*")) {
          name = varspec.substr(0, varspec.size() - 1);
        } else if (std::size_t colon = varspec.find(':'); colon != std::string_view::npos) {
          name = varspec.substr(0, colon);
          std::string_view len = varspec.substr(colon + 1);
          // A prefix length must be 1 to 9999, with no leading zero.
          if (!all_digits(len) || len.size() > 4 || len[0] == '0') return false;
        }
        // Names are varchars and '%XX' escapes in dot-separated parts, with no empty part.
        if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string_view::npos)
          return false;
        for (std::size_t k = 0; k < name.size(); ++k) {
          if (name[k] == '%') {
            if (k + 2 >= name.size() || !is_hex(name[k + 1]) || !is_hex(name[k + 2])) return false;
            k += 2;
          } else if (!is_alpha(name[k]) && !is_digit(name[k]) && name[k] != '_' && name[k] != '.') {
            return false;
          }
        }
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      i = close + 1;
      continue;
    }
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 3;
      continue;
    }
    // Literal text excludes controls, space and the listed characters. A '}' outside an expression
    // is refused here.
    if (c <= 0x20 || c == 0x7F || std::string_view("\"'<>\\^`|}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
    ++i;
  }
  // The whole template must also be valid UTF-8, since non-ASCII literals pass the byte test
  // above.
  return utf8::is_valid(s);
}

bool valid_json_pointer(std::string_view s) {
  // The empty pointer refers to the whole document.
  if (s.empty()) return true;
  if (s[0] != '/') return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == '~' && (i + 1 >= s.size() || (s[i + 1] != '0' && s[i + 1] != '1'))) return false;
  return true;
}

bool valid_relative_json_pointer(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  // The leading integer has no leading zeros: "0" passes, "01" does not.
  if (i == 0 || (i > 1 && s[0] == '0')) return false;
  std::string_view rest = s.substr(i);
  // After the integer comes "#" or a JSON pointer, possibly empty. So "0#" and "1/a" pass.
  return rest == "#" || valid_json_pointer(rest);
}

}  // namespace

std::optional<bool> check_string_format(std::string_view format, std::string_view v) {
  if (format == "date-time") return valid_date_time(v);
  if (format == "date") return valid_date(v);
  if (format == "time") return valid_time(v);
  if (format == "duration") return valid_duration(v);
  if (format == "email") return valid_email(v, false);
  if (format == "idn-email") return valid_email(v, true);
  if (format == "hostname") return valid_hostname(v);
  if (format == "idn-hostname") return valid_idn_hostname(v);
  if (format == "ipv4") return valid_ipv4(v);
  if (format == "ipv6") return valid_ipv6(v);
  if (format == "uri") return valid_reference(v, false, true);
  if (format == "uri-reference") return valid_reference(v, false, false);
  if (format == "iri") return valid_reference(v, true, true);
  if (format == "iri-reference") return valid_reference(v, true, false);
  if (format == "uri-template") return valid_uri_template(v);
  if (format == "json-pointer") return valid_json_pointer(v);
  if (format == "relative-json-pointer") return valid_relative_json_pointer(v);
  if (format == "uuid") return valid_uuid(v);
  // The pattern is compiled only to test it; the result is discarded.
  if (format == "regex") return EcmaPattern::compile(v).has_value();
  // An unknown format name yields nothing, not false.
  return std::nullopt;
}

}  // namespace vyr::core
