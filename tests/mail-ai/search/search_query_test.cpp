#include "mail-ai/search/search_query.hpp"

#include <gtest/gtest.h>

namespace vyr::ai {
namespace {

using K = store::AttachmentKind;

TEST(ParseSearchQuery, OperatorsFreeWordsAndQuotes) {
  struct Case {
    std::string in;
    SearchQuery out;
  } cases[] = {
      {"invoice From:Alice@X.org", {{"invoice"}, {"alice@x.org"}, {}, {}, {}, {}, false}},
      {"to:Bob subject:\"Q3 Plan\"", {{}, {}, {"bob"}, {"q3 plan"}, {}, {}, false}},
      {"has:pdf has:IMG has:pdf has:attachment", {{}, {}, {}, {}, {K::Pdf, K::Image, K::Pdf}, {}, true}},
      {"has:word has:excel has:zip has:doc has:xls has:archive has:image",
       {{}, {}, {}, {}, {K::Document, K::Spreadsheet, K::Archive, K::Document, K::Spreadsheet, K::Archive, K::Image},
        {}, false}},
      {"file:Report.PDF", {{}, {}, {}, {}, {}, {"report.pdf"}, false}},
      // Empty operator values add nothing; "has:" alone and unknown kinds are free words.
      {"from: to: subject: file: has: has:movie", {{"has:", "has:movie"}, {}, {}, {}, {}, {}, false}},
      // A quoted token is never an operator; its quotes are trimmed.
      {"\"has:pdf\" \"from:x\"", {{"has:pdf", "from:x"}, {}, {}, {}, {}, {}, false}},
      // Quotes keep blanks inside one token; an unclosed quote runs to the end.
      {"\"two words\" \"open end", {{"two words", "open end"}, {}, {}, {}, {}, {}, false}},
      {"\"\"", {{""}, {}, {}, {}, {}, {}, false}},
      {"from:\"Ann Lee\"", {{}, {"ann lee"}, {}, {}, {}, {}, false}},
      {"  \t\n ", {}},
      // Every white-space control character ends a token outside quotes, as a blank does.
      {"a\rb\x0b" "c\x0c" "d\xc2\x85" "e \"f\rg\"", {{"a", "b", "c", "d", "e", "f\rg"}, {}, {}, {}, {}, {}, false}},
      // Free words keep their case; a NUL or other control character stays in its token.
      {"Ünïcode a\x01z", {{"Ünïcode", "a\x01z"}, {}, {}, {}, {}, {}, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_search_query(c.in), c.out) << c.in;
}

TEST(ParseSearchQuery, ToValuesSearchSubjectAndPreview) {
  auto f = to_filter(parse_search_query("to:bob from:ann subject:x file:a has:pdf word"));
  EXPECT_EQ(f.subject_preview_terms, std::vector<std::string>{"bob"});
  EXPECT_EQ(f.from_terms, std::vector<std::string>{"ann"});
  EXPECT_EQ(f.subject_terms, std::vector<std::string>{"x"});
  EXPECT_EQ(f.filename_terms, std::vector<std::string>{"a"});
  EXPECT_EQ(f.text_terms, std::vector<std::string>{"word"});
  EXPECT_EQ(f.attachment_kinds, std::vector<K>{K::Pdf});
}

TEST(SplitUnifiedQuery, HasAndFileWordsGoToTheAttachmentPart) {
  struct Case {
    std::string in, keywords, attachments;
  } cases[] = {
      {"budget has:pdf  Q3\u3000FILE:plan from:ann", "budget Q3 from:ann", "has:pdf FILE:plan"},
      {"has:", "", "has:"},
      {"file:", "", "file:"},
      {"fil has hasx", "fil has hasx", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto p = split_unified_query(c.in);
    EXPECT_EQ(p.keywords, c.keywords) << c.in;
    EXPECT_EQ(p.attachments, c.attachments) << c.in;
  }
}

}  // namespace
}  // namespace vyr::ai
