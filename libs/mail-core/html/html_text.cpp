/*
 * Turns HTML into one line of plain text in three passes: strip_tags drops bracketed markup,
 * decode_references runs only when an ampersand survives, and the shared white-space collapse
 * finishes. Each pass builds a new string from the previous one.
 */
#include "libs/mail-core/html/html_text.hpp"

#include <cstdint>
#include <cstring>

#include "libs/mail-core/text/unicode_text.hpp"

namespace vyr::html {
namespace {

// Pass 1: everything between "<" and the matching ">" (nested brackets counted) goes.
std::string strip_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t depth = 0;
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '<' && c != '>') continue;
    // Text is kept only outside brackets; "a<b<c>d>e" gives "ae", and a stray ">" at depth zero is
    // dropped while the text before it stays.
    if (depth == 0) out.append(s.data() + run, i - run);
    if (c == '<') {
      ++depth;
    } else if (depth > 0) {
      --depth;
    }
    run = i + 1;
  }
  // An unclosed "<" leaves depth above zero, so everything after it is lost.
  if (depth == 0) out.append(s.data() + run, s.size() - run);
  return out;
}

// Decodes a numeric reference body ("x41", "65", "+65") into a scalar value.
bool decode_number(std::string_view name, char32_t& out) {
  bool hex = false;
  std::size_t i = 0;
  if (i < name.size() && (name[i] == 'x' || name[i] == 'X')) {
    hex = true;
    ++i;
  }
  if (i < name.size() && name[i] == '+') ++i;
  if (i >= name.size()) return false;
  std::uint64_t v = 0;
  for (; i < name.size(); ++i) {
    char c = name[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v * (hex ? 16 : 10) + d;
    // Stopping once the value passes 32 bits keeps a long digit string from overflowing the 64-bit
    // accumulator.
    if (v > 0xFFFFFFFFull) return false;
  }
  // Values beyond U+10FFFF and surrogates have no UTF-8 form, so "#55296" fails and keeps its
  // ampersand.
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  out = static_cast<char32_t>(v);
  return true;
}

bool decode_reference(std::string_view name, std::string& out) {
  if (name == "lt") {
    out += '<';
  } else if (name == "gt") {
    out += '>';
  } else if (name == "amp") {
    out += '&';
  } else if (name == "#39" || name == "apos") {
    out += '\'';
  } else if (name == "nbsp") {
    out += "\xC2\xA0";
  } else if (name == "quot") {
    out += '"';
  } else if (!name.empty() && name[0] == '#') {
    char32_t c;
    if (!decode_number(name.substr(1), c)) return false;
    mailtext::append_utf8(out, c);
  } else {
    return false;
  }
  return true;
}

// Pass 2: references of the table are decoded once; anything else keeps its "&".
std::string decode_references(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    // The window of 12 bytes starting at "&", cut back to a character boundary.
    std::size_t end = std::min(amp + 12, s.size());
    while (end > amp + 1 && end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    std::string_view window = s.substr(amp, end - amp);
    // The semicolon must fall inside the window, so only names of up to 10 bytes are decoded;
    // "&nbsp;" fits easily.
    std::size_t semi = window.find(';');
    if (semi != std::string_view::npos && semi >= 1 && decode_reference(window.substr(1, semi - 1), out)) {
      // Scanning resumes after the semicolon, so "&amp;lt;" becomes "&lt;" and is not decoded a
      // second time.
      i = amp + semi + 1;
    } else {
      // A failed reference keeps only its "&" and the scan restarts on the next byte, so the name
      // is copied as plain text.
      out += '&';
      i = amp + 1;
    }
  }
  return out;
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string text = strip_tags(html);
  if (text.find('&') != std::string::npos) text = decode_references(text);
  return mailtext::collapse_white_space(text);
}

}  // namespace vyr::html
