/*
 * Parses SMTP replies and the EHLO extension list. ReplyReader takes one line at a time and keeps
 * the code and texts of the unfinished reply until a line with a blank separator completes it.
 * parse_reply splits a buffer into lines, feeds the reader, and rejects anything left after the
 * first complete reply. parse_ehlo turns an EHLO reply into upper-cased keyword/parameter pairs,
 * which has, has_auth and size_limit then search.
 */
#include "libs/mail-smtp/smtp_reply.hpp"

#include <algorithm>

namespace vyr::smtp {
namespace {

// Only ASCII a–z are changed; other bytes, including UTF-8, pass through unchanged.
std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return l(x) == l(y);
         });
}

}  // namespace

std::string Reply::text() const {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += ' ';
    out += l;
  }
  return out;
}

// Checks run in order: length, code digits (first digit 2–5), separator, an unchanged code, then
// forbidden bytes. An error does not reset the reader. Example: "250-PIPELINING" then "250 SIZE
// 100" yields code 250 with lines {"PIPELINING", "SIZE 100"}.
ReplyReader::Step ReplyReader::feed_line(std::string_view line) {
  Step step;
  if (line.size() > kReplyLineLimit) {
    step.error = "reply line too long";
    return step;
  }
  if (line.size() < 3 || line[0] < '2' || line[0] > '5' || line[1] < '0' || line[1] > '9' || line[2] < '0' ||
      line[2] > '9') {
    step.error = "invalid reply code";
    return step;
  }
  int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // A bare "250" counts as a final line with empty text.
  char sep = line.size() > 3 ? line[3] : ' ';
  if (sep != ' ' && sep != '-') {
    step.error = "invalid reply separator";
    return step;
  }
  if (started_ && code != partial_.code) {
    step.error = "reply code changed within a reply";
    return step;
  }
  for (char c : line) {
    if (c == '\0' || c == '\r' || c == '\n') {
      step.error = "invalid byte in reply";
      return step;
    }
  }
  started_ = true;
  partial_.code = code;
  if (partial_.lines.size() >= kReplyLineCount) {
    step.error = "reply has too many lines";
    return step;
  }
  // The text starts after the separator; "250-" (four bytes) stores an empty text.
  partial_.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view{});
  if (sep == ' ') {
    // The finished reply is moved out and the reader is cleared, so it can take the next reply.
    step.reply = std::move(partial_);
    reset();
  }
  return step;
}

std::optional<Reply> parse_reply(std::string_view text, std::string* error) {
  ReplyReader reader;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (error) *error = "incomplete reply line";
      return std::nullopt;
    }
    std::string_view line = text.substr(pos, nl - pos);
    // Both CRLF and bare LF line ends are accepted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    auto step = reader.feed_line(line);
    if (step.error) {
      if (error) *error = *step.error;
      return std::nullopt;
    }
    if (step.reply) {
      if (pos != text.size()) {
        if (error) *error = "data after the reply";
        return std::nullopt;
      }
      return step.reply;
    }
  }
  if (error) *error = "incomplete reply";
  return std::nullopt;
}

Extensions parse_ehlo(const Reply& reply) {
  Extensions ext;
  // The first line holds the server's greeting text, not an extension, so it is skipped.
  for (std::size_t i = 1; i < reply.lines.size(); ++i) {
    std::string_view l = reply.lines[i];
    // A key ends at the first blank or '=', so "AUTH=PLAIN LOGIN" gives key "AUTH" and params
    // "PLAIN LOGIN".
    std::size_t sp = l.find_first_of(" =");
    std::string key = upper(l.substr(0, sp));
    std::string params = sp == std::string_view::npos ? std::string() : std::string(l.substr(sp + 1));
    if (!key.empty()) ext.items.emplace_back(std::move(key), std::move(params));
  }
  return ext;
}

bool Extensions::has(std::string_view keyword) const {
  return std::any_of(items.begin(), items.end(), [&](const auto& it) { return equal_ascii_ci(it.first, keyword); });
}

std::optional<std::uint64_t> Extensions::size_limit() const {
  for (const auto& [key, params] : items) {
    // An exact match works because parse_ehlo upper-cases keys. Only the first SIZE entry decides.
    if (key != "SIZE") continue;
    std::uint64_t n = 0;
    std::size_t i = 0;
    for (; i < params.size() && params[i] >= '0' && params[i] <= '9'; ++i) {
      // This guard stops before n*10+9 could overflow uint64, so a very long digit run yields no
      // limit.
      if (n > (UINT64_MAX - 9) / 10) return std::nullopt;  // no limit anyone could reach
      n = n * 10 + static_cast<std::uint64_t>(params[i] - '0');
    }
    // Example: "SIZE 35882577" gives 35882577; "SIZE" with no number, or "SIZE 0", gives nothing.
    if (i == 0 || n == 0) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

bool Extensions::has_auth(std::string_view mechanism) const {
  for (const auto& [key, params] : items) {
    if (key != "AUTH") continue;
    std::size_t pos = 0;
    // Params are split at single blanks. Double blanks make empty tokens, which match only an
    // empty mechanism. Example: params "PLAIN LOGIN" with mechanism "login" returns true.
    while (pos <= params.size()) {
      std::size_t sp = params.find(' ', pos);
      std::string_view m = std::string_view(params).substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
      if (equal_ascii_ci(m, mechanism)) return true;
      if (sp == std::string::npos) break;
      pos = sp + 1;
    }
  }
  return false;
}

}  // namespace vyr::smtp
