/*
 * Builds Responses-protocol request bodies from a ModelRequest and reads answers back, either as a
 * whole JSON body or as SSE stream events. To build a request, each stored message becomes input
 * items: stored assistant tool turns become an optional output_text message plus function_call
 * items, tool messages become function_call_output items, and user messages carry attachments as
 * data-URL input_image parts. The stream path decodes each data line strictly through the rec
 * helpers and yields at most one CompletionPiece per call. The caller-owned ItemIdMap links output
 * item ids to call ids, so later argument deltas that name only an item_id still reach the right
 * call. The body reader collects message text, joined reasoning summaries and function calls.
 */
#include "core/model/openai_responses.hpp"

#include "core/model/record_reader.hpp"
#include "core/protocol/text.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::core::model {

namespace {

Json text_part(const char* type, const std::string& text) { return Json{{"text", text}, {"type", type}}; }

Json message_item(const std::string& role, Json content) {
  return Json{{"content", std::move(content)}, {"role", role}, {"type", "message"}};
}

// Returns the fallback when obj is not an object, the key is absent or the value is not a string,
// so wrong types never fail the request.
std::string string_member(const Json& obj, const char* key, std::string fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

}  // namespace

std::expected<Json, ModelError> responses_request_body(const ModelRequest& request, const ResponsesSettings& settings) {
  if (auto ok = validate_model_request(request); !ok) return std::unexpected(ok.error());
  // The settings model wins over the request model, and "gpt-5" is used only when neither is set.
  std::string model = settings.model ? *settings.model : request.model ? *request.model : std::string("gpt-5");
  Json input = Json::array();
  for (const auto& m : request.messages) {
    if (m.role == "assistant") {
      // Content that reads as a stored tool turn is replayed as items; any other assistant content
      // goes out whole as one output_text message.
      if (auto turn = parse_stored_tool_turn(m.content)) {
        if (turn->content.is_string())
          input.push_back(message_item("assistant", Json::array({text_part("output_text", turn->content.get<std::string>())})));
        for (const Json& call : turn->tool_calls) {
          // A call without a function object gets a null fn, so string_member yields "{}"
          // arguments and an empty name.
          Json fn = call.is_object() && call.contains("function") ? call["function"] : Json();
          input.push_back(Json{{"arguments", string_member(fn, "arguments", "{}")},
                               {"call_id", string_member(call, "id", "")},
                               {"name", string_member(fn, "name", "")},
                               {"type", "function_call"}});
        }
      } else {
        input.push_back(message_item("assistant", Json::array({text_part("output_text", m.content)})));
      }
    } else if (m.role == "tool") {
      // The call id comes from a "request_id" string in the tool content when that content parses
      // as JSON; otherwise it stays empty. The whole content is still sent as the output.
      std::string call_id;
      json::ReadOptions options;
      if (auto doc = json::read_document(m.content, options)) call_id = string_member(doc->value, "request_id", "");
      input.push_back(Json{{"call_id", call_id}, {"output", m.content}, {"type", "function_call_output"}});
    } else if (m.role == "user" && !request.attachments.empty()) {
      Json parts = Json::array({text_part("input_text", m.content)});
      for (const auto& a : request.attachments) {
        // An attachment with no MIME type is labelled image/png in its data URL.
        std::string mime = a.mime_type.empty() ? "image/png" : a.mime_type;
        parts.push_back(Json{{"image_url", "data:" + mime + ";base64," + a.data_base64}, {"type", "input_image"}});
      }
      input.push_back(message_item("user", std::move(parts)));
    } else {
      input.push_back(message_item(m.role, Json::array({text_part("input_text", m.content)})));
    }
  }
  Json body = Json::object();
  body["model"] = model;
  body["input"] = std::move(input);
  body["store"] = false;
  if (request.system) body["instructions"] = *request.system;
  if (request.temperature) body["temperature"] = *request.temperature;
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : request.tools) {
      Json tool{{"name", t.name}, {"strict", false}, {"type", "function"}};
      if (!t.description.empty()) tool["description"] = t.description;
      // A tool with null parameters gets an empty object schema, so every function tool has a
      // parameters member.
      tool["parameters"] = t.parameters.is_null() ? Json{{"properties", Json::object()}, {"type", "object"}} : t.parameters;
      tools.push_back(std::move(tool));
    }
    body["tools"] = std::move(tools);
  }
  // The summary "auto" request is what produces the reasoning_summary_text deltas and the summary
  // parts that the readers below turn into reasoning.
  if (request.reasoning_effort) body["reasoning"] = Json{{"effort", *request.reasoning_effort}, {"summary", "auto"}};
  return body;
}

