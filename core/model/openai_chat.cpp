/*
 * Speaks the chat-completions protocol in both directions. chat_completions_request_body validates
 * a ModelRequest and writes the body, choosing thinking fields by the provider family that
 * chat_provider_family reads off the base URL. parse_chat_completion_body decodes a whole
 * response. For streams, read_chat_event joins an event's data lines and read_stream_chunk checks
 * the chunk's shape. The first choice then becomes CompletionPieces, with per-index tool-call
 * state kept in ChatStreamState until a finish_reason clears it.
 */
#include "core/model/openai_chat.hpp"

#include "core/model/record_reader.hpp"
#include "core/protocol/text.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::core::model {

namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Exact match against an already lower-case word, ignoring ASCII case; the size check skips the
// copy when the lengths differ.
bool equals_ascii_ci(std::string_view a, std::string_view lower) { return a.size() == lower.size() && ascii_lower(a) == lower; }

// Empty descriptions and null parameter schemas are left out of the function object rather than
// sent as empty values.
Json tool_object(const ModelTool& tool) {
  Json function = Json::object();
  function["name"] = tool.name;
  if (!tool.description.empty()) function["description"] = tool.description;
  if (!tool.parameters.is_null()) function["parameters"] = tool.parameters;
  return Json{{"type", "function"}, {"function", std::move(function)}};
}

Json thinking(const char* type) { return Json{{"type", type}}; }

}  // namespace

// Matches substrings of the lower-cased base URL in a fixed order and returns the first hit, so a
// URL containing two markers gets the earlier family. Anything else is Other.
ChatProviderFamily chat_provider_family(std::string_view base_url) {
  std::string url = ascii_lower(base_url);
  if (contains(url, "volces.com")) return ChatProviderFamily::Ark;
  if (contains(url, "deepseek.com")) return ChatProviderFamily::DeepSeek;
  if (contains(url, "moonshot")) return ChatProviderFamily::Moonshot;
  if (contains(url, "minimax")) return ChatProviderFamily::MiniMax;
  if (contains(url, "dashscope")) return ChatProviderFamily::DashScope;
  if (contains(url, "bigmodel")) return ChatProviderFamily::BigModel;
  return ChatProviderFamily::Other;
}

// Case-insensitive substring test on the model name. It forces thinking on under auto and selects
// the larger max_tokens for the Ark family.
bool is_seed_thinking_model(std::string_view model) {
  std::string m = ascii_lower(model);
  return contains(m, "seed-2.1") || contains(m, "seed-2-1") || contains(m, "seed2.1") || contains(m, "evolving");
}

// Wraps the base64 data in a data URL, defaulting the MIME type to image/png. Example: an empty
// type with data "AAA" gives "data:image/png;base64,AAA" as an image_url part. A non-image type
// becomes a file part, carrying the filename when one is set.
Json data_url_part(const ModelAttachment& attachment) {
  std::string mime = attachment.mime_type.empty() ? "image/png" : attachment.mime_type;
  std::string url = "data:" + mime + ";base64," + attachment.data_base64;
  if (mime.starts_with("image/")) return Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}};
  Json file{{"file_data", url}};
  if (!attachment.name.empty()) file["filename"] = attachment.name;
  return Json{{"type", "file"}, {"file", std::move(file)}};
}

// Drops everything between <think> and </think>, matching tags in any case and counting nesting
// depth, then trims. The lower-cased copy has the same byte positions as the text, so an index
// into one holds for the other. Example: "a<Think>x<think>y</think>z</think> b" gives "a b". An
// unclosed block drops the rest of the text, and a stray </think> at depth zero is kept.
std::string remove_think_blocks(std::string_view text) {
  std::string lower = ascii_lower(text);
  std::string_view low(lower);
  std::string out;
  out.reserve(text.size());
  std::size_t depth = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= 7 && low.substr(i, 7) == "<think>") {
      ++depth;
      i += 7;
    } else if (depth == 0) {
      out.push_back(text[i++]);
    } else if (text.size() - i >= 8 && low.substr(i, 8) == "</think>") {
      --depth;
      i += 8;
    } else {
      ++i;
    }
  }
  return std::string(utf8::trim(out));
}

