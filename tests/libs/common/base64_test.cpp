#include "libs/common/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vyr {
namespace {

TEST(Base64, EncodesTheRfcVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [raw, text] : vectors) {
    EXPECT_EQ(base64_encode(raw), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, raw);
  }
}

TEST(Base64, UsesEachAlphabetForTheHighValues) {
  std::string bytes = "\xfb\xff\xbf";
  EXPECT_EQ(base64_encode(bytes), "+/+/");
  EXPECT_EQ(base64url_encode(bytes), "-_-_");
  EXPECT_EQ(base64url_encode("\xff"), "_w");
  EXPECT_EQ(*base64url_decode("-_-_"), bytes);
}

TEST(Base64, StrictDecoderRefuses) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zh==",      // stray bits set (only "Zg==" encodes "f")
      "Zm9=",      // stray bits set
      "Zm 9v",     // white space
      "Zm9v\n",    // line feed
      "Zm=v",      // padding inside
      "Z===",      // too much padding
      "====",      //
      "Zm9-",      // url alphabet
      "Zm9v====",  // extra block of padding
  };
  for (const char* text : bad) EXPECT_FALSE(base64_decode(text).has_value()) << text;
}

TEST(Base64Url, StrictDecoderRefuses) {
  const char* bad[] = {"Zg==", "Z", "Zh", "Zm9", "Zm+v", "Zm/v", "Zm9v Zg"};
  for (const char* text : bad) EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  // "Zm9" has stray bits; "Zm8" is the only encoding of "fo".
  EXPECT_EQ(*base64url_decode("Zm8"), "fo");
  EXPECT_EQ(*base64url_decode(""), "");
}

TEST(Base64, RoundTripsRandomBytesInBothForms) {
  std::mt19937 rng(11);
  for (int len = 0; len < 200; ++len) {
    std::string raw;
    for (int i = 0; i < len; ++i) raw.push_back(static_cast<char>(rng() & 0xFF));
    std::string a = base64_encode(raw);
    std::string b = base64url_encode(raw);
    EXPECT_EQ(a.size() % 4, 0u);
    EXPECT_EQ(b.find('='), std::string::npos);
    EXPECT_EQ(*base64_decode(a), raw);
    EXPECT_EQ(*base64url_decode(b), raw);
  }
}

TEST(Base64, ErrorNamesTheOffset) {
  auto r = base64_decode("Zm9v*m9v");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().offset, 4u);
}

}  // namespace
}  // namespace vyr