namespace {

// A nullable string member: absent and null both read as absent.
std::expected<std::optional<std::string>, std::string> nullable_message(const Json* obj, const char* key,
                                                                        std::string_view record) {
  // Both a null pointer (member absent) and a JSON null read as no message; any other non-object
  // fails with the record name as the expected type.
  if (!obj || obj->is_null()) return std::optional<std::string>{};
  if (!obj->is_object()) return rec::type_error(*obj, record, record);
  return rec::opt_string(*obj, key, record);
}

struct StreamItem {
  std::string type, id, call_id, name, arguments;
};

// Reads the output item of an envelope. An absent or null item is no item. Each of the five string
// fields reads as "" when absent.
std::expected<std::optional<StreamItem>, std::string> read_item(const Json* v) {
  if (!v || v->is_null()) return std::optional<StreamItem>{};
  constexpr std::string_view R = "struct StreamItem";
  if (!v->is_object()) return rec::type_error(*v, R, R);
  StreamItem item;
  for (auto [key, field] : {std::pair{"type", &item.type}, std::pair{"id", &item.id}, std::pair{"call_id", &item.call_id},
                            std::pair{"name", &item.name}, std::pair{"arguments", &item.arguments}}) {
    // null_ok is false here, so a null in any of these fields fails the whole payload instead of
    // reading as "".
    VYR_TRY_ASSIGN(auto s, rec::opt_string(*v, key, R, false));
    *field = s.value_or("");
  }
  return std::optional<StreamItem>(std::move(item));
}

// Decodes one data payload. Every envelope field is read before the type is dispatched, so a
// wrong-typed member fails the payload even when the event type would ignore it.
StepResult decode_payload(ItemIdMap& item_ids, std::string_view payload) {
  auto parsed = read_strict(payload);
  auto fail = [](std::string m) { return model_error(ModelErrorKind::InvalidResponse, std::move(m)); };
  if (!parsed) return fail(parsed.error());
  const Json& v = *parsed;
  constexpr std::string_view R = "struct StreamEnvelope";
  if (!v.is_object()) return fail(rec::type_error(v, R, R).error());
  auto type = rec::req_string(v, "type", R);
  if (!type) return fail(type.error());
  auto delta = rec::opt_string(v, "delta", R);
  if (!delta) return fail(delta.error());
  auto item_id = rec::opt_string(v, "item_id", R);
  if (!item_id) return fail(item_id.error());
  auto call_id = rec::opt_string(v, "call_id", R);
  if (!call_id) return fail(call_id.error());
  auto item = read_item(rec::member(v, "item"));
  if (!item) return fail(item.error());
  // The response state and the envelope error are read whole so that a wrong type fails the payload.
  const Json* response = rec::member(v, "response");
  std::optional<TokenUsage> usage;
  std::optional<std::string> incomplete_reason, response_error;
  bool has_response = response && !response->is_null();
  // Usage, the incomplete reason and the response error are taken only from an object-valued
  // response. A null or absent response leaves all three empty.
  if (has_response) {
    constexpr std::string_view S = "struct StreamResponse";
    if (!response->is_object()) return fail(rec::type_error(*response, S, S).error());
    auto u = rec::input_output_usage(rec::member(*response, "usage"), "struct ResponsesUsage");
    if (!u) return fail(u.error());
    usage = *u;
    auto r = nullable_message(rec::member(*response, "incomplete_details"), "reason", "struct StreamIncompleteDetails");
    if (!r) return fail(r.error());
    incomplete_reason = *r;
    auto e = nullable_message(rec::member(*response, "error"), "message", "struct StreamError");
    if (!e) return fail(e.error());
    response_error = *e;
  }
  auto envelope_error = nullable_message(rec::member(v, "error"), "message", "struct StreamError");
  if (!envelope_error) return fail(envelope_error.error());

  const std::string& t = *type;
  auto nothing = [] { return StepResult(std::optional<CompletionPiece>{}); };
  auto some = [](CompletionPiece p) { return StepResult(std::optional<CompletionPiece>(std::move(p))); };
  // Empty deltas give no piece rather than an empty TextDelta.
  if (t == "response.output_text.delta") {
    if (*delta && !(*delta)->empty()) return some(piece::TextDelta{**delta});
    return nothing();
  }
  if (t == "response.reasoning_text.delta" || t == "response.reasoning_summary_text.delta") {
    if (*delta && !(*delta)->empty()) return some(piece::ReasoningDelta{**delta});
    return nothing();
  }
  // Only function_call items matter. The call id falls back to the item id, e.g. id "fc_1" with
  // call_id "call_9" gives cid "call_9", while id "fc_1" with no call_id gives cid "fc_1".
  if (t == "response.output_item.added" || t == "response.output_item.done") {
    if (!*item || (*item)->type != "function_call") return nothing();
    const StreamItem& it = **item;
    std::string cid = it.call_id.empty() ? it.id : it.call_id;
    if (t == "response.output_item.added") {
      // The mapping is stored only when both ids are non-empty and differ; in the example it
      // records item_ids["fc_1"] = "call_9".
      if (!it.id.empty() && !cid.empty() && it.id != cid) item_ids[it.id] = cid;
      if (!cid.empty() && !it.name.empty()) return some(piece::ToolCallStart{cid, it.name});
      return nothing();
    }
    // The done event carries the full arguments string, which is passed on as the complete call.
    if (!cid.empty() && !it.name.empty()) return some(piece::ToolCallComplete{cid, it.name, it.arguments});
    return nothing();
  }
  if (t == "response.function_call_arguments.delta") {
    std::string cid;
    // A call_id on the event is preferred. Otherwise the item_id is looked up in the map, and an
    // item_id seen in no mapped added event drops the delta.
    if (*call_id && !(*call_id)->empty()) {
      cid = **call_id;
    } else if (*item_id) {
      auto found = item_ids.find(**item_id);
      if (found == item_ids.end()) return nothing();
      cid = found->second;
    } else {
      return nothing();
    }
    if (!cid.empty() && *delta && !(*delta)->empty()) return some(piece::ToolCallArgumentsDelta{cid, **delta});
    return nothing();
  }
  // Finished carries the response usage, which is empty when the envelope had no usage record.
  if (t == "response.completed") return some(piece::Finished{usage});
  // Both incomplete and failed answers become InvalidResponse errors that carry the provider's
  // reason when one was given.
  if (t == "response.incomplete")
    return model_error(ModelErrorKind::InvalidResponse, "response incomplete: " + incomplete_reason.value_or("unknown"));
  if (t == "response.failed")
    return model_error(ModelErrorKind::InvalidResponse,
                       "response failed: " + response_error.value_or("responses stream failed"));
  // A top-level error event is reported as Rejected rather than InvalidResponse. Any other event
  // type yields nothing.
  if (t == "error") return model_error(ModelErrorKind::Rejected, envelope_error->value_or("responses stream error"));
  return nothing();
}

}  // namespace

