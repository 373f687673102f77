/*
 * Pins the request validator, the stored tool-turn parser and the streaming-piece folder from
 * model_types to exact outcomes. validate_model_request stops at the first failing rule and
 * reports it as a Rejected error with a fixed message, so each case changes one field.
 * parse_stored_tool_turn gives an empty result unless the text is a JSON object whose tool_calls
 * is a non-empty array. apply_piece folds each streamed piece into one ModelCompletion and sets
 * the caller's finished flag.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/model/model_types.hpp"

using namespace vyr::core::model;

namespace {
// Gives every message the content "x" so only the roles differ between cases; all other request
// fields keep their ModelRequest defaults.
ModelRequest with_roles(std::initializer_list<const char*> roles) {
  ModelRequest r;
  for (auto role : roles) r.messages.push_back(ModelMessage::make(role, "x"));
  return r;
}
}  // namespace

TEST(ValidateModelRequest, FirstFailureWinsInOrder) {
  ModelRequest empty;
  // Out of range on purpose: the empty-messages rule is checked first, so this temperature is
  // never reported.
  empty.temperature = 9.0;
  EXPECT_EQ(validate_model_request(empty).error().message, "messages must not be empty");

  // Two empty roles, but only index 1 is named, so indexing is zero-based and the scan stops at
  // the first empty role.
  auto roles = with_roles({"user", "", ""});
  EXPECT_EQ(validate_model_request(roles).error().message, "message[1] role must not be empty");
  // A whitespace-only role passes, so only a truly empty role string is refused.
  EXPECT_TRUE(validate_model_request(with_roles({"  "})).has_value());
}

// Both bounds are inclusive and -0.0 counts as inside. The echoed value uses its shortest form:
// 3.0 prints as "3", 2.0000001 keeps every digit, and NaN and infinity print as "NaN" and "inf".
TEST(ValidateModelRequest, TemperatureRangeAndShortestForm) {
  struct Case {
    double t;
    const char* message;  // nullptr: passes
  } cases[] = {
      {0.0, nullptr},
      {2.0, nullptr},
      {-0.0, nullptr},
      {2.0000001, "temperature must be in [0.0, 2.0], got 2.0000001"},
      {3.0, "temperature must be in [0.0, 2.0], got 3"},
      {-0.5, "temperature must be in [0.0, 2.0], got -0.5"},
      {std::nan(""), "temperature must be in [0.0, 2.0], got NaN"},
      {std::numeric_limits<double>::infinity(), "temperature must be in [0.0, 2.0], got inf"},
  };
  for (const auto& c : cases) {
    auto r = with_roles({"user"});
    r.temperature = c.t;
    auto v = validate_model_request(r);
    if (!c.message) {
      EXPECT_TRUE(v.has_value()) << c.t;
    } else {
      // ASSERT rather than EXPECT, so error() is never read from a successful result.
      ASSERT_FALSE(v.has_value()) << c.t;
      EXPECT_EQ(v.error().kind, ModelErrorKind::Rejected);
      EXPECT_EQ(v.error().message, c.message);
    }
  }
}

// Refused here are an empty calls array, an array at the top level, text that is not JSON, and
// tool_calls given as an object.
TEST(StoredToolTurn, RecognisesOnlyObjectsWithCalls) {
  EXPECT_FALSE(parse_stored_tool_turn(R"({"content":"a","tool_calls":[]})"));
  EXPECT_FALSE(parse_stored_tool_turn(R"([{"tool_calls":[{}]}])"));
  EXPECT_FALSE(parse_stored_tool_turn("not json"));
  EXPECT_FALSE(parse_stored_tool_turn(R"({"tool_calls":{}})"));
  // An empty content string comes back as JSON null rather than as "".
  auto turn = parse_stored_tool_turn(R"({"content":"","tool_calls":[{}]})");
  ASSERT_TRUE(turn);
  EXPECT_TRUE(turn->content.is_null());
  EXPECT_EQ(turn->tool_calls.size(), 1u);
  // Unknown keys such as "x" are tolerated, and non-empty content is kept as given.
  auto texted = parse_stored_tool_turn(R"({"content":"hi","tool_calls":[{"id":"a"}],"x":1})");
  ASSERT_TRUE(texted);
  EXPECT_EQ(texted->content, "hi");
  EXPECT_TRUE(ModelMessage::make("user", "c").tool_call_id.empty());
}

// A delta for an unseen id creates a call with an empty name. A Complete with empty name and
// arguments leaves the gathered call unchanged, while one with values replaces both fields.
TEST(CompletionPieces, ApplyRules) {
  ModelCompletion c;
  bool finished = false;
  apply_piece(c, piece::ToolCallArgumentsDelta{"x", "{\"a\""}, finished);
  ASSERT_EQ(c.tool_calls.size(), 1u);
  EXPECT_EQ(c.tool_calls[0], (ToolCall{"x", "", "{\"a\""}));
  apply_piece(c, piece::ToolCallComplete{"x", "", ""}, finished);
  EXPECT_EQ(c.tool_calls[0], (ToolCall{"x", "", "{\"a\""}));
  apply_piece(c, piece::ToolCallComplete{"x", "f", "{}"}, finished);
  EXPECT_EQ(c.tool_calls[0], (ToolCall{"x", "f", "{}"}));
  EXPECT_FALSE(c.reasoning);
  // Even an empty reasoning delta engages reasoning, which tells "reasoning seen" apart from none.
  apply_piece(c, piece::ReasoningDelta{""}, finished);
  ASSERT_TRUE(c.reasoning);
  EXPECT_EQ(*c.reasoning, "");
  apply_piece(c, piece::Finished{TokenUsage{1, 2, 3}}, finished);
  // A Finished without usage keeps the usage already stored; a later one with usage overwrites it.
  apply_piece(c, piece::Finished{std::nullopt}, finished);
  EXPECT_TRUE(finished);
  EXPECT_EQ(c.usage, (TokenUsage{1, 2, 3}));
  apply_piece(c, piece::Finished{TokenUsage{4, 5, 9}}, finished);
  EXPECT_EQ(c.usage, (TokenUsage{4, 5, 9}));
}
