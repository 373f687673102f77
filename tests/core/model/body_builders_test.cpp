// Golden request bodies: expected texts are written from the wire formats, not produced by the code.
#include <gtest/gtest.h>

#include "core/model/claude.hpp"
#include "core/model/openai_chat.hpp"
#include "core/model/openai_responses.hpp"

using namespace vyr::core::model;
using vyr::core::json::write_compact;

namespace {
// tool_call_id defaults to empty, which is the value used for every non-tool message.
ModelMessage msg(const char* role, std::string content, std::string tool_call_id = {}) {
  return ModelMessage{role, std::move(content), std::move(tool_call_id)};
}
ModelRequest conv(std::vector<ModelMessage> messages) {
  ModelRequest r;
  r.messages = std::move(messages);
  return r;
}
// Each builder helper returns compact JSON or "ERR:" plus the builder's message, so success and
// failure both compare as plain strings. The compact writer emits object keys in sorted order,
// which is why content comes before role in every expectation.
std::string chat(const ModelRequest& r, ChatAdapterSettings s = {}) {
  auto b = chat_completions_request_body(r, s);
  return b ? write_compact(*b) : "ERR:" + b.error().message;
}
std::string resp(const ModelRequest& r, ResponsesSettings s = {}) {
  auto b = responses_request_body(r, s);
  return b ? write_compact(*b) : "ERR:" + b.error().message;
}
// The default settings have no model and a 1000-token limit; the attachment-only case shows which
// model the builder falls back to.
std::string claude(const ModelRequest& r, ClaudeSettings s = {std::nullopt, 1000}) {
  auto b = claude_request_body(r, s);
  return b ? write_compact(*b) : "ERR:" + b.error().message;
}
// This is a stored assistant turn whose tool call carries arguments as a JSON string. The chat
// builder sends it back as structured tool_calls, and the claude builder turns it into a tool_use
// block with parsed input.
const char* kStoredTurn = R"({"content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{\"q\":1}"}}]})";
}  // namespace

TEST(ChatBody, ModelChoiceAttachmentsAndTools) {
  auto r = conv({msg("system", "S"), msg("user", "a"), msg("assistant", "b"), msg("user", "c")});
  r.model = "req-model";
  r.attachments = {{"p.png", "QUJD", "image/png"}};
  r.tools = {{"search", "", nullptr}, {"get", "Get one", {{"type", "object"}}}};
  // The settings model overrides the request's own model. The attachment joins the last user
  // message as a text part followed by an image_url data URL. A tool with an empty description and
  // null schema emits only its name, and tool_choice auto appears because tools are present.
  EXPECT_EQ(chat(r, {"", "set-model"}),
            R"({"messages":[{"content":"S","role":"system"},{"content":"a","role":"user"},{"content":"b","role":"assistant"},)"
            R"({"content":[{"text":"c","type":"text"},{"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"}],"role":"user"}],)"
            R"("model":"set-model","reasoning_split":true,"tool_choice":"auto","tools":[{"function":{"name":"search"},"type":"function"},)"
            R"({"function":{"description":"Get one","name":"get","parameters":{"type":"object"}},"type":"function"}]})");
  auto plain = conv({msg("assistant", "x")});
  // With no user message, the attachments form a new trailing user message. Only a mime type that
  // starts with image/ becomes image_url. The bare "image" type stays a file part, an empty name
  // drops filename, and an empty mime type falls back to image/png.
  plain.attachments = {{"r.pdf", "UERG", "application/pdf"}, {"", "AA", "image"}, {"", "BB", ""}};
  plain.system = "sys";
  plain.temperature = 0.5;
  // request.system becomes the leading system message. The default model is used because the
  // settings leave it empty. The temperature appears only because it was set.
  EXPECT_EQ(chat(plain),
            R"({"messages":[{"content":"sys","role":"system"},{"content":"x","role":"assistant"},{"content":[)"
            R"({"file":{"file_data":"data:application/pdf;base64,UERG","filename":"r.pdf"},"type":"file"},)"
            R"({"file":{"file_data":"data:image;base64,AA"},"type":"file"},)"
            R"({"image_url":{"url":"data:image/png;base64,BB"},"type":"image_url"}],"role":"user"}],)"
            R"("model":"gpt-4","reasoning_split":true,"temperature":0.5})");
}

