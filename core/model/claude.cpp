/*
 * Converts a ModelRequest into the provider's messages request body and reads the provider's
 * replies, either as a whole JSON body or as a stream handled one server-sent event at a time.
 * claude_request_body validates the request, folds system messages into one system string, maps
 * tool results and stored tool turns to content blocks, and sets thinking and token limits from
 * the effort. read_messages_event is called once per event with the same MessagesStreamState. That
 * state carries the prompt token count from message_start, for the final usage, and the tool-call
 * id of each block index, for later argument deltas.
 */
#include "core/model/claude.hpp"

#include "core/model/record_reader.hpp"
#include "core/protocol/text.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::core::model {

namespace {
std::unexpected<ModelError> rejected(const char* m) { return model_error(ModelErrorKind::Rejected, m); }

// An empty mime type is sent as image/png. Any image/ type becomes an image block, and every other
// type, such as application/pdf, becomes a document block.
Json attachment_block(const ModelAttachment& a) {
  std::string mime = a.mime_type.empty() ? "image/png" : a.mime_type;
  const char* type = mime.size() > 5 && mime.starts_with("image/") ? "image" : "document";
  return Json{{"source", Json{{"data", a.data_base64}, {"media_type", mime}, {"type", "base64"}}}, {"type", type}};
}
}  // namespace

// Effort is matched case-insensitively, and auto counts as medium. An unknown word yields no
// budget, so the request is sent without thinking and may keep its temperature.
std::optional<std::uint32_t> claude_thinking_budget(std::string_view effort) {
  std::string e = utf8::to_lower(effort);
  if (e == "minimal") return 1024;
  if (e == "low") return 2048;
  if (e == "medium" || e == "auto") return 8000;
  if (e == "high") return 24000;
  if (e == "xhigh") return 32000;
  if (e == "max") return 64000;
  return std::nullopt;
}

