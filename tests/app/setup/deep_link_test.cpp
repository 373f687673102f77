#include "app/setup/deep_link.hpp"

#include <gtest/gtest.h>

TEST(DeepLink, OnlyAnArrayOfAbsoluteUrlsCounts) {
  struct Case { const char* payload; bool want; };
  const Case cases[] = {
      {R"(["vyrmail://open?id=1"])", true},
      {R"(["vyrmail://a","https://example.com/x"])", true},
      {"[]", true},
      {R"("vyrmail://a")", false},
      {R"({"url":"vyrmail://a"})", false},
      {"[1]", false},
      {R"(["no scheme here"])", false},
      {R"([":missing"])", false},
      {R"(["1abc:x"])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vyr::is_deep_link_payload(c.payload), c.want) << c.payload;
}
