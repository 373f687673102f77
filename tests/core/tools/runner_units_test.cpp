#include <gtest/gtest.h>

#include "core/model/model_history.hpp"
#include "core/tools/call_runner.hpp"

using namespace vyr::core;
using namespace vyr::core::model;

TEST(ModelHistoryTurns, StoredTurnIsByteExact) {
  auto out = ModelHistory::append_model_output({TextItem{"Checking"}, ToolCallItem{"c1", "lookup", "{}"}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].content,
            R"({"content":"Checking","tool_calls":[{"function":{"arguments":"{}","name":"lookup"},"id":"c1","type":"function"}]})");
  struct Case {
    const char* args;
    const char* stored;
  } cases[] = {{"{\"a\":1}  ", "{\"a\":1}  "}, {"[1]", "{}"}, {"3", "{}"}, {"", "{}"}, {"{} x", "{}"}};
  for (const auto& c : cases) {
    auto m = ModelHistory::append_model_output({TextItem{"  "}, ToolCallItem{"i", "n", c.args}});
    ASSERT_EQ(m.size(), 1u);
    auto turn = parse_stored_tool_turn(m[0].content);
    ASSERT_TRUE(turn);
    EXPECT_EQ(turn->tool_calls[0]["function"]["arguments"], c.stored) << c.args;
    EXPECT_NE(m[0].content.find("\"content\":\"\""), std::string::npos);
  }
  auto two = ModelHistory::append_model_output(
      {TextItem{"a"}, ToolCallItem{"x", "f", "{}"}, TextItem{"b"}, ToolCallItem{"y", "g", "{}"}});
  ASSERT_EQ(two.size(), 2u);
  auto plain = ModelHistory::append_model_output({TextItem{"  hi "}});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].content, "hi");
  EXPECT_TRUE(ModelHistory::append_model_output({TextItem{" \n"}}).empty());
}

TEST(ToolMessage, CutAtOneHundredThousandBytes) {
  // A string result whose compact text (with its two quotes) is exactly 100000 bytes stays whole.
  std::string exact(100000 - 2, 'a');
  auto whole = tool_message_content("c", "t", tool_outcome::Succeeded{Json(exact)});
  EXPECT_EQ(whole, R"({"output":")" + exact + R"(","request_id":"c","status":"ok","tool":"t","truncated":false})");
  // An object result of 100001 bytes is cut to 100000 bytes that no longer parse: kept as text.
  Json obj{{"k", std::string(100001 - 8, 'b')}};
  ASSERT_EQ(obj.dump().size(), 100001u);
  auto cut = tool_message_content("c", "t", tool_outcome::Succeeded{obj});
  Json parsed = Json::parse(cut);
  EXPECT_EQ(parsed["truncated"], true);
  EXPECT_EQ(parsed["output"], obj.dump().substr(0, 100000));
  // Failed with an empty reason has no "error"; denied has the fixed text.
  EXPECT_EQ(tool_message_content("c", "t", tool_outcome::Failed{""}),
            R"({"output":null,"request_id":"c","status":"error","tool":"t","truncated":false})");
  EXPECT_EQ(tool_message_content("c", "t", tool_outcome::Denied{}),
            R"({"error":"denied: outside session scope","output":null,"request_id":"c","status":"error","tool":"t","truncated":false})");
  // A cut inside a multi-byte character backs off to the character boundary and stays valid.
  std::string wide = std::string(100000 - 2, 'a') + "\xE4\xBD\xA0";  // the quote opens at 0
  Json w = Json::parse(tool_message_content("c", "t", tool_outcome::Succeeded{Json(wide)}));
  EXPECT_EQ(w["truncated"], true);
  EXPECT_TRUE(w["output"].is_string());
}

TEST(CallRunnerText, L2ContextAndReference) {
  EXPECT_EQ(l2_context("task", "a\"b\nc é"), "{\"source\":\"task\",\"content\":\"a\\\"b\\nc é\"}");
  auto r1 = request_reference("s", 1, "single", "{}");
  EXPECT_EQ(r1, request_reference("s", 1, "single", "{}"));
  EXPECT_NE(r1, request_reference("s", 2, "single", "{}"));
  EXPECT_NE(r1, request_reference("s", 1, "tool_session", "{}"));
  EXPECT_EQ(r1.size(), 68u);
  EXPECT_TRUE(r1.starts_with("pmr-"));
}
