/*
 * Writes text and attribute values in HTML5 serialized form with one scanner chosen at compile
 * time: it copies each unchanged run of bytes in one append and writes a character reference for
 * each special character, with angle brackets escaped in text mode and the quotation mark in
 * attribute mode.
 */
#include "libs/mail-core/html/html_serialize.hpp"

namespace vyr::html {
namespace {

template <bool kAttribute>
void append_escaped(std::string& out, std::string_view s) {
  // Start of the bytes not yet copied; "a&b" copies "a", then "&amp;", then "b".
  std::size_t run = 0;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char* rep = nullptr;
    std::size_t skip = 1;
    switch (s[i]) {
      case '&':
        rep = "&amp;";
        break;
      case '<':
        if (!kAttribute) rep = "&lt;";
        break;
      case '>':
        if (!kAttribute) rep = "&gt;";
        break;
      case '"':
        if (kAttribute) rep = "&quot;";
        break;
      case '\xC2':
        if (i + 1 < n && s[i + 1] == '\xA0') {
          rep = "&nbsp;";
          skip = 2;
        }
        break;
      default:
        break;
    }
    if (rep) {
      out.append(s.data() + run, i - run);
      out.append(rep);
      i += skip - 1;
      run = i + 1;
    }
  }
  out.append(s.data() + run, n - run);
}

}  // namespace

void append_escaped_text(std::string& out, std::string_view text) { append_escaped<false>(out, text); }
void append_escaped_attribute(std::string& out, std::string_view value) {
  append_escaped<true>(out, value);
}

}  // namespace vyr::html