TEST(ChatBody, AssistantTurnsToolsAndThinkBlocks) {
  struct Case {
    const char* content;
    const char* sent;  // the JSON of the message's content
  } cases[] = {
      {"<think>plan</think>  word ", R"("word")"},
      {"<THINK>x</THINK> y", R"("<THINK>x</THINK> y")"},
      {"keep <think>rest never closed", R"("keep")"},
      {"a</think>b", R"("a</think>b")"},
      {"<think>a<think>b</think>c</think>d<THINK>e</Think>f", R"("df")"},
  };
  for (const auto& c : cases) {
    auto r = conv({msg("assistant", c.content)});
    EXPECT_EQ(chat(r), std::string(R"({"messages":[{"content":)") + c.sent +
                           R"(,"role":"assistant"}],"model":"gpt-4","reasoning_split":true})")
        << c.content;
  }
  // The tool message keeps its content verbatim and adds tool_call_id from the message.
  auto r = conv({msg("assistant", kStoredTurn), msg("tool", "{\"ok\":true}", "c1")});
  EXPECT_EQ(chat(r),
            R"({"messages":[{"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"q\":1}","name":"f"},"id":"c1","type":"function"}]},)"
            R"({"content":"{\"ok\":true}","role":"tool","tool_call_id":"c1"}],"model":"gpt-4","reasoning_split":true})");
}

TEST(ChatBody, FamilyByEffort) {
  struct Case {
    const char* base_url;
    const char* model;
    std::optional<std::string> effort;
    const char* extra;  // keys after "reasoning_split" (or before it when sorted)
  } cases[] = {
      {"", "m", "OFF", ""},
      {"", "m", "high", R"(,"reasoning_effort":"high")"},
      {"", "m", std::nullopt, ""},
      {"https://api.MiniMax.io/v1", "m", "low", R"(,"thinking":{"type":"adaptive"})"},
      {"https://api.minimax.io", "m", "off", R"(,"thinking":{"type":"disabled"})"},
      {"https://api.deepseek.com", "m", "high", R"(,"reasoning_effort":"high","thinking":{"type":"enabled"})"},
      {"https://api.deepseek.com", "m", "Auto", R"(,"thinking":{"type":"enabled"})"},
      {"https://api.moonshot.cn", "m", "high", R"(,"reasoning_effort":"high")"},
      {"https://api.moonshot.cn", "m", "auto", R"(,"thinking":{"type":"enabled"})"},
      {"https://dashscope.aliyuncs.com", "m", "off", R"(,"enable_thinking":false)"},
      {"https://dashscope.aliyuncs.com", "m", "x", R"(,"enable_thinking":true,"reasoning_effort":"x")"},
      {"https://open.bigmodel.cn", "m", "high", ""},
      {"https://ark.cn-beijing.volces.com/api/v3", "doubao-seed-1-6", std::nullopt,
       R"(,"max_tokens":32768,"thinking":{"type":"auto"})"},
      {"https://ark.cn-beijing.volces.com/api/v3", "Seed-2.1-pro", std::nullopt,
       R"(,"max_tokens":32768,"thinking":{"type":"enabled"})"},
      {"https://ark.cn-beijing.volces.com/api/v3", "plain", "off", R"(,"thinking":{"type":"disabled"})"},
  };
  // The base URL's host picks the reasoning fields, and the host match ignores case. Efforts are
  // passed through unchanged, except where a host maps off or auto to a thinking object or a flag.
  // On one host the model name picks auto or enabled and adds max_tokens 32768 when no effort is
  // given.
  for (const auto& c : cases) {
    auto r = conv({msg("user", "q")});
    r.reasoning_effort = c.effort;
    auto body = chat_completions_request_body(r, {c.base_url, c.model});
    ASSERT_TRUE(body);
    auto j = *body;
    // The keys shared by every case are erased, so only the family-specific fields are compared.
    j.erase("messages");
    j.erase("model");
    j.erase("reasoning_split");
    // The leading comma of extra is dropped, so an empty extra expects "{}".
    std::string expected = std::string("{") + (c.extra[0] ? c.extra + 1 : "") + "}";
    EXPECT_EQ(write_compact(j), expected) << c.base_url << " " << c.effort.value_or("<none>");
  }
}

