// Decoding tables for the three protocols' bodies and streams, and the relayed-answer checks.
#include <gtest/gtest.h>

#include "core/model/claude.hpp"
#include "core/model/openai_chat.hpp"
#include "core/model/openai_responses.hpp"
#include "core/model/wire_stream.hpp"

using namespace vyr::core::model;
using vyr::core::ResponseMode;
using vyr::core::WireProtocol;
using vyr::core::WireResponse;

namespace {
// The helper sets the response's mode to the one the decoder expects, so only status and body vary
// unless a test builds its own WireResponse.
std::expected<ModelCompletion, ModelError> decode(WireProtocol p, ResponseMode m, std::string body,
                                                  std::uint16_t status = 200) {
  WireResponse r;
  r.status = status;
  r.response_mode = m;
  r.body = std::move(body);
  return decode_provider_response(m, p, r);
}
std::string error_of(const std::expected<ModelCompletion, ModelError>& r) {
  return r ? std::string("<ok>") : r.error().message;
}
}  // namespace

TEST(ChatBodyDecoding, Table) {
  // Only the first choice is read, so the call named z is ignored. Null content gives empty text,
  // an empty reasoning_content is kept as present, and empty ids or arguments are allowed. The
  // given total of 99 is kept even though it is not 3 plus 4.
  auto ok = parse_chat_completion_body(
      R"({"choices":[{"message":{"content":null,"reasoning_content":"","tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"x\":1}"}},{"id":"","type":"function","function":{"name":"g","arguments":""}}]},"finish_reason":"tool_calls"},{"message":{"tool_calls":[{"id":"z","function":{"name":"z","arguments":""}}]}}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":99,"details":{}}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "");
  ASSERT_EQ(ok->tool_calls.size(), 2u);
  EXPECT_EQ(ok->tool_calls[0], (ToolCall{"a", "f", "{\"x\":1}"}));
  EXPECT_EQ(ok->tool_calls[1], (ToolCall{"", "g", ""}));
  ASSERT_TRUE(ok->reasoning);
  EXPECT_EQ(*ok->reasoning, "");
  EXPECT_EQ(ok->usage, (TokenUsage{3, 4, 99}));

  // The failures are object arguments, a missing id, a null type, a null token count, a duplicated
  // member and trailing text; all are InvalidResponse.
  const char* failing[] = {
      R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":{}}}]}}]})",
      R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"f","arguments":""}}]}}]})",
      R"({"choices":[{"message":{"tool_calls":[{"id":"a","type":null,"function":{"name":"f","arguments":""}}]}}]})",
      R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":1,"completion_tokens":null,"total_tokens":1}})",
      R"({"choices":[{"message":{"content":"x","content":"y"}}]})",
      R"({"choices":[{"message":{"content":"x"}}]} trailing)",
  };
  for (const char* body : failing) {
    auto r = parse_chat_completion_body(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind, ModelErrorKind::InvalidResponse);
  }
  EXPECT_EQ(parse_chat_completion_body(R"({"choices":null})").error().message, "no choices in response");
  EXPECT_EQ(parse_chat_completion_body(R"({"choices":[{"message":null}]})").error().message, "no message in choice");
}

TEST(ChatStreamChunk, RecordRules) {
  // A chunk may carry only usage with null choices, or a choice holding only a finish reason. A
  // null delta, a tool-call delta without index or function, and an error object are all refused.
  auto c = read_stream_chunk(R"({"choices":null,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->choices.empty());
  EXPECT_EQ(c->usage, (TokenUsage{1, 2, 3}));
  auto f = read_stream_chunk(R"({"choices":[{"finish_reason":"stop"}]})");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->choices.size(), 1u);
  EXPECT_EQ(f->choices[0].finish_reason, "stop");
  EXPECT_FALSE(read_stream_chunk(R"({"choices":[{"delta":null}]})"));
  EXPECT_FALSE(read_stream_chunk(R"({"choices":[{"delta":{"tool_calls":[{"id":"a"}]}}]})"));
  EXPECT_FALSE(read_stream_chunk(R"({"error":{"code":42}})"));
}

