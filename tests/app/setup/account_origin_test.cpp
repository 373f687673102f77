#include "app/setup/account_origin.hpp"

#include <gtest/gtest.h>

using vyr::settle_account_origin;

TEST(AccountOrigin, OnlyTheBuiltInOriginIsAccepted) {
  const std::string prod = "https://api.example.com";
  const std::string required = "Account API origin is required";
  const std::string https = "Account API must be an HTTPS origin (HTTP is allowed on loopback only)";
  const std::string approved = "Production build requires the approved production API";
  struct Case {
    std::optional<std::string> env;
    std::string want_ok;
    std::string want_error;
  };
  const Case cases[] = {
      {std::nullopt, prod, ""},
      {prod, prod, ""},
      {prod + "/", prod, ""},
      {"HTTPS://API.example.com/", prod, ""},          // the URL's own serialisation is compared
      {"https://api.example.com:443", prod, ""},       // default port dropped
      {std::string("\xff\xfe"), prod, ""},             // not UTF-8: the built-in origin is used
      {std::string("\xc0\xaf"), prod, ""},             // overlong form is not UTF-8 either
      {std::string("\xed\xa0\x80"), prod, ""},         // nor an encoded surrogate
      {"", "", required},
      {"not a url", "", required},
      {"https://", "", required},
      {"http://api.example.com", "", https},
      {"ftp://api.example.com", "", https},
      {prod + "/v1", "", https},
      {prod + "/?x=1", "", https},
      {prod + "/#f", "", https},
      {"https://user:pw@api.example.com", "", https},
      {"http://localhost:8080", "", approved},
      {"http://127.0.0.1/", "", approved},
      {"http://[::1]:9000", "", approved},
      {"https://other.example.com", "", approved},
      {"https://api.example.com:8443", "", approved},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> env;
    if (c.env) env = *c.env;
    auto r = settle_account_origin(env, prod);
    const std::string label = c.env ? *c.env : "(unset)";
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << label << ": " << r.error();
      EXPECT_EQ(*r, c.want_ok) << label;
    } else {
      ASSERT_FALSE(r.has_value()) << label << " accepted as " << *r;
      EXPECT_EQ(r.error(), c.want_error) << label;
    }
  }
}
