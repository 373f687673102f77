/*
 * Shared helpers for the adapters. apply_piece folds streamed pieces into one ModelCompletion, and
 * validate_model_request runs the common request checks. The rest read JSON strictly, unpack
 * stored tool turns and lower-case ASCII. apply_piece matches tool-call pieces by id, so start,
 * argument and complete pieces for one call land in a single ToolCall.
 */
#include "core/model/model_types.hpp"

#include <charconv>
#include <cmath>

namespace vyr::core::model {

namespace {
// Returns the call with this id, or appends an empty one when none exists yet, so a piece for an
// unseen id still creates its call.
ToolCall& call_for(ModelCompletion& completion, const std::string& id) {
  for (auto& call : completion.tool_calls)
    if (call.id == id) return call;
  completion.tool_calls.push_back(ToolCall{id, {}, {}});
  return completion.tool_calls.back();
}
}  // namespace

void apply_piece(ModelCompletion& completion, CompletionPiece p, bool& finished) {
  std::visit(
      [&](auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, piece::TextDelta>) {
          completion.text += v.text;
        } else if constexpr (std::is_same_v<T, piece::ReasoningDelta>) {
          if (!completion.reasoning) completion.reasoning.emplace();
          *completion.reasoning += v.text;
        } else if constexpr (std::is_same_v<T, piece::ToolCallStart>) {
          call_for(completion, v.id).name = std::move(v.name);
        } else if constexpr (std::is_same_v<T, piece::ToolCallArgumentsDelta>) {
          call_for(completion, v.id).arguments += v.fragment;
        } else if constexpr (std::is_same_v<T, piece::ToolCallComplete>) {
          auto& call = call_for(completion, v.id);
          // A complete piece only overrides the fields it actually carries; an empty name or empty
          // arguments keep what earlier deltas built.
          if (!v.name.empty()) call.name = std::move(v.name);
          if (!v.arguments.empty()) call.arguments = std::move(v.arguments);
        } else {
          // The only remaining alternative is Finished; a Finished without usage leaves any
          // earlier usage in place.
          finished = true;
          if (v.usage) completion.usage = v.usage;
        }
      },
      p);
}

std::string shortest_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  // With no precision, to_chars writes the shortest fixed-notation text that reads back to the
  // same value. For example, 2.5 gives "2.5" and 3.0 gives "3".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::expected<void, ModelError> validate_model_request(const ModelRequest& request) {
  if (request.messages.empty()) return model_error(ModelErrorKind::Rejected, "messages must not be empty");
  for (std::size_t i = 0; i < request.messages.size(); ++i)
    if (request.messages[i].role.empty())
      return model_error(ModelErrorKind::Rejected, "message[" + std::to_string(i) + "] role must not be empty");
  if (request.temperature) {
    double t = *request.temperature;
    // Written as a negated range test so that NaN also fails. For example, 2.5 yields "temperature
    // must be in [0.0, 2.0], got 2.5".
    if (!(t >= 0.0 && t <= 2.0))
      return model_error(ModelErrorKind::Rejected, "temperature must be in [0.0, 2.0], got " + shortest_number(t));
  }
  return {};
}

std::expected<Json, std::string> read_strict(std::string_view text) {
  json::ReadOptions options;
  options.duplicates = json::Duplicates::Refuse;
  auto doc = json::read_document(text, options);
  if (!doc) return std::unexpected(doc.error().display());
  return std::move(doc->value);
}

std::optional<StoredToolTurn> parse_stored_tool_turn(std::string_view content) {
  json::ReadOptions options;
  auto doc = json::read_document(content, options);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  const Json& v = doc->value;
  auto calls = v.find("tool_calls");
  if (calls == v.end() || !calls->is_array() || calls->empty()) return std::nullopt;
  StoredToolTurn turn;
  auto c = v.find("content");
  // content stays at its default unless the stored content is a non-empty string.
  if (c != v.end() && c->is_string() && !c->get_ref<const std::string&>().empty()) turn.content = *c;
  turn.tool_calls = *calls;
  return turn;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // Only the bytes A to Z change, so UTF-8 multi-byte sequences pass through and byte positions
  // match the input.
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

}  // namespace vyr::core::model
