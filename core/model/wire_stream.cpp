/*
 * Turns a relayed provider HTTP answer into one ModelCompletion for the chat, Responses and
 * Anthropic messages protocols. Status, mode and size are checked first. A JSON body must show its
 * own end marker (a stop reason or a completed status) before the protocol's body parser runs. An
 * SSE body is split into events by SseSplitter, each event goes to the protocol's stream reader
 * with per-answer state, and the pieces are folded into the completion by apply_piece. Separately,
 * event_confirms must see a provider end marker, and the result is returned only when that marker
 * and the finished flag are both present and every tool call has an id and a name.
 */
#include "core/model/wire_stream.hpp"

#include "core/model/claude.hpp"
#include "core/model/openai_chat.hpp"
#include "core/model/openai_responses.hpp"
#include "core/protocol/text.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::core::model {

namespace {

// Incrementally splits SSE bytes into events. pending_ holds a partial line across feed calls, and
// current_ gathers the non-empty lines of the event in progress. A blank line ends an event.
// Events are appended to the caller's vector, which must outlive the splitter.
class SseSplitter {
 public:
  explicit SseSplitter(std::vector<std::string>& events) : events_(events) {}

  void feed(std::string_view bytes) {
    std::size_t start = 0;
    while (true) {
      std::size_t nl = bytes.find('\n', start);
      if (nl == std::string_view::npos) {
        pending_.append(bytes.substr(start));
        return;
      }
      pending_.append(bytes.substr(start, nl - start));
      line();
      start = nl + 1;
    }
  }

  void finish() {
    // A last line without a trailing newline is still counted, and the last event is emitted even
    // without a closing blank line.
    if (!pending_.empty()) line();
    flush();
  }

 private:
  void line() {
    // Invalid UTF-8 is replaced only once a whole line is buffered, so a multibyte character cut
    // by a 4096-byte slice boundary is rejoined in pending_ before the check.
    std::string text = utf8::replace_invalid(pending_);
    pending_.clear();
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    if (text.empty()) {
      flush();
      return;
    }
    if (!current_.empty()) current_ += '\n';
    current_ += text;
  }
  void flush() {
    // The string is cleared after the move so that the next event starts from an empty buffer.
    if (!current_.empty()) events_.push_back(std::move(current_));
    current_.clear();
  }

  std::vector<std::string>& events_;
  std::string pending_;
  std::string current_;
};

// False for a non-object, a missing key or a non-string value. Matching is exact and
// case-sensitive.
bool one_of(const Json& obj, const char* key, std::initializer_list<std::string_view> values) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  for (auto v : values)
    if (it->get_ref<const std::string&>() == v) return true;
  return false;
}

bool chat_confirms(const Json& v) {
  if (!v.is_object()) return false;
  auto choices = v.find("choices");
  if (choices == v.end() || !choices->is_array() || choices->empty()) return false;
  // Only the first choice is checked, and only "stop" or "tool_calls" confirm; e.g. "length" does
  // not.
  return one_of((*choices)[0], "finish_reason", {"stop", "tool_calls"});
}

bool event_confirms(std::string_view event_text, WireProtocol protocol) {
  std::string joined;
  bool any = false;
  // Gathers the data lines of the event, dropping the prefix and leading whitespace, and joins
  // several lines with line feeds as SSE requires.
  for (std::string_view raw : split_lines(event_text)) {
    std::string_view line = utf8::trim(raw);
    if (!line.starts_with("data:")) continue;
    std::string_view rest = line.substr(5);
    std::string_view trimmed = utf8::trim(rest);
    rest = rest.substr(static_cast<std::size_t>(trimmed.data() - rest.data()));
    if (any) joined += '\n';
    joined += rest;
    any = true;
  }
  // An event can only confirm when its text names the deciding member; skip the parse otherwise
  // (a text with escapes is always parsed, since member names may be spelled with them).
  const char* needle = protocol == WireProtocol::OpenAiChat          ? "finish_reason"
                       : protocol == WireProtocol::OpenAiResponses   ? "response.completed"
                                                                     : "stop_reason";
  if (joined.find(needle) == std::string::npos && joined.find("\\u") == std::string::npos) return false;
  json::ReadOptions options;
  auto doc = json::read_document(joined, options);
  if (!doc) return false;
  const Json& v = doc->value;
  if (!v.is_object()) return false;
  switch (protocol) {
    case WireProtocol::OpenAiResponses: {
      if (!one_of(v, "type", {"response.completed"})) return false;
      auto r = v.find("response");
      // A completed event with no response object or no status string still confirms; only a
      // status other than "completed" refuses.
      if (r == v.end() || !r->is_object()) return true;
      auto s = r->find("status");
      if (s == r->end() || !s->is_string()) return true;
      return s->get_ref<const std::string&>() == "completed";
    }
    case WireProtocol::AnthropicMessages: {
      if (!one_of(v, "type", {"message_delta"})) return false;
      auto d = v.find("delta");
      // Only these three stop reasons confirm; any other reason, such as max_tokens, leaves the
      // stream unconfirmed.
      return d != v.end() && one_of(*d, "stop_reason", {"end_turn", "tool_use", "stop_sequence"});
    }
    case WireProtocol::OpenAiChat:
      return chat_confirms(v);
  }
  return false;
}