TEST(ResponsesBodyDecoding, Table) {
  // Text joins output_text parts and untyped parts across messages and skips the refusal.
  // Reasoning drops empty summaries and joins the rest with a newline whatever their type. A
  // function_call without call_id gets an empty id. The total is recomputed as 7 plus 5, giving
  // 12, and the given 1 is ignored.
  auto r = parse_responses_body(
      R"({"status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":"Hel"},{"text":"lo"},{"type":"refusal","text":"no"}]},)"
      R"({"type":"reasoning","summary":[{"text":""},{"text":"r1"},{"type":"x","text":"r2"}]},{"type":"function_call","name":"f","arguments":"{}"},)"
      R"({"type":"message","content":[{"type":"output_text","text":"!"}]}],"usage":{"input_tokens":7,"output_tokens":5,"total_tokens":1}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "Hello!");
  EXPECT_EQ(r->reasoning, "r1\nr2");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0], (ToolCall{"", "f", "{}"}));
  EXPECT_EQ(r->usage, (TokenUsage{7, 5, 12}));
  // With no output the body still decodes, and both reasoning and a null usage come back absent. A
  // null output, a null item type and a negative token count are refused.
  auto empty = parse_responses_body(R"({"usage":null})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->reasoning);
  EXPECT_FALSE(empty->usage);
  EXPECT_FALSE(parse_responses_body(R"({"output":null})"));
  EXPECT_FALSE(parse_responses_body(R"({"output":[{"type":null}]})"));
  EXPECT_FALSE(parse_responses_body(R"({"usage":{"input_tokens":-1}})"));
}

TEST(ResponsesStreamStep, Table) {
  // The map persists across steps and links each item id to its call_id, so argument deltas can be
  // reported under the call's id.
  ItemIdMap ids;
  auto step = [&](std::string_view ev) { return parse_responses_stream(ids, ev); };
  // An event holding only comments, other fields and [DONE] succeeds with no piece.
  EXPECT_FALSE(*step(": c\nevent: x\nid: 1\nretry: 5\n\ndata: [DONE]"));
  // With two data lines, the piece carries the first delta.
  auto t = step("event: response.output_text.delta\ndata:{\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n"
                "data: {\"type\":\"response.output_text.delta\",\"delta\":\"second\"}");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(std::get<piece::TextDelta>(**t).text, "hi");
  EXPECT_FALSE(*step(R"(data: {"type":"response.output_text.delta","delta":null})"));
  auto add = step(R"(data: {"type":"response.output_item.added","item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"f"}})");
  ASSERT_TRUE(add && *add);
  EXPECT_EQ(std::get<piece::ToolCallStart>(**add).id, "call_1");
  auto frag = step(R"(data: {"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{}"})");
  ASSERT_TRUE(frag && *frag);
  EXPECT_EQ(std::get<piece::ToolCallArgumentsDelta>(**frag).id, "call_1");
  // An argument delta for an unmapped item id yields no piece instead of an error.
  EXPECT_FALSE(*step(R"(data: {"type":"response.function_call_arguments.delta","item_id":"fc_9","delta":"{}"})"));
  // An added call with an empty name yields no piece, yet the next line shows its id mapping is
  // still recorded.
  EXPECT_FALSE(*step(R"(data: {"type":"response.output_item.added","item":{"type":"function_call","id":"fc_2","call_id":"c2","name":""}})"));
  EXPECT_EQ(ids.at("fc_2"), "c2");
  auto done = step(R"(data: {"type":"response.completed","response":{"usage":{"input_tokens":12}}})");
  // Missing output tokens count as 0, so the total is 12.
  EXPECT_EQ(std::get<piece::Finished>(**done).usage, (TokenUsage{12, 0, 12}));
  struct Fail {
    const char* event;
    ModelErrorKind kind;
    const char* message;
  } fails[] = {
      {R"(data: {"type":"response.failed","response":{"error":null}})", ModelErrorKind::InvalidResponse,
       "response failed: responses stream failed"},
      {R"(data: {"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})",
       ModelErrorKind::InvalidResponse, "response incomplete: max_output_tokens"},
      {R"(data: {"type":"error"})", ModelErrorKind::Rejected, "responses stream error"},
  };
  for (const auto& f : fails) {
    auto r = step(f.event);
    ASSERT_FALSE(r) << f.event;
    EXPECT_EQ(r.error(), (ModelError{f.kind, f.message}));
  }
  auto bad = step("data: stray words");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ModelErrorKind::InvalidResponse);
  // This case is an error rather than an empty piece: the step itself fails.
  EXPECT_FALSE(step(R"(data: {"type":"x","item":{"type":"function_call","name":null}})"));
}