// Walks the lines of one SSE event. Blank, comment and event/id/retry lines are skipped. A "data:"
// prefix is stripped with or without one space, and a line without the prefix is decoded whole.
StepResult parse_responses_stream(ItemIdMap& item_ids, std::string_view event_text) {
  for (std::string_view raw : split_lines(event_text)) {
    std::string_view line = utf8::trim(raw);
    if (line.empty() || line.starts_with(":") || line.starts_with("event:") || line.starts_with("id:") ||
        line.starts_with("retry:"))
      continue;
    std::string_view payload = line;
    if (line.starts_with("data: ")) payload = line.substr(6);
    else if (line.starts_with("data:")) payload = line.substr(5);
    if (payload.empty() || payload == "[DONE]") continue;
    auto result = decode_payload(item_ids, payload);
    // The first error or the first piece ends the walk, so any later data lines in the same event
    // are not read.
    if (!result || *result) return result;
  }
  return std::optional<CompletionPiece>{};
}

// Reads a whole Responses object. An absent "output" reads as empty, but a null one fails because
// null_ok is false; an absent or null usage reads as no usage.
std::expected<ModelCompletion, ModelError> parse_responses_body(std::string_view body) {
  auto fail = [](std::string m) { return model_error(ModelErrorKind::InvalidResponse, std::move(m)); };
  auto parsed = read_strict(body);
  if (!parsed) return fail(parsed.error());
  const Json& v = *parsed;
  constexpr std::string_view R = "struct ResponsesObject";
  if (!v.is_object()) return fail(rec::type_error(v, R, R).error());
  auto output = rec::opt_array(v, "output", R, false);
  if (!output) return fail(output.error());
  auto usage = rec::input_output_usage(rec::member(v, "usage"), "struct ResponsesUsage");
  if (!usage) return fail(usage.error());
  ModelCompletion completion;
  std::vector<std::string> summaries;
  constexpr std::string_view I = "struct ResponsesOutputItem";
  constexpr std::string_view P = "struct ResponsesContentPart";
  for (const Json& item : **output) {
    if (!item.is_object()) return fail(rec::type_error(item, I, I).error());
    // The slots hold type, call_id, name and arguments in that order, each read as "" when absent.
    std::string fields[4];
    const char* names[4] = {"type", "call_id", "name", "arguments"};
    for (int i = 0; i < 4; ++i) {
      auto s = rec::opt_string(item, names[i], I, false);
      if (!s) return fail(s.error());
      fields[i] = s->value_or("");
    }
    // parts[0] holds the content list and parts[1] the summary list. Both are read for every item,
    // so a malformed part fails the body even in an item whose type ignores it.
    std::vector<std::pair<std::string, std::string>> parts[2];
    const char* lists[2] = {"content", "summary"};
    for (int l = 0; l < 2; ++l) {
      auto arr = rec::opt_array(item, lists[l], I, false);
      if (!arr) return fail(arr.error());
      for (const Json& p : **arr) {
        if (!p.is_object()) return fail(rec::type_error(p, P, P).error());
        auto pt = rec::opt_string(p, "type", P, false);
        if (!pt) return fail(pt.error());
        auto tx = rec::opt_string(p, "text", P, false);
        if (!tx) return fail(tx.error());
        parts[l].emplace_back(pt->value_or(""), tx->value_or(""));
      }
    }
    if (fields[0] == "message") {
      // Message parts typed output_text, or with no type, are concatenated with no separator.
      for (auto& [type, text] : parts[0])
        if (type == "output_text" || type.empty()) completion.text += text;
    } else if (fields[0] == "reasoning") {
      for (auto& [type, text] : parts[1])
        if (!text.empty()) summaries.push_back(text);
    } else if (fields[0] == "function_call") {
      // The call id here is call_id alone, with no fallback to the item id.
      completion.tool_calls.push_back(ToolCall{fields[1], fields[2], fields[3]});
    }
  }
  // Non-empty summary texts are joined by line feeds, e.g. "a" and "b" give "a\nb". With no
  // summaries, reasoning is left unset.
  if (!summaries.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < summaries.size(); ++i) {
      if (i) joined += '\n';
      joined += summaries[i];
    }
    completion.reasoning = std::move(joined);
  }
  completion.usage = *usage;
  return completion;
}

}  // namespace vyr::core::model