std::unexpected<ModelError> invalid(const char* message) {
  return model_error(ModelErrorKind::InvalidResponse, message);
}

}  // namespace

std::vector<std::string> split_sse_events(std::string_view body) {
  std::vector<std::string> events;
  SseSplitter splitter(events);
  // Feeds the body in 4096-byte slices, e.g. 10000 bytes go in as 4096, 4096 and 1808.
  for (std::size_t off = 0; off < body.size(); off += 4096) splitter.feed(body.substr(off, 4096));
  splitter.finish();
  return events;
}

std::expected<ModelCompletion, ModelError> decode_provider_response(ResponseMode requested, WireProtocol protocol,
                                                                    const WireResponse& response) {
  if (response.status < 200 || response.status > 299)
    return model_error(ModelErrorKind::HttpStatus, "provider HTTP request rejected");
  // A body larger than kMaxProviderBody (16777216 bytes) or a mode other than the requested one is
  // refused before any parsing.
  if (response.response_mode != requested || response.body.size() > kMaxProviderBody)
    return invalid("provider response mode or size rejected");

  if (requested == ResponseMode::Json) {
    json::ReadOptions options;
    // This parse only checks the end marker; the protocol's body parser then reads the same text
    // again.
    auto doc = json::read_document(response.body, options);
    if (!doc) return invalid("invalid provider JSON");
    const Json& v = doc->value;
    switch (protocol) {
      case WireProtocol::AnthropicMessages:
        if (!one_of(v, "stop_reason", {"end_turn", "tool_use", "stop_sequence"}))
          return invalid("provider completion unconfirmed");
        return parse_claude_body(response.body);
      case WireProtocol::OpenAiResponses:
        if (!one_of(v, "status", {"completed"})) return invalid("provider completion unconfirmed");
        return parse_responses_body(response.body);
      case WireProtocol::OpenAiChat:
        if (!chat_confirms(v)) return invalid("provider completion unconfirmed");
        return parse_chat_completion_body(response.body);
    }
    return invalid("provider completion unconfirmed");
  }

  ModelCompletion completion;
  bool finished = false;
  bool confirmed = false;
  // Each protocol's stream state is fresh for this answer and lives across all of its events.
  ItemIdMap item_ids;
  MessagesStreamState messages_state;
  ChatStreamState chat_state;
  for (const std::string& event : split_sse_events(response.body)) {
    // Confirmation is checked on every event until the first match and never reset.
    if (!confirmed && event_confirms(event, protocol)) confirmed = true;
    if (protocol == WireProtocol::OpenAiChat) {
      auto pieces = read_chat_event(event, chat_state);
      if (!pieces) return std::unexpected(pieces.error());
      // A chat event may yield several pieces, which are applied in order.
      for (auto& p : *pieces) apply_piece(completion, std::move(p), finished);
    } else {
      StepResult step = protocol == WireProtocol::OpenAiResponses ? parse_responses_stream(item_ids, event)
                                                                  : read_messages_event(event, messages_state);
      if (!step) return std::unexpected(step.error());
      if (*step) apply_piece(completion, std::move(**step), finished);
    }
  }
  // The stream must both show the provider's end marker and have set finished through apply_piece.
  // A truncated stream fails here even when its earlier pieces parsed.
  if (!confirmed || !finished) return invalid("stream ended without completion");
  for (const auto& call : completion.tool_calls)
    if (call.id.empty() || call.name.empty()) return invalid("incomplete tool call");
  return completion;
}

}  // namespace vyr::core::model