TEST(MessagesStreamStep, Table) {
  // The state carries input tokens from message_start events and the tool id for each block index
  // across steps.
  MessagesStreamState st;
  auto step = [&](std::string_view ev) { return read_messages_event(ev, st); };
  // This text delta yields no piece.
  EXPECT_FALSE(*step("event:content_block_delta\ndata:{\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}"));
  EXPECT_FALSE(*step("event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":10}}}"));
  // Input tokens add up across message_start events, so 10 plus 15 gives the 25 seen in the final
  // usage.
  EXPECT_FALSE(*step("event: message_start\ndata: {\"message\":{\"usage\":{\"input_tokens\":15}}}"));
  auto start = step(R"(event: content_block_start
data: {"index":1,"content_block":{"type":"tool_use","id":"A","name":"N"}})");
  EXPECT_EQ(std::get<piece::ToolCallStart>(**start).id, "A");
  auto half = step("event: content_block_delta\ndata: {\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"a\"}}");
  EXPECT_EQ(std::get<piece::ToolCallArgumentsDelta>(**half).id, "A");
  auto orphan = step("event: content_block_delta\ndata: {\"index\":3,\"delta\":{\"type\":\"input_json_delta\"}}");
  // A delta at an index no block start registered gets an id made from that index.
  EXPECT_EQ(std::get<piece::ToolCallArgumentsDelta>(**orphan).id, "toolu_3");
  auto thinking = step("event: content_block_delta\ndata: {\"delta\":{\"type\":\"thinking_delta\"}}");
  EXPECT_EQ(std::get<piece::ReasoningDelta>(**thinking).text, "");
  // The total is 25 input plus 15 output, giving 40.
  auto fin = step("event: message_delta\ndata: {\"usage\":{\"output_tokens\":15}}");
  EXPECT_EQ(std::get<piece::Finished>(**fin).usage, (TokenUsage{25, 15, 40}));
  MessagesStreamState fresh;
  auto only_out = read_messages_event("event: message_delta\ndata: {\"usage\":{\"input_tokens\":30,\"output_tokens\":7}}", fresh);
  // Input tokens in message_delta are not counted, so a fresh state reports 0 input and a total of
  // 7.
  EXPECT_EQ(std::get<piece::Finished>(**only_out).usage, (TokenUsage{0, 7, 7}));
  // A message_delta without usage still finishes, but reports no usage.
  EXPECT_FALSE(std::get<piece::Finished>(**read_messages_event("event: message_delta\ndata: {}", fresh)).usage);
  struct Fail {
    const char* data;
    ModelErrorKind kind;
    const char* message;  // nullptr: the reader's text
  } fails[] = {
      {R"({"error":{"type":"invalid_request_error","message":"prompt exceeds maximum context length"}})",
       ModelErrorKind::ContextOverflow, "prompt exceeds maximum context length"},
      {R"({"error":{"type":"api_error","message":"prompt exceeds maximum context length"}})", ModelErrorKind::Rejected,
       "prompt exceeds maximum context length"},
      {R"({"error":"boom"})", ModelErrorKind::Rejected, "unknown error"},
      {"not json", ModelErrorKind::InvalidResponse, nullptr},
  };
  for (const auto& f : fails) {
    auto r = step(std::string("event: error\ndata: ") + f.data);
    ASSERT_FALSE(r) << f.data;
    EXPECT_EQ(r.error().kind, f.kind);
    if (f.message) {
      EXPECT_EQ(r.error().message, f.message);
    }
  }
  // A block index must be a non-negative integer.
  for (const char* idx : {"-1", "1.5"}) {
    auto r = step(std::string("event: content_block_delta\ndata: {\"index\":") + idx + "}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ModelErrorKind::InvalidResponse);
  }
}

