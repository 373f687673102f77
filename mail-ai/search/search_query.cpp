#include "mail-ai/search/search_query.hpp"

#include "libs/common/utf8.hpp"

namespace vyr::ai {
namespace {

// The byte length of the separator at `i`: the blank or a white-space control character (tab,
// line feed, vertical tab, form feed, carriage return, next line U+0085); 0 for anything else.
// The ASCII ones are single bytes that never occur inside a UTF-8 sequence, and U+0085 is
// recognised by its whole sequence, so the text can be walked byte by byte.
std::size_t separator_at(std::string_view text, std::size_t i) {
  const char c = text[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (text.substr(i, 2) == "\xc2\x85") return 2;
  return 0;
}

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = quoted ? 0 : separator_at(text, i); n > 0) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      i += n;
      continue;
    }
    const char c = text[i++];
    if (c == '"') quoted = !quoted;
    cur += c;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The operator value: white space, then double quotes, trimmed at both ends.
std::string value_of(std::string_view lowered, std::size_t prefix) {
  return std::string(trim_quotes(utf8::trim(lowered.substr(prefix))));
}

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

SearchQuery parse_search_query(std::string_view text) {
  SearchQuery q;
  for (const std::string& token : tokens(text)) {
    std::string lowered = utf8::to_lower(token);
    std::string_view l = lowered;
    auto field = [&](std::vector<std::string>& list, std::size_t prefix) {
      std::string v = value_of(l, prefix);
      if (!v.empty()) list.push_back(std::move(v));
    };
    if (l.size() >= 5 && starts(l, "from:")) field(q.from, 5);
    else if (l.size() >= 3 && starts(l, "to:")) field(q.to, 3);
    else if (l.size() >= 8 && starts(l, "subject:")) field(q.subject, 8);
    else if (l.size() >= 5 && starts(l, "file:")) field(q.files, 5);
    else {
      using K = store::AttachmentKind;
      std::string_view word = starts(l, "has:") ? l.substr(4) : std::string_view();  // "" names no kind
      if (word == "pdf") q.kinds.push_back(K::Pdf);
      else if (word == "img" || word == "image") q.kinds.push_back(K::Image);
      else if (word == "doc" || word == "word") q.kinds.push_back(K::Document);
      else if (word == "xls" || word == "excel") q.kinds.push_back(K::Spreadsheet);
      else if (word == "zip" || word == "archive") q.kinds.push_back(K::Archive);
      else if (word == "attachment") q.has_attachment = true;
      else q.text.emplace_back(trim_quotes(token));
    }
  }
  return q;
}

store::MessageSearchFilter to_filter(const SearchQuery& query) {
  store::MessageSearchFilter f;
  f.text_terms = query.text;
  f.from_terms = query.from;
  f.subject_preview_terms = query.to;
  f.subject_terms = query.subject;
  f.attachment_kinds = query.kinds;
  f.filename_terms = query.files;
  f.has_attachment = query.has_attachment;
  return f;
}

UnifiedParts split_unified_query(std::string_view text) {
  UnifiedParts parts;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    std::size_t p = i;
    char32_t c = utf8::next_or_replacement(text, p);
    if (utf8::is_white_space(c)) {
      i = p;
      continue;
    }
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t q = end;
      if (utf8::is_white_space(utf8::next_or_replacement(text, q))) break;
      end = q;
    }
    i = end;
    std::string_view word = text.substr(start, end - start);
    std::string lowered = utf8::to_lower(word);
    bool attachment = starts(lowered, "has:") || starts(lowered, "file:");
    std::string& part = attachment ? parts.attachments : parts.keywords;
    if (!part.empty()) part += ' ';
    part += word;
  }
  return parts;
}

}  // namespace vyr::ai
