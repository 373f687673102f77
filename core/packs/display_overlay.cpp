/*
 * Validates the optional display overlay text of a call and renders a valid overlay back as a
 * compact preference message. The overlay must be a JSON object within 8192 bytes and a depth of
 * 8, with no duplicate keys. It may hold only language, tone and output_format, each from a fixed
 * list of values. A structured call may set no format other than json.
 */
#include "core/packs/display_overlay.hpp"

#include <algorithm>
#include <array>

#include "core/protocol/json_reader.hpp"
#include "libs/common/utf8.hpp"

namespace vyr::core {

// Writes present fields in a fixed order, adding a comma only once a field is in, e.g. language
// "en-US" and output_format "json" give {"language":"en-US","output_format":"json"}.
std::string DisplayOverlay::compact() const {
  std::string out = "{";
  auto add = [&](std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    if (out.size() > 1) out.push_back(',');
    json::append_string(out, key);
    out.push_back(':');
    json::append_string(out, *v);
  };
  add("language", language);
  add("tone", tone);
  add("output_format", output_format);
  out.push_back('}');
  return out;
}

namespace {

template <std::size_t N>
bool read_choice(const json::Value& obj, const char* key, const std::array<std::string_view, N>& allowed,
                 std::optional<std::string>& out) {
  auto it = obj.find(key);
  // An absent or null key leaves out unchanged and succeeds. A non-string or a value outside the
  // list fails, with exact, case-sensitive matching.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  const auto& s = it->get_ref<const std::string&>();
  if (std::find(allowed.begin(), allowed.end(), s) == allowed.end()) return false;
  out = s;
  return true;
}

}  // namespace

std::expected<DisplayOverlay, PackError> read_display_overlay(std::optional<std::string_view> text, bool structured) {
  DisplayOverlay overlay;
  // No text, or text that is only whitespace, gives an empty overlay.
  if (!text) return overlay;
  // The size limit applies to the untrimmed text, before any UTF-8 or JSON check.
  if (text->size() > kMaxOverlayBytes) return std::unexpected(PackError::OverlayTooLarge);
  if (!utf8::is_valid(*text)) return std::unexpected(PackError::InvalidOverlay);
  std::string_view trimmed = utf8::trim(*text);
  if (trimmed.empty()) return overlay;
  if (trimmed.front() != '{') return std::unexpected(PackError::InvalidOverlay);

  json::ReadOptions options;
  options.duplicates = json::Duplicates::Refuse;
  options.max_depth = 8;
  auto doc = json::read_document(*text, options);
  if (!doc || !doc->value.is_object()) return std::unexpected(PackError::InvalidOverlay);
  const auto& obj = doc->value;
  // Any key outside the three known ones rejects the whole overlay.
  for (const auto& [key, _] : obj.items()) {
    if (key != "language" && key != "tone" && key != "output_format") return std::unexpected(PackError::InvalidOverlay);
  }
  static constexpr std::array<std::string_view, 3> kLanguages{"auto", "zh-CN", "en-US"};
  static constexpr std::array<std::string_view, 4> kTones{"neutral", "concise", "formal", "friendly"};
  static constexpr std::array<std::string_view, 3> kFormats{"plain_text", "markdown", "json"};
  if (!read_choice(obj, "language", kLanguages, overlay.language) || !read_choice(obj, "tone", kTones, overlay.tone) ||
      !read_choice(obj, "output_format", kFormats, overlay.output_format)) {
    return std::unexpected(PackError::InvalidOverlay);
  }
  // A structured call may leave the format unset or set it to "json"; any other format is a
  // conflict.
  if (structured && overlay.output_format && *overlay.output_format != "json") {
    return std::unexpected(PackError::OutputConflict);
  }
  return overlay;
}

std::expected<std::optional<std::string>, PackError> display_preference_message(const DisplayOverlay& overlay) {
  if (overlay.empty()) return std::optional<std::string>{};
  std::string compact = overlay.compact();
  // The rendered form is checked against the same 8192-byte limit as the input text.
  if (compact.size() > kMaxOverlayBytes) return std::unexpected(PackError::OverlayTooLarge);
  return std::optional<std::string>{"Display preferences: " + compact};
}

}  // namespace vyr::core