std::expected<Json, ModelError> chat_completions_request_body(const ModelRequest& request,
                                                              const ChatAdapterSettings& settings) {
  if (auto ok = validate_model_request(request); !ok) return std::unexpected(ok.error());
  // Model name precedence is the adapter setting, then the request, then a fixed default.
  std::string model = settings.model ? *settings.model : request.model ? *request.model : std::string("gpt-4");

  // Index of the last user message, which is where attachments go.
  std::optional<std::size_t> target;
  for (std::size_t i = 0; i < request.messages.size(); ++i)
    if (request.messages[i].role == "user") target = i;

  Json messages = Json::array();
  if (request.system) messages.push_back(Json{{"role", "system"}, {"content", *request.system}});
  for (std::size_t i = 0; i < request.messages.size(); ++i) {
    const auto& m = request.messages[i];
    // The target user message becomes a parts array: its text first, then one part per attachment
    // in request order.
    if (target && *target == i && !request.attachments.empty()) {
      Json parts = Json::array();
      parts.push_back(Json{{"type", "text"}, {"text", m.content}});
      for (const auto& a : request.attachments) parts.push_back(data_url_part(a));
      messages.push_back(Json{{"role", "user"}, {"content", std::move(parts)}});
    } else if (m.role == "tool") {
      messages.push_back(Json{{"role", "tool"}, {"content", m.content}, {"tool_call_id", m.tool_call_id}});
    } else if (m.role == "assistant") {
      // Assistant turns stored with tool calls are expanded back into content plus tool_calls;
      // content is null when the stored text was empty.
      if (auto turn = parse_stored_tool_turn(m.content)) {
        messages.push_back(
            Json{{"role", "assistant"}, {"content", turn->content}, {"tool_calls", std::move(turn->tool_calls)}});
      } else if (contains(m.content, "<think>")) {
        messages.push_back(Json{{"role", "assistant"}, {"content", remove_think_blocks(m.content)}});
      } else {
        messages.push_back(Json{{"role", "assistant"}, {"content", m.content}});
      }
    } else {
      messages.push_back(Json{{"role", m.role}, {"content", m.content}});
    }
  }
  // With no user message at all, attachments still go out, in a trailing user message that holds
  // only attachment parts.
  if (!target && !request.attachments.empty()) {
    Json parts = Json::array();
    for (const auto& a : request.attachments) parts.push_back(data_url_part(a));
    messages.push_back(Json{{"role", "user"}, {"content", std::move(parts)}});
  }

  Json body = Json::object();
  body["model"] = model;
  body["messages"] = std::move(messages);
  if (request.temperature) body["temperature"] = *request.temperature;
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : request.tools) tools.push_back(tool_object(t));
    body["tools"] = std::move(tools);
    body["tool_choice"] = "auto";
  }
  // Sent on every request, whatever the provider family.
  body["reasoning_split"] = true;

  auto family = chat_provider_family(settings.base_url);
  std::optional<std::string> effort = request.reasoning_effort;
  // The Ark family always gets a thinking field, because a missing effort counts as "auto" there.
  // Other families with no effort get no thinking fields.
  if (family == ChatProviderFamily::Ark && !effort) effort = "auto";
  if (effort) {
    const std::string& e = *effort;
    // Only the whole words "auto" and "off", in any ASCII case, are special. Words such as "high"
    // or " off" count as OtherWord.
    enum { Off, Auto, OtherWord } word = equals_ascii_ci(e, "auto") ? Auto : equals_ascii_ci(e, "off") ? Off : OtherWord;
    switch (family) {
      // Ark: off disables thinking, auto enables it for seed thinking models and stays auto
      // otherwise, and any other word enables it.
      case ChatProviderFamily::Ark:
        if (word == Off) body["thinking"] = thinking("disabled");
        else if (word == Auto) body["thinking"] = thinking(is_seed_thinking_model(model) ? "enabled" : "auto");
        else body["thinking"] = thinking("enabled");
        break;
      // DeepSeek: thinking is enabled unless the word is off, and any other word is also passed on
      // as reasoning_effort.
      case ChatProviderFamily::DeepSeek:
        body["thinking"] = thinking(word == Off ? "disabled" : "enabled");
        if (word == OtherWord) body["reasoning_effort"] = e;
        break;
      // Moonshot: auto maps to enabled thinking, while any other word is sent only as
      // reasoning_effort, with no thinking field.
      case ChatProviderFamily::Moonshot:
        if (word == Off) body["thinking"] = thinking("disabled");
        else if (word == Auto) body["thinking"] = thinking("enabled");
        else body["reasoning_effort"] = e;
        break;
      // MiniMax: the effort word itself is never sent, only disabled or adaptive.
      case ChatProviderFamily::MiniMax:
        body["thinking"] = thinking(word == Off ? "disabled" : "adaptive");
        break;
      // DashScope takes a boolean switch, plus reasoning_effort for other words.
      case ChatProviderFamily::DashScope:
        body["enable_thinking"] = word != Off;
        if (word == OtherWord) body["reasoning_effort"] = e;
        break;
      // BigModel receives no reasoning fields at all.
      case ChatProviderFamily::BigModel:
        break;
      // Other providers only see the word when it is neither auto nor off.
      case ChatProviderFamily::Other:
        if (word == OtherWord) body["reasoning_effort"] = e;
        break;
    }
  }
  // Ark bodies for the listed model names get a fixed max_tokens of 32768, whatever the effort.
  if (family == ChatProviderFamily::Ark) {
    std::string m = ascii_lower(model);
    if (is_seed_thinking_model(m) || contains(m, "seed-2.0") || contains(m, "seed-2-0") || contains(m, "seed-1.6") ||
        contains(m, "seed-1-6"))
      body["max_tokens"] = 32768;
  }
  return body;
}

