// The assistant's rows of the settings table: reading them into an AiSettings record, handing it
// to the hooks at start-up, writing the hooks' settings back, and saving a model configuration so
// that the hooks and the "modelConfig" row change together.
//
// Every table access runs under AppState's store mutex; the hooks are called only outside it.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "libs/mail-core/error/app_error.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "mail-ai/hooks/settings_types.hpp"

namespace vyr {

struct AppState;

inline constexpr std::string_view kAutonomyKey = "autonomy";
inline constexpr std::string_view kNotifyStrictnessKey = "notifyStrictness";
inline constexpr std::string_view kGlossaryKey = "glossary";
inline constexpr std::string_view kGlossaryMarkerKey = "migrated.glossary.v1";
inline constexpr std::string_view kRebuildCursorKey = "rebuildCursor";

// Never fails: a listing failure gives no parts; each unreadable part is left absent.
ai::AiSettings load_ai_settings(store::Connection& conn);
// Loads under the store mutex (marked: 0, hooks not called), hands the record to the hooks
// outside it and answers how many parts were present.
std::size_t restore_ai_settings(AppState& state);
// Writes autonomy, strictness and glossary from the hooks' export; the count of rows written, or
// INTERNAL "storage lock".
std::expected<std::uint32_t, AppError> persist_ai_settings(AppState& state);
// Writes one exported part's row and reports whether it was stored: STORAGE when it was not.
// Used by the setters, whose new value must never outlive a failed write.
std::expected<void, AppError> persist_one_setting(AppState& state, std::string_view key, const json::Value& value);
// Installs a configuration in the hooks and stores its row; a failed store puts the previous
// configuration back (STORAGE "无法保存模型设置", or the undo's own error).
std::expected<ai::AiConfig, AppError> save_model_config(AppState& state, const ai::AiConfig& config);
// save_model_config under the process-wide model-configuration lock (ai_config_set).
std::expected<ai::AiConfig, AppError> save_model_config_locked(AppState& state, const ai::AiConfig& config);
// The glossary command: the row (and once the marker), then the hooks' live copy.
std::expected<bool, AppError> set_glossary(AppState& state, const std::vector<ai::GlossaryTerm>& terms);
// Under the same lock: the configuration with every review of `review_ids` removed, saved.
std::expected<ai::AiConfig, AppError> revoke_cloud_reviews(AppState& state, const std::vector<std::string>& review_ids);

}  // namespace vyr