TEST(ClaudeBodyDecoding, Table) {
  // Text joins blocks around the other content, and reasoning keeps only the last thinking block.
  // Tool input is written back compactly with sorted keys, and a string input stays a JSON string.
  // Empty id and name are accepted. The total is computed as 12 plus 30, giving 42, and the extra
  // usage key is ignored.
  auto r = parse_claude_body(
      R"({"id":"m","type":"message","stop_reason":"tool_use","content":[{"type":"text","text":"Hel"},{"type":"thinking","thinking":"T1","signature":"s"},)"
      R"({"type":"tool_use","id":"A","name":"N","input":{"b":1,"a":2}},{"type":"thinking","thinking":"T2"},{"type":"text","text":"lo"},)"
      R"({"type":"tool_use","id":"","name":"","input":"x"}],"usage":{"input_tokens":12,"output_tokens":30,"cache":1}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "Hello");
  EXPECT_EQ(r->reasoning, "T2");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0], (ToolCall{"A", "N", R"({"a":2,"b":1})"}));
  EXPECT_EQ(r->tool_calls[1], (ToolCall{"", "", R"("x")"}));
  EXPECT_EQ(r->usage, (TokenUsage{12, 30, 42}));
  // Null content and empty usage decode to zero counts that are present, and reasoning is absent.
  auto bare = parse_claude_body(R"({"id":"m","type":"message","content":null,"usage":{}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->usage, (TokenUsage{0, 0, 0}));
  EXPECT_FALSE(bare->reasoning);
  // Refused are a missing id, a missing type, an unknown block type, and an input count one past
  // the largest 32-bit unsigned value.
  for (const char* body : {R"({"type":"message"})", R"({"id":"m"})",
                           R"({"id":"m","type":"message","content":[{"type":"image"}]})",
                           R"({"id":"m","type":"message","usage":{"input_tokens":4294967296}})"})
    EXPECT_FALSE(parse_claude_body(body)) << body;
}

TEST(ProviderResponse, PreliminaryChecksAndJsonConfirmation) {
  const std::string chat_ok = R"({"choices":[{"message":{"content":"hi"},"finish_reason":"stop"}]})";
  // Statuses from 200 to 299 are accepted. 199 gets the generic rejection text, while 300 gets the
  // HttpStatus kind.
  EXPECT_EQ(error_of(decode(WireProtocol::OpenAiChat, ResponseMode::Json, chat_ok, 199)), "provider HTTP request rejected");
  EXPECT_EQ(decode(WireProtocol::OpenAiChat, ResponseMode::Json, chat_ok, 300).error().kind, ModelErrorKind::HttpStatus);
  EXPECT_TRUE(decode(WireProtocol::OpenAiChat, ResponseMode::Json, chat_ok, 299));
  // A mode different from the expected one is refused even when the body is a valid completion.
  WireResponse wrong_mode{200, ResponseMode::Sse, chat_ok};
  EXPECT_EQ(error_of(decode_provider_response(ResponseMode::Json, WireProtocol::OpenAiChat, wrong_mode)),
            "provider response mode or size rejected");
  // A body of exactly kMaxProviderBody bytes is accepted, and one more byte is refused.
  std::string big = chat_ok + std::string(kMaxProviderBody - chat_ok.size(), ' ');
  EXPECT_TRUE(decode(WireProtocol::OpenAiChat, ResponseMode::Json, big));
  EXPECT_EQ(error_of(decode(WireProtocol::OpenAiChat, ResponseMode::Json, big + " ")),
            "provider response mode or size rejected");
  EXPECT_EQ(error_of(decode(WireProtocol::OpenAiChat, ResponseMode::Json, "{")), "invalid provider JSON");
  struct Case {
    WireProtocol p;
    const char* body;
  } unconfirmed[] = {
      {WireProtocol::OpenAiChat, R"({"choices":[{"message":{"content":"hi"},"finish_reason":"length"}]})"},
      {WireProtocol::AnthropicMessages, R"({"id":"m","type":"message","stop_reason":"max_tokens","content":[]})"},
      {WireProtocol::OpenAiResponses, R"({"status":"incomplete","output":[]})"},
  };
  for (const auto& c : unconfirmed)
    EXPECT_EQ(error_of(decode(c.p, ResponseMode::Json, c.body)), "provider completion unconfirmed") << c.body;
}