TEST(ResponsesBody, GoldenShapes) {
  // Roles are passed through verbatim, so "User" stays a separate input_text message. The stored
  // assistant JSON splits into a message with its content plus one function_call per entry. The
  // non-object entry 7 yields empty call_id and name with "{}" arguments.
  auto r = conv({msg("system", "S"), msg("User", "cap"), msg("user", "u"), msg("assistant", "plain"),
                 msg("assistant", R"({"content":"I will","tool_calls":[{"id":"c1","function":{"name":"f"}},7,{"id":"c2","function":{"name":"g","arguments":""}}]})"),
                 msg("tool", R"({"request_id":"c1","status":"ok"})", "ignored"), msg("tool", "[1]", "c2")});
  r.tools = {{"f", "", nullptr}, {"g", "G", {{"type", "object"}}}};
  r.system = "";
  r.reasoning_effort = "off";
  r.temperature = 1.0;
  // The settings value sets the model. An empty system still emits instructions. Effort off is
  // passed through with summary auto. store is false in both cases, and a tool with a null schema
  // gets an empty object schema with strict false.
  EXPECT_EQ(resp(r, {"sess"}),
            R"({"input":[{"content":[{"text":"S","type":"input_text"}],"role":"system","type":"message"},)"
            R"({"content":[{"text":"cap","type":"input_text"}],"role":"User","type":"message"},)"
            R"({"content":[{"text":"u","type":"input_text"}],"role":"user","type":"message"},)"
            R"({"content":[{"text":"plain","type":"output_text"}],"role":"assistant","type":"message"},)"
            R"({"content":[{"text":"I will","type":"output_text"}],"role":"assistant","type":"message"},)"
            R"({"arguments":"{}","call_id":"c1","name":"f","type":"function_call"},)"
            R"({"arguments":"{}","call_id":"","name":"","type":"function_call"},)"
            R"({"arguments":"","call_id":"c2","name":"g","type":"function_call"},)"
            R"({"call_id":"c1","output":"{\"request_id\":\"c1\",\"status\":\"ok\"}","type":"function_call_output"},)"
            R"({"call_id":"","output":"[1]","type":"function_call_output"}],)"
            R"("instructions":"","model":"sess","reasoning":{"effort":"off","summary":"auto"},"store":false,"temperature":1.0,)"
            R"("tools":[{"name":"f","parameters":{"properties":{},"type":"object"},"strict":false,"type":"function"},)"
            R"({"description":"G","name":"g","parameters":{"type":"object"},"strict":false,"type":"function"}]})");
  auto att = conv({msg("user", "see")});
  att.attachments = {{"n", "AAA", ""}};
  // An attachment with an empty mime type becomes an input_image using image/png, and the default
  // model is filled in.
  EXPECT_EQ(resp(att),
            R"({"input":[{"content":[{"text":"see","type":"input_text"},{"image_url":"data:image/png;base64,AAA","type":"input_image"}],"role":"user","type":"message"}],"model":"gpt-5","store":false})");
  EXPECT_EQ(resp(conv({})), "ERR:messages must not be empty");
}