namespace {

using rec::Err;

// Reads the optional usage member. Absent or null yields an empty optional, but once usage is
// present all three counts are required. The R strings name the record in error messages.
std::expected<std::optional<TokenUsage>, std::string> read_usage(const Json& obj) {
  const Json* u = rec::member(obj, "usage");
  if (!u || u->is_null()) return std::optional<TokenUsage>{};
  constexpr std::string_view R = "struct UsageDto";
  if (!u->is_object()) return rec::type_error(*u, R, R);
  TokenUsage usage;
  auto p = rec::req_u32(*u, "prompt_tokens", R);
  if (!p) return std::unexpected(p.error());
  auto c = rec::req_u32(*u, "completion_tokens", R);
  if (!c) return std::unexpected(c.error());
  auto t = rec::req_u32(*u, "total_tokens", R);
  if (!t) return std::unexpected(t.error());
  usage.prompt_tokens = *p;
  usage.completion_tokens = *c;
  usage.total_tokens = *t;
  return std::optional<TokenUsage>(usage);
}

// Decodes a whole chat-completion record. Every error is returned as text for
// parse_chat_completion_body to wrap.
std::expected<ModelCompletion, std::string> read_completion(const Json& v) {
  constexpr std::string_view R = "struct ChatCompletionResponse";
  if (!v.is_object()) return rec::type_error(v, R, R);
  VYR_TRY_ASSIGN(auto choices, rec::opt_array(v, "choices", R));
  VYR_TRY_ASSIGN(auto usage, read_usage(v));
  // Every choice is read (the record is read whole), only the first is used.
  std::optional<ModelCompletion> first;
  bool first_has_message = false;
  // A malformed later choice still fails the read, even though only choice 0 is kept.
  for (std::size_t i = 0; i < choices->size(); ++i) {
    const Json& choice = (*choices)[i];
    constexpr std::string_view C = "struct ChoiceDto";
    if (!choice.is_object()) return rec::type_error(choice, C, C);
    VYR_TRY_ASSIGN(auto finish, rec::opt_string(choice, "finish_reason", C));
    (void)finish;
    const Json* msg = rec::member(choice, "message");
    ModelCompletion completion;
    // A missing or null message is allowed while reading, but for the first choice it becomes the
    // "no message in choice" error below.
    bool has_message = msg && !msg->is_null();
    if (has_message) {
      constexpr std::string_view M = "struct MessageDto";
      if (!msg->is_object()) return rec::type_error(*msg, M, M);
      VYR_TRY_ASSIGN(auto content, rec::opt_string(*msg, "content", M));
      VYR_TRY_ASSIGN(auto reasoning, rec::opt_string(*msg, "reasoning_content", M));
      VYR_TRY_ASSIGN(auto calls, rec::opt_array(*msg, "tool_calls", M));
      // Null or absent content reads as empty text; reasoning_content stays optional.
      completion.text = content.value_or("");
      completion.reasoning = reasoning;
      for (const Json& call : *calls) {
        constexpr std::string_view T = "struct ToolCallResultDto";
        if (!call.is_object()) return rec::type_error(call, T, T);
        VYR_TRY_ASSIGN(auto id, rec::req_string(call, "id", T));
        VYR_TRY_ASSIGN(auto type, rec::opt_string(call, "type", T, false));
        (void)type;
        const Json* fn = rec::member(call, "function");
        constexpr std::string_view F = "struct FunctionResultDto";
        // function is required on each call, unlike type, which is read and then ignored.
        if (!fn) return Err("missing field `function` in struct ToolCallResultDto");
        if (!fn->is_object()) return rec::type_error(*fn, F, F);
        VYR_TRY_ASSIGN(auto name, rec::req_string(*fn, "name", F));
        VYR_TRY_ASSIGN(auto args, rec::req_string(*fn, "arguments", F));
        completion.tool_calls.push_back(ToolCall{id, name, args});
      }
    }
    if (i == 0) {
      first = std::move(completion);
      first_has_message = has_message;
    }
  }
  // The leading \x01 byte marks these messages as produced here; parse_chat_completion_body
  // removes it before reporting.
  if (!first) return Err("\x01no choices in response");
  if (!first_has_message) return Err("\x01no message in choice");
  // Top-level usage is attached to the first choice's completion.
  first->usage = usage;
  return std::move(*first);
}

}  // namespace