TEST(ProviderResponse, ChatStreams) {
  // CRLF separators, comment lines, a usage-only chunk with empty choices and a final event
  // without a trailing blank line are all accepted; the stop finish reason confirms the end.
  const std::string text_stream =
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hel\"}}]}\r\n\r\n"
      ": keep-alive\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"lo\"},\"finish_reason\":\"stop\"}]}\n\n"
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":2,\"total_tokens\":7}}\n\n"
      "data: [DONE]";  // last event without a trailing blank line
  auto ok = decode(WireProtocol::OpenAiChat, ResponseMode::Sse, text_stream);
  ASSERT_TRUE(ok) << error_of(ok);
  EXPECT_EQ(ok->text, "Hello");
  EXPECT_EQ(ok->usage, (TokenUsage{5, 2, 7}));

  // A member name written with escapes still confirms the end.
  auto escaped = decode(WireProtocol::OpenAiChat, ResponseMode::Sse,
                        "data: {\"choices\":[{\"delta\":{\"content\":\"x\"},\"finish\\u005freason\":\"stop\"}]}\n\n");
  ASSERT_TRUE(escaped) << error_of(escaped);
  EXPECT_EQ(escaped->text, "x");

  // The first fragment has no id, so the call gets an id made from index 0. The later id at the
  // same index only adds arguments and does not rename the call, so the two argument fragments
  // join into {"a":1}. A chunk with a new id and a name at the same index starts a second call.
  const std::string tools =
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"f\",\"arguments\":\"{\\\"a\"}}]}}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"late\",\"function\":{\"arguments\":\"\\\":1}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n"
      "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"next\",\"function\":{\"name\":\"g\",\"arguments\":\"{}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n";
  auto t = decode(WireProtocol::OpenAiChat, ResponseMode::Sse, tools);
  ASSERT_TRUE(t) << error_of(t);
  ASSERT_EQ(t->tool_calls.size(), 2u);
  EXPECT_EQ(t->tool_calls[0], (ToolCall{"call_0", "f", "{\"a\":1}"}));
  EXPECT_EQ(t->tool_calls[1], (ToolCall{"next", "g", "{}"}));

  struct Case {
    const char* body;
    ModelErrorKind kind;
    const char* message;
  } cases[] = {
      {"", ModelErrorKind::InvalidResponse, "stream ended without completion"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"partial\"},\"finish_reason\":\"length\"}]}\n\n",
       ModelErrorKind::InvalidResponse, "stream ended without completion"},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"cut\"}}]}\n\n", ModelErrorKind::InvalidResponse,
       "stream ended without completion"},
      {"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\",\"function\":{\"arguments\":\"{}\"}}]},\"finish_reason\":\"tool_calls\"}]}\n\n",
       ModelErrorKind::InvalidResponse, "incomplete tool call"},
      {"data: {\"error\":{\"code\":\"context_length_exceeded\"}}\n\n", ModelErrorKind::ContextOverflow,
       "unknown stream error"},
      {"data: {\"error\":{\"message\":\"Maximum context length hit\"}}\n\n", ModelErrorKind::Rejected,
       "Maximum context length hit"},
      {"data: {\"error\":{\"message\":\"over the maximum context length\"}}\n\n", ModelErrorKind::ContextOverflow,
       "over the maximum context length"},
  };
  for (const auto& c : cases) {
    auto r = decode(WireProtocol::OpenAiChat, ResponseMode::Sse, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), (ModelError{c.kind, c.message})) << c.body;
  }
}

