// The search box's small query language: free words and field operators ("from:", "to:",
// "subject:", "file:", "has:<kind>"), parsed into the store's filter search; and the split of a
// search-box text into its keyword words and its attachment words.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/storage/filter_search.hpp"

namespace vyr::ai {

struct SearchQuery {
  std::vector<std::string> text;
  std::vector<std::string> from;
  std::vector<std::string> to;
  std::vector<std::string> subject;
  std::vector<store::AttachmentKind> kinds;  // repeats kept
  std::vector<std::string> files;
  bool has_attachment = false;
  bool operator==(const SearchQuery&) const = default;
};

// Tokens end at a blank or a white-space control character (tab, line feed, vertical tab, form
// feed, carriage return, next line) outside double quotes; a quote stays in its token and toggles
// quoting. Other control characters stay in their tokens (the attachment search drops them before
// it parses). Operator values are taken lowercased; free words keep their case.
SearchQuery parse_search_query(std::string_view text);

// How the store applies a query: "to:" values are looked for in the subject and the preview.
store::MessageSearchFilter to_filter(const SearchQuery& query);

// The words of a search-box text (split at white space) that go to the attachment search ("has:..."
// and "file:..." words) and the rest, each part joined with single blanks in the original order.
struct UnifiedParts {
  std::string keywords;
  std::string attachments;
};
UnifiedParts split_unified_query(std::string_view text);

}  // namespace vyr::ai