// Reads the body strictly, refusing repeated member names, and reports every failure as
// InvalidResponse.
std::expected<ModelCompletion, ModelError> parse_chat_completion_body(std::string_view body) {
  auto v = read_strict(body);
  if (!v) return model_error(ModelErrorKind::InvalidResponse, v.error());
  auto c = read_completion(*v);
  if (!c) {
    std::string msg = c.error();
    if (!msg.empty() && msg[0] == '\x01') msg.erase(0, 1);
    return model_error(ModelErrorKind::InvalidResponse, msg);
  }
  return std::move(*c);
}

// Checks one stream payload against the chunk shape. choices and delta may be missing, index is
// required on each tool-call delta, and a null function leaves name and arguments empty. A
// non-null error object is captured too.
std::expected<StreamChunk, std::string> read_stream_chunk(std::string_view payload) {
  auto v = read_strict(payload);
  if (!v) return std::unexpected(v.error());
  constexpr std::string_view R = "struct StreamChunk";
  if (!v->is_object()) return rec::type_error(*v, R, R);
  StreamChunk chunk;
  VYR_TRY_ASSIGN(auto choices, rec::opt_array(*v, "choices", R));
  VYR_TRY_ASSIGN(auto usage, read_usage(*v));
  chunk.usage = usage;
  for (const Json& c : *choices) {
    constexpr std::string_view C = "struct StreamChoiceDto";
    if (!c.is_object()) return rec::type_error(c, C, C);
    StreamChoice choice;
    VYR_TRY_ASSIGN(auto finish, rec::opt_string(c, "finish_reason", C));
    choice.finish_reason = finish;
    if (const Json* d = rec::member(c, "delta")) {
      constexpr std::string_view D = "struct StreamDeltaDto";
      if (!d->is_object()) return rec::type_error(*d, D, D);
      VYR_TRY_ASSIGN(auto content, rec::opt_string(*d, "content", D));
      VYR_TRY_ASSIGN(auto reasoning, rec::opt_string(*d, "reasoning_content", D));
      VYR_TRY_ASSIGN(auto calls, rec::opt_array(*d, "tool_calls", D));
      choice.content = content;
      choice.reasoning_content = reasoning;
      for (const Json& t : *calls) {
        constexpr std::string_view T = "struct StreamToolCallDto";
        if (!t.is_object()) return rec::type_error(t, T, T);
        StreamToolCallDelta delta;
        VYR_TRY_ASSIGN(auto index, rec::req_u32(t, "index", T));
        VYR_TRY_ASSIGN(auto id, rec::opt_string(t, "id", T));
        VYR_TRY_ASSIGN(auto type, rec::opt_string(t, "type", T));
        (void)type;
        delta.index = index;
        delta.id = id;
        if (const Json* f = rec::member(t, "function"); f && !f->is_null()) {
          constexpr std::string_view F = "struct StreamFunctionDto";
          if (!f->is_object()) return rec::type_error(*f, F, F);
          VYR_TRY_ASSIGN(auto name, rec::opt_string(*f, "name", F));
          VYR_TRY_ASSIGN(auto args, rec::opt_string(*f, "arguments", F));
          delta.name = name;
          delta.arguments = args;
        }
        choice.tool_calls.push_back(std::move(delta));
      }
    }
    chunk.choices.push_back(std::move(choice));
  }
  // The error member is read even when choices are present; read_chat_event checks it before
  // looking at any choice.
  if (const Json* e = rec::member(*v, "error"); e && !e->is_null()) {
    constexpr std::string_view E = "struct StreamErrorDto";
    if (!e->is_object()) return rec::type_error(*e, E, E);
    StreamErrorDto err;
    VYR_TRY_ASSIGN(auto message, rec::opt_string(*e, "message", E));
    VYR_TRY_ASSIGN(auto code, rec::opt_string(*e, "code", E));
    err.message = message;
    err.code = code;
    chunk.error = err;
  }
  return chunk;
}

