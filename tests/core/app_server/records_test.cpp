/*
 * Tests the readers that turn request params into records (ProductScope, session references and
 * session/open params), plus the canonical HTTP origin check. The scope and session/open readers
 * accept either a keyed object or a positional array and reject unknown keys. The case tables pin
 * which values and shapes each reader accepts. The origin table shows what
 * is_canonical_http_origin treats as a bare, canonical http(s) origin.
 */
#include <gtest/gtest.h>

#include "core/app_server/records.hpp"
#include "core/tools/url_origin.hpp"

namespace vyr::core {
namespace {

Value parse(const char* text) { return json::read_document(text)->value; }

const char* kScope = R"({"product":"mail","environment":"e","principal":"p","resource":"r","epoch":7})";

TEST(CoreRecords, ScopeEpochForms) {
  struct Case {
    const char* epoch;
    bool ok;
  } cases[] = {{"7", true}, {"18446744073709551615", true}, {"0", true},
               {"7.0", false}, {"-1", false}, {"\"7\"", false}, {"18446744073709551616", false}, {"null", false}};
  for (const auto& c : cases) {
    std::string text = std::string(R"({"product":"mail","environment":"e","principal":"p","resource":"r","epoch":)") + c.epoch + "}";
    EXPECT_EQ(read_product_scope(parse(text.c_str())).has_value(), c.ok) << c.epoch;
  }
  // The positional form needs exactly five elements, with epoch last; four or six elements fail.
  auto positional = read_product_scope(parse(R"(["mail","e","p","r",3])"));
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->epoch, 3u);
  EXPECT_FALSE(read_product_scope(parse(R"(["mail","e","p","r"])")));
  EXPECT_FALSE(read_product_scope(parse(R"(["mail","e","p","r",3,4])")));
}

TEST(CoreRecords, ReferenceReasons) {
  std::string extra = std::string(R"({"session_id":"s","scope":)") + kScope + R"(,"extra":1})";
  std::string blank = std::string(R"({"session_id":" \t","scope":)") + kScope + "}";
  std::string good = std::string(R"({"session_id":"s","scope":)") + kScope + "}";
  // Each failure has a fixed reason: absent params; an extra key or a non-object; a session id
  // made only of whitespace.
  EXPECT_EQ(read_reference(std::nullopt).error(), "session reference params are required");
  EXPECT_EQ(read_reference(parse(extra.c_str())).error(), "malformed session reference params");
  EXPECT_EQ(read_reference(parse(blank.c_str())).error(), "session id must not be empty");
  EXPECT_EQ(read_reference(parse("[]")).error(), "malformed session reference params");
  ASSERT_TRUE(read_reference(parse(good.c_str())));
}

TEST(CoreRecords, SessionOpenParams) {
  // The base text ends with the authorization key, so each tail supplies its value and,
  // optionally, more keys.
  std::string base = std::string(R"({"scope":)") + kScope +
                     R"(,"origin":"https://a.test","provider":{"protocol":"openai_responses","model":"m","response_mode":"sse"},"authorization":)";
  // authorization is "managed", "byok" or {"managed":null}, and is case-sensitive. tools and
  // limits may be omitted but not set to null. A limit may be null, but a negative value,
  // 4294967296 or an unknown limit key fails. A tool needs parameters_schema present, even as
  // null, and an unknown top-level key fails.
  struct Case {
    std::string tail;
    bool ok;
  } cases[] = {
      {R"("managed"})", true},
      {R"({"managed":null}})", true},
      {R"("Managed"})", false},
      {R"({"managed":1}})", false},
      {R"("byok","tools":null})", false},
      {R"("byok","limits":null})", false},
      {R"("byok","limits":{"max_auth_refreshes":4294967296}})", false},
      {R"("byok","limits":{"max_auth_refreshes":null,"host_timeout_ms":null}})", true},
      {R"("byok","limits":{"max_tool_rounds":-1}})", false},
      {R"("byok","limits":{"unknown":1}})", false},
      {R"("byok","tools":[{"name":"a","description":"d"}]})", false},
      {R"("byok","tools":[{"name":"a","description":"d","parameters_schema":null}]})", true},
      {R"("byok","surplus":1})", false},
  };
  for (const auto& c : cases) {
    std::string text = base + c.tail;
    EXPECT_EQ(read_session_open_params(parse(text.c_str())).has_value(), c.ok) << c.tail;
  }
  // The positional form takes scope, origin, provider and authorization in that order; the omitted
  // tools and limits come back empty and unset.
  std::string array = std::string("[") + kScope + R"(,"https://a.test",{"protocol":"anthropic_messages","model":"m","response_mode":"json"},"byok"])";
  auto p = read_session_open_params(parse(array.c_str()));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->tools.empty());
  EXPECT_FALSE(p->limits.max_tool_rounds);
  EXPECT_EQ(p->provider.protocol, WireProtocol::AnthropicMessages);
}

TEST(CoreRecords, DuplicateKeysInParamsKeepTheLastValue) {
  // The envelope keeps the last of repeated keys inside params; the record sees only that one.
  auto v = parse(R"({"product":"todo","product":"mail","environment":"e","principal":"p","resource":"r","epoch":1})");
  auto s = read_product_scope(v);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->product, "mail");
}

// Only the usual written form of an origin passes: lowercase scheme and host, no default port, and
// no port with a leading zero or above 65535. Userinfo, path, query, fragment (trailing slashes
// aside) and surrounding spaces all fail. So do short or non-decimal IPv4 forms, a last label of
// all digits, percent escapes and raw non-ASCII hosts, while an xn-- label passes. IPv6 passes
// only in compressed lowercase form.
TEST(CoreUrlOrigin, CanonicalFormsOnly) {
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {
      {"https://api.example.com", true},
      {"https://api.example.com/", true},
      {"https://api.example.com///", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:9000", true},
      {"https://xn--bcher-kva.example", true},
      {"https://api.example.com:443", false},
      {"http://api.example.com:80", false},
      {"https://api.example.com:8443", true},
      {"https://API.example.com", false},
      {"HTTPS://api.example.com", false},
      {"https://api.example.com/v1", false},
      {"https://user@api.example.com", false},
      {"https://user:pw@api.example.com", false},
      {"https://api.example.com?x=1", false},
      {"https://api.example.com#f", false},
      {" https://api.example.com", false},
      {"https://api.example.com ", false},
      {"https://", false},
      {"https://api.example.com:", false},
      {"https://api.example.com:08080", false},
      {"https://api.example.com:65536", false},
      {"http://127.1", false},
      {"http://0x7f.0.0.1", false},
      {"http://010.0.0.1", false},
      {"http://example.123", false},
      {"http://[0:0:0:0:0:0:0:1]", false},
      {"http://[::FFFF:1.2.3.4]", false},
      {"http://[::ffff:102:304]", true},
      {"https://b\xC3\xBC" "cher.example", false},
      {"https://a%2eb.example", false},
      {"ftp://a.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_canonical_http_origin(c.origin), c.ok) << c.origin;
}

}  // namespace
}  // namespace vyr::core
