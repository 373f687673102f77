/*
 * Removes reply and forward markers from mail subjects and reduces HTML to its text by dropping
 * everything inside angle brackets, working byte by byte on UTF-8 text.
 */
#include "mail-ai/text/thread_text.hpp"

#include "libs/common/utf8.hpp"

namespace vyr::ai {
namespace {

// Only the text side is folded to lower case, so the prefix must be given in lower case; non-ASCII
// bytes compare unchanged.
bool starts_with_ascii_folded(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string thread_subject(std::string_view subject) {
  std::string_view s = subject;
  // Repeats until a pass changes nothing: " Re: FWD: hi" loses "Re:", then "FWD:", then the
  // leading space, giving "hi".
  for (;;) {
    const std::string_view before = s;
    s = utf8::trim(s);
    if (starts_with_ascii_folded(s, "fwd:")) {
      s.remove_prefix(4);
    } else if (starts_with_ascii_folded(s, "re:") || starts_with_ascii_folded(s, "fw:")) {
      s.remove_prefix(3);
    } else if (s.starts_with("回复：") || s.starts_with("转发：")) {
      // Both Chinese markers have the same UTF-8 byte length, so one size serves either.
      s.remove_prefix(std::string_view("回复：").size());
    }
    if (s == before) return std::string(s);
  }
}

std::string strip_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t depth = 0;
  // "<" and ">" are ASCII, so bytes are copied as they come without splitting a character.
  for (char c : html) {
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vyr::ai