// Collects the event's lines into one payload joined by newlines. Blank lines and lines starting
// with ':' are skipped, and a data: prefix is removed along with any white space after it.
std::expected<std::vector<CompletionPiece>, ModelError> read_chat_event(std::string_view event_text,
                                                                        ChatStreamState& state) {
  std::string joined;
  bool any = false;
  for (std::string_view raw : split_lines(event_text)) {
    std::string_view line = utf8::trim(raw);
    if (line.empty() || line.front() == ':') continue;
    std::string_view part = line;
    // A line without a data prefix is kept whole, so other field lines also become part of the
    // payload.
    if (line.starts_with("data: ")) part = line.substr(6);
    else if (line.starts_with("data:")) part = line.substr(5);
    // part still points at line's first byte only when no prefix was cut, so this pointer
    // comparison tells whether the line was a data line.
    if (part.data() != line.data()) {
      // Leading white space of a data payload is dropped.
      std::string_view t = utf8::trim(part);
      part = part.substr(static_cast<std::size_t>(t.data() - part.data()));
    }
    if (any) joined += '\n';
    joined += part;
    any = true;
  }
  std::string_view payload(joined);
  // A second data: prefix left at the very start of the joined text is also cut.
  if (payload.starts_with("data: ")) payload.remove_prefix(6);
  payload = utf8::trim(payload);
  std::vector<CompletionPiece> pieces;
  // Empty payloads and the [DONE] marker produce no pieces and no error.
  if (payload.empty() || payload == "[DONE]") return pieces;
  auto chunk = read_stream_chunk(payload);
  if (!chunk) return model_error(ModelErrorKind::InvalidResponse, chunk.error());
  if (chunk->error) {
    std::string message = chunk->error->message.value_or("unknown stream error");
    // An error whose code is context_length_exceeded, or whose message mentions the context window
    // or maximum context length, becomes ContextOverflow; all others are Rejected. A missing
    // message reads as "unknown stream error".
    bool overflow = chunk->error->code == std::optional<std::string>("context_length_exceeded") ||
                    contains(message, "context window") || contains(message, "maximum context length");
    return model_error(overflow ? ModelErrorKind::ContextOverflow : ModelErrorKind::Rejected, message);
  }
  // A chunk with no choices yields only a Finished piece, and only when it carries usage.
  if (chunk->choices.empty()) {
    if (chunk->usage) pieces.push_back(piece::Finished{chunk->usage});
    return pieces;
  }
  // Only the first choice is turned into pieces; within one event, text comes before reasoning.
  auto& choice = chunk->choices.front();
  if (choice.content && !choice.content->empty()) pieces.push_back(piece::TextDelta{*choice.content});
  if (choice.reasoning_content && !choice.reasoning_content->empty())
    pieces.push_back(piece::ReasoningDelta{*choice.reasoning_content});
  // Tool-call deltas are keyed by index. The first delta for an index opens the call, falling back
  // to the id call_<index> when no non-blank id arrives. Until the call has started, later deltas
  // may still set its id and name. ToolCallStart is emitted once, when a name is known, and each
  // argument fragment is tagged with the call's id at that moment. Example: index 2 with no id and
  // name f gives ToolCallStart{call_2, f}.
  for (auto& delta : choice.tool_calls) {
    bool has_id = delta.id && !utf8::is_blank(*delta.id);
    bool has_name = delta.name && !utf8::is_blank(*delta.name);
    auto it = state.open_calls.find(delta.index);
    if (it == state.open_calls.end()) {
      ChatStreamState::OpenCall call;
      call.id = has_id ? *delta.id : "call_" + std::to_string(delta.index);
      call.name = has_name ? *delta.name : std::string();
      it = state.open_calls.emplace(delta.index, std::move(call)).first;
    } else if (!it->second.started) {
      if (has_id) it->second.id = *delta.id;
      if (has_name) it->second.name = *delta.name;
    }
    auto& call = it->second;
    if (!call.started && !call.name.empty()) {
      call.started = true;
      pieces.push_back(piece::ToolCallStart{call.id, call.name});
    }
    if (delta.arguments && !delta.arguments->empty())
      pieces.push_back(piece::ToolCallArgumentsDelta{call.id, *delta.arguments});
  }
  // A finish_reason ends the answer. Finished carries the chunk's usage, and the open calls are
  // cleared so the next answer starts from empty state.
  if (choice.finish_reason) {
    pieces.push_back(piece::Finished{chunk->usage});
    state.open_calls.clear();
  }
  return pieces;
}

}  // namespace vyr::core::model