TEST(ProviderResponse, ResponsesAndMessagesStreams) {
  // Events may use CRLF. Usage comes from the completed event, with a total of 2 plus 3, giving 5.
  // Text alone without that event is not a completion.
  const std::string responses =
      "event: response.output_item.added\r\n"
      "data: {\"type\":\"response.output_item.added\",\"item\":{\"type\":\"function_call\",\"id\":\"fc\",\"call_id\":\"c\",\"name\":\"f\"}}\r\n\r\n"
      "data: {\"type\":\"response.function_call_arguments.delta\",\"item_id\":\"fc\",\"delta\":\"{}\"}\n\n"
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"ok\"}\n\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"status\":\"completed\",\"usage\":{\"input_tokens\":2,\"output_tokens\":3}}}\n\n";
  auto r = decode(WireProtocol::OpenAiResponses, ResponseMode::Sse, responses);
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(r->text, "ok");
  EXPECT_EQ(r->tool_calls[0], (ToolCall{"c", "f", "{}"}));
  EXPECT_EQ(r->usage, (TokenUsage{2, 3, 5}));
  EXPECT_EQ(error_of(decode(WireProtocol::OpenAiResponses, ResponseMode::Sse,
                            "data: {\"type\":\"response.output_text.delta\",\"delta\":\"ok\"}\n\n")),
            "stream ended without completion");

  // Usage combines message_start input and message_delta output, with a total of 9 plus 4, giving
  // 13.
  const std::string messages =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":9}}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":4}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  auto m = decode(WireProtocol::AnthropicMessages, ResponseMode::Sse, messages);
  ASSERT_TRUE(m) << error_of(m);
  EXPECT_EQ(m->text, "Hi");
  EXPECT_EQ(m->usage, (TokenUsage{9, 4, 13}));
  // A tool_use block without an id is reported as incomplete when the message stops for tool use.
  const std::string no_id =
      "event: content_block_start\ndata: {\"index\":0,\"content_block\":{\"type\":\"tool_use\",\"name\":\"f\"}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"}}\n\n";
  EXPECT_EQ(error_of(decode(WireProtocol::AnthropicMessages, ResponseMode::Sse, no_id)), "incomplete tool call");
  // A max_tokens stop reason does not confirm completion.
  const std::string max_tokens =
      "event: content_block_delta\ndata: {\"delta\":{\"type\":\"text_delta\",\"text\":\"Hi\"}}\n\n"
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"max_tokens\"}}\n\n";
  EXPECT_EQ(error_of(decode(WireProtocol::AnthropicMessages, ResponseMode::Sse, max_tokens)),
            "stream ended without completion");
}

TEST(SseSplitter, PieceBoundariesDoNotMatter) {
  // There are 500 CRLF-terminated events plus an unterminated tail, which gives 501 events with
  // the separators stripped. Each of the two invalid tail bytes comes back as the three-byte
  // sequence shown.
  std::string body;
  for (int i = 0; i < 500; ++i) body += "data: {\"n\":" + std::to_string(i) + "}\r\n\r\n";
  body += "\xff\xfe tail";
  auto events = split_sse_events(body);
  ASSERT_EQ(events.size(), 501u);
  EXPECT_EQ(events[123], "data: {\"n\":123}");
  EXPECT_EQ(events.back(), "\xEF\xBF\xBD\xEF\xBF\xBD tail");
}