std::expected<Json, ModelError> claude_request_body(const ModelRequest& request, const ClaudeSettings& settings) {
  if (auto ok = validate_model_request(request); !ok) return std::unexpected(ok.error());
  std::optional<std::size_t> last_user;
  // Index of the last user message. Attachments are added there, or to an extra trailing user
  // message when there is no user message.
  for (std::size_t i = 0; i < request.messages.size(); ++i)
    if (request.messages[i].role == "user") last_user = i;

  Json messages = Json::array();
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const auto& m = request.messages[i];
    if (m.role == "system") continue;
    // Tool results travel as a user message holding one tool_result block. When the content parses
    // as a JSON object, a nonempty request_id that differs from tool_call_id rejects the request,
    // and status error marks the block is_error. Any other content is sent unchanged and without
    // that mark.
    if (m.role == "tool") {
      if (m.tool_call_id.empty()) return rejected("Claude tool result requires tool_call_id");
      Json block{{"content", m.content}, {"tool_use_id", m.tool_call_id}, {"type", "tool_result"}};
      json::ReadOptions options;
      if (auto doc = json::read_document(m.content, options); doc && doc->value.is_object()) {
        const Json& v = doc->value;
        if (auto r = v.find("request_id"); r != v.end() && r->is_string()) {
          const auto& rid = r->get_ref<const std::string&>();
          if (!rid.empty() && rid != m.tool_call_id)
            return rejected("Claude tool result request_id does not match tool_call_id");
        }
        if (auto s = v.find("status"); s != v.end() && s->is_string() && s->get_ref<const std::string&>() == "error")
          block["is_error"] = true;
      }
      messages.push_back(Json{{"content", Json::array({std::move(block)})}, {"role", "user"}});
      continue;
    }
    if (m.role == "assistant") {
      // Only assistant messages that parse as a stored tool turn become text plus tool_use blocks;
      // any other assistant content falls through and is sent as plain text.
      if (auto turn = parse_stored_tool_turn(m.content)) {
        Json blocks = Json::array();
        if (turn->content.is_string()) blocks.push_back(Json{{"text", turn->content}, {"type", "text"}});
        for (const Json& call : turn->tool_calls) {
          auto str = [](const Json& o, const char* k) -> const std::string* {
            if (!o.is_object()) return nullptr;
            auto it = o.find(k);
            return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
          };
          const std::string* id = str(call, "id");
          const Json* fn = call.is_object() && call.contains("function") ? &call["function"] : nullptr;
          const std::string* name = fn ? str(*fn, "name") : nullptr;
          // Each call needs a nonempty id and function name, and its arguments string must parse
          // to a JSON object. A missing arguments string rejects the request just as an array or
          // malformed text does.
          if (!id || id->empty() || !fn || !fn->is_object() || !name || name->empty())
            return rejected("Claude tool call requires a nonempty id and function name");
          const std::string* args = str(*fn, "arguments");
          std::optional<Json> input;
          if (args) {
            json::ReadOptions options;
            if (auto doc = json::read_document(*args, options); doc && doc->value.is_object()) input = doc->value;
          }
          if (!input) return rejected("Claude tool call arguments must be a JSON object");
          blocks.push_back(Json{{"id", *id}, {"input", std::move(*input)}, {"name", *name}, {"type", "tool_use"}});
        }
        messages.push_back(Json{{"content", std::move(blocks)}, {"role", "assistant"}});
        continue;
      }
    }
    // The last user message becomes a text block followed by one block per attachment.
    if (last_user && *last_user == i && !request.attachments.empty()) {
      Json blocks = Json::array({Json{{"text", m.content}, {"type", "text"}}});
      for (const auto& a : request.attachments) blocks.push_back(attachment_block(a));
      messages.push_back(Json{{"content", std::move(blocks)}, {"role", "user"}});
    } else {
      messages.push_back(Json{{"content", m.content}, {"role", m.role}});
    }
  }
  if (!request.attachments.empty() && !last_user) {
    Json blocks = Json::array();
    for (const auto& a : request.attachments) blocks.push_back(attachment_block(a));
    messages.push_back(Json{{"content", std::move(blocks)}, {"role", "user"}});
  }
  // Reached when every message was a system message and there were no attachments.
  if (messages.empty()) return rejected("Claude requires at least one non-system message");

  // System messages are appended after request.system in order, each joined by a blank line:
  // request.system A plus one system message B gives A, a blank line, then B.
  std::optional<std::string> system = request.system;
  for (const auto& m : request.messages) {
    if (m.role != "system") continue;
    if (!system) system = m.content;
    else *system += "\n\n" + m.content;
  }

  Json body = Json::object();
  body["messages"] = std::move(messages);
  // The settings model wins over the request model, and a fixed default applies only when neither
  // is set.
  body["model"] = settings.model ? *settings.model : request.model ? *request.model : std::string("claude-3-sonnet-20240229");
  if (system) body["system"] = *system;
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : request.tools) {
      // A tool without parameters gets a bare object schema, and an empty description is omitted.
      Json tool{{"name", t.name}, {"input_schema", t.parameters.is_null() ? Json{{"type", "object"}} : t.parameters}};
      if (!t.description.empty()) tool["description"] = t.description;
      tools.push_back(std::move(tool));
    }
    body["tools"] = std::move(tools);
  }
  std::optional<std::uint32_t> budget;
  if (request.reasoning_effort) budget = claude_thinking_budget(*request.reasoning_effort);
  if (budget) {
    body["thinking"] = Json{{"budget_tokens", *budget}, {"type", "enabled"}};
    // max_tokens must exceed the thinking budget. With effort high (24000) and settings.max_tokens
    // 4096 the body asks for 28096, while a setting of 32000 is kept as is. Temperature is sent
    // only when thinking is off.
    body["max_tokens"] = settings.max_tokens > *budget ? std::uint64_t{settings.max_tokens} : std::uint64_t{*budget} + 4096;
  } else {
    body["max_tokens"] = settings.max_tokens;
    if (request.temperature) body["temperature"] = *request.temperature;
  }
  return body;
}

