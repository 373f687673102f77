/*
 * Tests parse_rpc_message, which turns one frame body into a request, a notification or a
 * response, or returns an error string on failure. Further tests cover serialize's fixed member
 * order and json::strict_equal, which tells integers and floats apart. The main case table is
 * labelled by body and parse outcome, and failure rows also check that the error text contains a
 * given fragment.
 */
#include <gtest/gtest.h>

#include "core/protocol/envelope.hpp"

namespace vyr::core {
namespace {

enum class Kind { Request, Notification, Response, Failure };

// The mapping relies on the order of RpcMessage's alternatives: index 0 is Request, 1 is
// Notification, and anything else is a Response.
Kind kind_of(const std::expected<RpcMessage, std::string>& m) {
  if (!m) return Kind::Failure;
  switch (m->index()) {
    case 0: return Kind::Request;
    case 1: return Kind::Notification;
    default: return Kind::Response;
  }
}

struct Case {
  const char* body;
  Kind kind;
  // Null means only the kind is checked for that row.
  const char* failure_contains = nullptr;
};

TEST(CoreEnvelope, ClassifiesBodies) {
  // An id that is null, empty or blank turns a request into a notification. Ids must be integers
  // that fit in a signed 64-bit value, so 2^63 fails while -2^63 parses; floats and booleans fail.
  // A body with an id but no method is a response only if it carries an error; here a null result
  // fails for lack of a method. A method with a result is still a request, and a result together
  // with an error is a response.
  const Case cases[] = {
      {R"({"id":1,"method":"initialize","params":{}})", Kind::Request},
      {R"({"method":"initialize","params":{}})", Kind::Notification},
      {R"({"id":null,"method":"initialize"})", Kind::Notification},
      {R"({"id":"","method":"initialize"})", Kind::Notification},
      {R"({"id":"  ","method":"initialize"})", Kind::Notification},
      {"{\"id\":\"\xE3\x80\x80\",\"method\":\"x\"}", Kind::Notification},  // ideographic space only
      {R"({"id":"7","result":{"ok":true}})", Kind::Response},
      {R"({"id":7,"error":{"code":-32602,"message":"invalid params"}})", Kind::Response},
      {R"({"id":1,"result":null})", Kind::Failure, "missing field `method`"},
      {R"({})", Kind::Failure, "missing field `id`"},
      {R"({"method":"x","id":1.5})", Kind::Failure, "data did not match any variant of untagged enum RequestId"},
      {R"({"method":"x","id":9223372036854775808})", Kind::Failure, "data did not match any variant of untagged enum RequestId"},
      {R"({"method":"x","id":-9223372036854775808})", Kind::Request},
      {R"({"method":"x","id":true})", Kind::Failure, "untagged enum RequestId"},
      {R"({"id":1,"method":"x","result":5})", Kind::Request},
      {R"({"id":1,"result":1,"error":{"code":1,"message":"m"}})", Kind::Response},
      {R"({"id":1,"error":{"code":1}})", Kind::Failure, "missing field `message`"},
      {R"({"id":1,"error":{"code":1.5,"message":"m"}})", Kind::Failure, "invalid type"},
      {R"({"id":1,"error":{"code":9223372036854775808,"message":"m"}})", Kind::Failure, "invalid type"},
      {R"({"id":1,"error":"text"})", Kind::Failure, "invalid type"},
      {R"({"id":1,"error":{"code":1,"code":2,"message":"m"}})", Kind::Failure, "duplicate field `code`"},
      {R"({"id":1,"method":"a","method":"b"})", Kind::Failure, "duplicate field `method`"},
      {R"({"id":1,"method":"a","params":1,"params":2})", Kind::Failure, "duplicate field `params`"},
      {R"({"id":1,"method":"a","params":{"k":1,"k":2}})", Kind::Request},  // inside params: last wins
      {R"({"id":1,"method":"a","jsonrpc":"2.0","jsonrpc":"2.0"})", Kind::Request},  // unnamed keys skipped
      {R"({"id":1,"method":"a"} {"id":2})", Kind::Failure, "trailing characters"},
      {R"({"id":1,"method":"a"}x)", Kind::Failure, "trailing characters"},
      {"{\"id\":1,\"method\":\"a\"} \r\n\t", Kind::Request},
      {"", Kind::Failure, "EOF"},
      {R"({"id":1,"meth)", Kind::Failure, "EOF"},
      {R"({"id":1,"method":5})", Kind::Failure, "invalid type"},
      {R"({"id":1,"method":"a","trace":5})", Kind::Failure, "invalid type"},
      {R"([1,"initialize",{}])", Kind::Request},  // positional
      {R"([1,"initialize",{},"t",5])", Kind::Failure, "invalid length"},
      {"\"\xFF\"", Kind::Failure, "invalid unicode"},
      {"+", Kind::Failure, "expected value"},
  };
  // Duplicate top-level fields fail, while duplicates inside params keep the last value and
  // repeated unknown keys are skipped. Trailing whitespace is allowed but other trailing text
  // fails. The positional array form is a request with three elements but fails with five.
  for (const auto& c : cases) {
    auto m = parse_rpc_message(c.body);
    EXPECT_EQ(kind_of(m), c.kind) << c.body << " -> " << (m ? "ok" : m.error());
    // The fragment is only checked when parsing actually failed; a wrong kind is already reported
    // above.
    if (c.failure_contains != nullptr && !m) {
      EXPECT_NE(m.error().find(c.failure_contains), std::string::npos) << c.body << " -> " << m.error();
    }
  }
}

TEST(CoreEnvelope, FailuresNamePosition) {
  auto m = parse_rpc_message("{\"id\":1,\n\"method\":\"a\",\n\"method\":\"b\"}");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find(" at line 3 column "), std::string::npos) << m.error();
}

TEST(CoreEnvelope, RequestFieldsAndNullsAsAbsent) {
  // A JSON null for params or trace reads as absent, not as a null value.
  auto m = parse_rpc_message(R"({"id":"abc","method":"m","params":null,"trace":null})");
  ASSERT_TRUE(m);
  const auto& r = std::get<Request>(*m);
  EXPECT_EQ(r.id, RequestId{std::string("abc")});
  EXPECT_FALSE(r.params);
  EXPECT_FALSE(r.trace);

  auto p = parse_rpc_message(R"({"id":3,"method":"m","params":{"b":1,"a":[1,2]},"trace":"t"})");
  ASSERT_TRUE(p);
  const auto& q = std::get<Request>(*p);
  // Params are written back with their keys sorted, so "a" comes before "b" whatever the input
  // order.
  EXPECT_EQ(json::write_compact(*q.params), R"({"a":[1,2],"b":1})");
  EXPECT_EQ(q.trace, "t");
}

TEST(CoreEnvelope, DeepNestingIsRefusedNotCrashed) {
  // 100000 levels must end in a "recursion limit exceeded" error instead of exhausting the stack.
  std::string deep = R"({"id":1,"method":"m","params":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto m = parse_rpc_message(deep);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().find("recursion limit exceeded"), std::string::npos);
}

// Members are written in the order id, then result or error, then trace, with no whitespace; the
// 29-byte size check confirms this. Absent fields are left out, and params keys are sorted.
TEST(CoreEnvelope, WritesFixedMemberOrders) {
  Response r{RequestId{std::int64_t{7}}, json::Value{{"ok", true}}, std::nullopt, std::nullopt};
  EXPECT_EQ(serialize(r), R"({"id":7,"result":{"ok":true}})");
  EXPECT_EQ(serialize(r).size(), 29u);

  Response e{RequestId{std::string("x")}, std::nullopt, RpcError{-32602, "invalid params", std::nullopt}, "t"};
  EXPECT_EQ(serialize(e), R"({"id":"x","error":{"code":-32602,"message":"invalid params"},"trace":"t"})");

  Request q{RequestId{std::int64_t{-5}}, "product/tool@dispatch", json::Value{{"z", 1}, {"a", "\xE4\xB8\xAD\"\n"}}, std::nullopt};
  // Non-ASCII bytes are written raw, while the quote and the newline are escaped.
  EXPECT_EQ(serialize(q), "{\"id\":-5,\"method\":\"product/tool@dispatch\",\"params\":{\"a\":\"\xE4\xB8\xAD\\\"\\n\",\"z\":1}}");

  Notification n{"note", std::nullopt, std::nullopt};
  EXPECT_EQ(serialize(n), R"({"method":"note"})");
}

// Key order in objects is ignored but array order counts. Integer 1 differs from float 1.0, and an
// extra null member makes objects unequal. The maximum unsigned 64-bit value equals itself but not
// -1.
TEST(CoreEnvelope, StrictEqualityDistinguishesNumberKinds) {
  using json::Value;
  auto eq = [](const char* a, const char* b) {
    return json::strict_equal(json::read_document(a)->value, json::read_document(b)->value);
  };
  EXPECT_TRUE(eq(R"({"a":1,"b":"x"})", R"({"b":"x","a":1})"));
  EXPECT_FALSE(eq(R"({"epoch":1})", R"({"epoch":1.0})"));
  EXPECT_TRUE(eq(R"({"epoch":1.5})", R"({"epoch":1.5})"));
  EXPECT_FALSE(eq(R"({"epoch":1})", R"({"epoch":1,"x":null})"));
  EXPECT_FALSE(eq(R"([1,2])", R"([2,1])"));
  EXPECT_TRUE(eq(R"(18446744073709551615)", R"(18446744073709551615)"));
  EXPECT_FALSE(eq(R"(-1)", R"(18446744073709551615)"));
}

}  // namespace
}  // namespace vyr::core