TEST(ClaudeBody, GoldenShapesAndSystemMerge) {
  auto r = conv({msg("system", "A"), msg("user", "a"), msg("assistant", kStoredTurn),
                 msg("tool", R"({"status":"error","request_id":"c1"})", "c1"), msg("tool", R"({"Status":"error"})", "c2"),
                 msg("system", "B"), msg("assistant", "Hello"), msg("user", "c")});
  r.system = "S";
  r.attachments = {{"", "AA", ""}, {"", "BB", "image"}};
  r.tools = {{"f", "", nullptr}};
  r.temperature = 0.7;
  // System messages are removed from messages and appended to request.system with blank lines
  // between them, giving "S\n\nA\n\nB". Only a lowercase status of "error" sets is_error, and each
  // tool result is its own user message. The attachment with an empty mime type becomes an
  // image/png image, while the bare "image" type becomes a document.
  EXPECT_EQ(claude(r, {"m1", 1000}),
            R"({"max_tokens":1000,"messages":[{"content":"a","role":"user"},)"
            R"({"content":[{"id":"c1","input":{"q":1},"name":"f","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"{\"status\":\"error\",\"request_id\":\"c1\"}","is_error":true,"tool_use_id":"c1","type":"tool_result"}],"role":"user"},)"
            R"({"content":[{"content":"{\"Status\":\"error\"}","tool_use_id":"c2","type":"tool_result"}],"role":"user"},)"
            R"({"content":"Hello","role":"assistant"},)"
            R"({"content":[{"text":"c","type":"text"},{"source":{"data":"AA","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"source":{"data":"BB","media_type":"image","type":"base64"},"type":"document"}],"role":"user"}],)"
            R"("model":"m1","system":"S\n\nA\n\nB","temperature":0.7,"tools":[{"input_schema":{"type":"object"},"name":"f"}]})");
  // An empty request.system still joins, giving "\n\nA". A conversation holding only a system
  // message is accepted here because the attachment makes a user message, unlike the system-only
  // refusal below.
  auto only_att = conv({msg("system", "A")});
  only_att.system = "";
  only_att.attachments = {{"", "PP", "application/pdf"}};
  EXPECT_EQ(claude(only_att),
            R"({"max_tokens":1000,"messages":[{"content":[{"source":{"data":"PP","media_type":"application/pdf","type":"base64"},"type":"document"}],"role":"user"}],"model":"claude-3-sonnet-20240229","system":"\n\nA"})");
}

TEST(ClaudeBody, Refusals) {
  struct Case {
    std::vector<ModelMessage> messages;
    const char* error;
  } cases[] = {
      {{msg("tool", "x")}, "Claude tool result requires tool_call_id"},
      {{msg("tool", R"({"request_id":"r2"})", "r1")}, "Claude tool result request_id does not match tool_call_id"},
      {{msg("assistant", R"({"tool_calls":[{"id":"","function":{"name":"f","arguments":"{}"}}]})")},
       "Claude tool call requires a nonempty id and function name"},
      {{msg("assistant", R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":"[]"}}]})")},
       "Claude tool call arguments must be a JSON object"},
      {{msg("assistant", R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":"nope"}}]})")},
       "Claude tool call arguments must be a JSON object"},
      {{msg("system", "only")}, "Claude requires at least one non-system message"},
  };
  // Each case is built alone, so every refusal comes from that single message.
  for (auto& c : cases) EXPECT_EQ(claude(conv(c.messages)), std::string("ERR:") + c.error);
}

TEST(ClaudeBody, ThinkingBudgetRaisesLimitAndDropsTemperature) {
  struct Case {
    const char* effort;
    std::uint32_t limit;
    const char* expected_head;  // "max_tokens" and "thinking" parts
  } cases[] = {
      {"medium", 4096, R"("max_tokens":12096)"},
      {"medium", 8000, R"("max_tokens":12096)"},
      {"medium", 8001, R"("max_tokens":8001)"},
      {"max", 100000, R"("max_tokens":100000)"},
      {"HIGH", 100, R"("max_tokens":28096)"},
      {"High", 30000, R"("max_tokens":30000)"},
  };
  // The budget depends on the effort, and effort matching ignores case. When the limit does not
  // exceed the budget, max_tokens becomes budget plus 4096; otherwise the limit stays. For medium,
  // 4096 and 8000 both become 12096 while 8001 stays. HIGH at 100 becomes 28096, but at 30000 it
  // stays. Temperature is dropped whenever thinking is on.
  for (const auto& c : cases) {
    auto r = conv({msg("user", "q")});
    r.reasoning_effort = c.effort;
    r.temperature = 0.7;
    std::string body = claude(r, {"m", c.limit});
    EXPECT_NE(body.find(c.expected_head), std::string::npos) << c.effort << " " << body;
    EXPECT_NE(body.find(R"("thinking":{"budget_tokens":)"), std::string::npos) << body;
    EXPECT_EQ(body.find("temperature"), std::string::npos) << body;
  }
  // A leading space, "none" and "off" all leave thinking off, so the temperature and the limit of
  // 10 pass through unchanged.
  for (const char* none : {" high", "none", "off"}) {
    auto r = conv({msg("user", "q")});
    r.reasoning_effort = none;
    r.temperature = 0.5;
    EXPECT_EQ(claude(r, {"m", 10}),
              R"({"max_tokens":10,"messages":[{"content":"q","role":"user"}],"model":"m","temperature":0.5})");
  }
}
