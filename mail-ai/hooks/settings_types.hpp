// The assistant's user settings as the hooks hold them, and the record that moves them between
// the hooks and the settings table: autonomy, notification strictness, glossary and the rebuild
// cursor, beside the model configuration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"
#include "mail-ai/calls/call_preparation.hpp"
#include "mail-ai/confirm/confirm.hpp"

namespace vyr::ai {

struct AutonomyConfig {
  std::optional<AutonomyLevel> level;  // none until set or restored
  std::vector<WhitelistEntry> whitelist;
  friend bool operator==(const AutonomyConfig&, const AutonomyConfig&) = default;
};

enum class NotifyStrictness : std::uint8_t { All = 0, Smart = 1, ContactsOnly = 2 };

struct GlossaryTerm {
  std::string source;
  std::string target;
  friend bool operator==(const GlossaryTerm&, const GlossaryTerm&) = default;
};

struct RebuildCursor {
  std::string model;
  std::uint32_t last_uid = 0;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  bool cancelled = false;
  friend bool operator==(const RebuildCursor&, const RebuildCursor&) = default;
};

// Five independent parts; each is absent when its row is missing or unreadable.
struct AiSettings {
  std::optional<AiConfig> model_config;
  std::optional<std::string> notify_strictness;  // the name as stored; checked by the hooks
  std::optional<std::vector<GlossaryTerm>> glossary;
  std::optional<RebuildCursor> rebuild_cursor;
  std::optional<json::Value> autonomy;  // kept as read; never JSON null
  std::size_t present_parts() const;
};

std::string_view autonomy_level_name(AutonomyLevel level);
std::optional<AutonomyLevel> autonomy_level_from_name(std::string_view name);
std::string_view notify_strictness_name(NotifyStrictness value);
std::optional<NotifyStrictness> notify_strictness_from_name(std::string_view name);

// Whitelist entries normalised in order; refused entries dropped.
std::vector<WhitelistEntry> normalize_whitelist(const std::vector<WhitelistEntry>& entries);

// {"level": name or null, "whitelist": [{"domainRule", "value"}...]} (members in byte order).
json::Value autonomy_to_json(const AutonomyConfig& config);
// The object form: "whitelist" required (entries with "value" text and "domainRule" boolean),
// "level" absent, null or one of the three names; unknown members ignored. None otherwise.
std::optional<AutonomyConfig> autonomy_from_json(const json::Value& value);
// The user-interface form: level written as its name ("confirmAll" when none).
json::Ordered autonomy_to_ui_json(const AutonomyConfig& config);

json::Value glossary_to_json(const std::vector<GlossaryTerm>& terms);
std::optional<std::vector<GlossaryTerm>> glossary_from_json(const json::Value& value);
std::optional<RebuildCursor> rebuild_cursor_from_json(const json::Value& value);
json::Value rebuild_cursor_to_json(const RebuildCursor& cursor);           // members in byte order
json::Ordered rebuild_cursor_to_ui_json(const RebuildCursor& cursor);      // model, lastUid, done, total, cancelled

}  // namespace vyr::ai