namespace {

struct StreamEvent {
  std::optional<std::uint32_t> index;
  Json content_block, delta, message;  // null when absent
  std::optional<TokenUsage> usage;
};

// Parses one event's data strictly. The type member must be a string when present but is otherwise
// unused, and a malformed index or usage turns the whole event into an error string.
std::expected<StreamEvent, std::string> parse_claude_stream_event(std::string_view data) {
  auto parsed = read_strict(data);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& v = *parsed;
  constexpr std::string_view R = "struct StreamEvent";
  if (!v.is_object()) return rec::type_error(v, R, R);
  StreamEvent ev;
  VYR_TRY_ASSIGN(auto type, rec::opt_string(v, "type", R));
  (void)type;
  VYR_TRY_ASSIGN(auto index, rec::opt_u32(v, "index", R, true));
  ev.index = index;
  VYR_TRY_ASSIGN(auto usage, rec::input_output_usage(rec::member(v, "usage"), "struct ClaudeUsage"));
  ev.usage = usage;
  if (const Json* b = rec::member(v, "content_block")) ev.content_block = *b;
  if (const Json* d = rec::member(v, "delta")) ev.delta = *d;
  if (const Json* m = rec::member(v, "message")) ev.message = *m;
  return ev;
}

// Yields an empty string for a non-object, a missing key or a non-string value.
std::string string_or_empty(const Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The last event: line and the last data: line in the text win. Events other than the ones handled
// below, and content blocks that are not tool_use, produce no piece.
StepResult read_messages_event(std::string_view event_text, MessagesStreamState& state) {
  std::string name, data;
  for (std::string_view raw : split_lines(event_text)) {
    std::string_view line = utf8::trim(raw);
    if (line.size() > 6 && line.starts_with("event: ")) name = std::string(utf8::trim(line.substr(7)));
    else if (line.size() >= 6 && line.starts_with("data: ")) data = std::string(utf8::trim(line.substr(6)));
  }
  auto nothing = [] { return StepResult(std::optional<CompletionPiece>{}); };
  auto some = [](CompletionPiece p) { return StepResult(std::optional<CompletionPiece>(std::move(p))); };
  if (name == "message_start") {
    auto ev = parse_claude_stream_event(data);
    // A malformed message_start is ignored instead of failing the stream. Its input_tokens are
    // added to the state so that message_delta can report the prompt size.
    if (!ev) return nothing();
    const Json& msg = ev->message;
    if (msg.is_object()) {
      auto u = msg.find("usage");
      if (u != msg.end() && u->is_object()) {
        auto in = u->find("input_tokens");
        if (in != u->end() && in->is_number_unsigned())
          state.prompt_tokens_seen += static_cast<std::uint32_t>(in->get<std::uint64_t>());
      }
    }
    return nothing();
  }
  if (name == "content_block_start" || name == "content_block_delta" || name == "message_delta") {
    auto ev = parse_claude_stream_event(data);
    // For these three events, a data payload that does not parse is an InvalidResponse error.
    if (!ev) return model_error(ModelErrorKind::InvalidResponse, ev.error());
    if (name == "content_block_start") {
      const Json& block = ev->content_block;
      if (!block.is_object() || string_or_empty(block, "type") != "tool_use")
        return nothing();
      std::string id = string_or_empty(block, "id");
      // The id is remembered by block index so that later input_json_delta events, which carry
      // only the index, can name their call.
      if (!id.empty() && ev->index) state.block_ids[*ev->index] = id;
      return some(piece::ToolCallStart{id, string_or_empty(block, "name")});
    }
    if (name == "content_block_delta") {
      const Json& d = ev->delta;
      if (!d.is_object()) return nothing();
      auto t = d.find("type");
      if (t == d.end() || !t->is_string()) return nothing();
      const auto& type = t->get_ref<const std::string&>();
      if (type == "text_delta") return some(piece::TextDelta{string_or_empty(d, "text")});
      if (type == "thinking_delta") return some(piece::ReasoningDelta{string_or_empty(d, "thinking")});
      if (type == "input_json_delta") {
        std::uint32_t i = ev->index.value_or(0);
        auto found = state.block_ids.find(i);
        // Without a recorded id, the call is named toolu_ plus the index, and a missing index
        // counts as 0.
        std::string id = found != state.block_ids.end() ? found->second : "toolu_" + std::to_string(i);
        return some(piece::ToolCallArgumentsDelta{id, string_or_empty(d, "partial_json")});
      }
      return nothing();
    }
    // message_delta finishes the stream. With 120 prompt tokens seen and 35 output tokens, the
    // usage is 120, 35, 155. With none seen but usage present, it is 0, 35, 35. Otherwise no usage
    // is reported.
    std::optional<TokenUsage> usage;
    std::uint32_t out = ev->usage ? ev->usage->completion_tokens : 0;
    if (state.prompt_tokens_seen > 0) usage = TokenUsage{state.prompt_tokens_seen, out, state.prompt_tokens_seen + out};
    else if (ev->usage) usage = TokenUsage{0, out, out};
    return some(piece::Finished{usage});
  }
  if (name == "error") {
    auto parsed = read_strict(data);
    if (!parsed) return model_error(ModelErrorKind::InvalidResponse, parsed.error());
    const Json* err = &*parsed;
    // The error object may be nested under error or be the top-level value, and its message
    // defaults to unknown error.
    if (parsed->is_object() && parsed->contains("error")) err = &(*parsed)["error"];
    std::string message = "unknown error";
    if (err->is_object() && err->contains("message") && (*err)["message"].is_string())
      message = (*err)["message"].get<std::string>();
    // Only an invalid_request_error whose message mentions the context window or the maximum
    // context length counts as overflow; every other error event is Rejected.
    bool overflow = string_or_empty(*err, "type") == "invalid_request_error" &&
                    (message.find("context window") != std::string::npos ||
                     message.find("maximum context length") != std::string::npos);
    return model_error(overflow ? ModelErrorKind::ContextOverflow : ModelErrorKind::Rejected, message);
  }
  return nothing();
}

// Parses a whole response. id and type must be strings, each content block must be text, thinking
// or tool_use, and any other block type fails the parse.
std::expected<ModelCompletion, ModelError> parse_claude_body(std::string_view body) {
  auto fail = [](std::string m) { return model_error(ModelErrorKind::InvalidResponse, std::move(m)); };
  auto parsed = read_strict(body);
  if (!parsed) return fail(parsed.error());
  const Json& v = *parsed;
  constexpr std::string_view R = "struct ClaudeResponse";
  if (!v.is_object()) return fail(rec::type_error(v, R, R).error());
  for (const char* key : {"id", "type"})
    if (auto s = rec::req_string(v, key, R); !s) return fail(s.error());
  auto content = rec::opt_array(v, "content", R);
  if (!content) return fail(content.error());
  auto usage = rec::input_output_usage(rec::member(v, "usage"), "struct ClaudeUsage");
  if (!usage) return fail(usage.error());
  ModelCompletion completion;
  constexpr std::string_view B = "enum ResponseContentBlock";
  for (const Json& block : **content) {
    if (!block.is_object()) return fail(rec::type_error(block, B, B).error());
    auto type = rec::req_string(block, "type", B);
    if (!type) return fail(type.error());
    if (*type == "text") {
      auto t = rec::req_string(block, "text", B);
      if (!t) return fail(t.error());
      // Text blocks are concatenated, while a later thinking block replaces an earlier one.
      completion.text += *t;
    } else if (*type == "thinking") {
      auto t = rec::req_string(block, "thinking", B);
      if (!t) return fail(t.error());
      completion.reasoning = *t;
    } else if (*type == "tool_use") {
      auto id = rec::req_string(block, "id", B);
      if (!id) return fail(id.error());
      auto nm = rec::req_string(block, "name", B);
      if (!nm) return fail(nm.error());
      const Json* input = rec::member(block, "input");
      if (!input) return fail("missing field `input` in enum ResponseContentBlock");
      // The tool input is kept as compact JSON text, and a tool_use block with no input member
      // fails the parse.
      completion.tool_calls.push_back(ToolCall{*id, *nm, json::write_compact(*input)});
    } else {
      return fail("unknown variant `" + *type + "`, expected one of `text`, `thinking`, `tool_use`");
    }
  }
  completion.usage = *usage;
  return completion;
}

}  // namespace vyr::core::model
