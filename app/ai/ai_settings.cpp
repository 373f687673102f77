/*
 * Keeps the assistant's settings rows in step with the hooks' live settings. load_ai_settings
 * reads the rows into an AiSettings record, which restore_ai_settings hands to the hooks.
 * persist_ai_settings and persist_one_setting write exported parts back. Every table access holds
 * the store mutex, which is taken from AppState and given up before the hooks are called wherever
 * the order allows. Model-configuration saves install the new value first and restore the previous
 * one when the row cannot be stored. A process-wide mutex serialises the read-change-save
 * sequences of the model configuration.
 */
#include "app/ai/ai_settings.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "app/ai/gmail_consent.hpp"
#include "app/state.hpp"
#include "libs/mail-core/storage/settings.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {
namespace {

AppError storage_lock() { return AppError{"INTERNAL", "storage lock"}; }

// A row that is not valid JSON becomes a JSON string of its text. A strictness row holding Smart
// without quotes therefore still reads as the string "Smart".
json::Value parse_tolerant(const std::string& text) {
  auto v = json::read(text);
  if (v) return std::move(*v);
  return json::Value(text);  // kept as the raw text
}

// Serialises the ai_config_set / ai_cloud_reviews_revoke read-change-save sequences.
std::mutex& model_config_lock() {
  // A function-local static, so the mutex is created on first use and shared by every caller.
  static std::mutex m;
  return m;
}

}  // namespace

ai::AiSettings load_ai_settings(store::Connection& conn) {
  ai::AiSettings out;
  auto rows = store::list_settings(conn);
  // When the listing fails, the record has no parts at all.
  if (!rows) return out;
  std::map<std::string, json::Value> values;
  for (auto& [key, value] : *rows) {
    // Rows whose key starts with "mail-center:" belong to other settings and are skipped.
    if (key.size() >= 12 && key.starts_with("mail-center:")) continue;
    values.emplace(key, parse_tolerant(value));
  }
  auto find = [&](std::string_view key) -> const json::Value* {
    auto it = values.find(std::string(key));
    return it == values.end() ? nullptr : &it->second;
  };
  // A null autonomy row counts as absent, and a strictness row counts only when it is a string.
  if (auto* v = find(kAutonomyKey); v && !v->is_null()) out.autonomy = *v;
  if (auto* v = find(kNotifyStrictnessKey); v && v->is_string()) out.notify_strictness = v->get<std::string>();
  if (auto* v = find(kGlossaryKey)) out.glossary = ai::glossary_from_json(*v);
  if (auto* v = find(kRebuildCursorKey)) out.rebuild_cursor = ai::rebuild_cursor_from_json(*v);
  if (auto* v = find(kModelConfigKey)) out.model_config = ai_config_from_json(*v);
  return out;
}

std::size_t restore_ai_settings(AppState& state) {
  ai::AiSettings settings;
  {
    auto [guard, marked] = state.store.lock();
    if (marked) return 0;
    settings = load_ai_settings(*guard);
  }
  if (state.assistant) state.assistant->restore_settings(settings);
  return settings.present_parts();
}

std::expected<std::uint32_t, AppError> persist_ai_settings(AppState& state) {
  if (!state.assistant) return 0u;
  // The export happens before the store lock is taken, so the hooks are never called while the
  // store mutex is held.
  ai::AiSettings exported = state.assistant->export_settings();
  auto [guard, marked] = state.store.lock();
  if (marked) return std::unexpected(storage_lock());
  std::uint32_t count = 0;
  auto put = [&](std::string_view key, const json::Value& value) {
    // Each write that fails is skipped without an error. The count says how many of the present
    // parts were stored, and the model configuration is not among them.
    if (store::put_setting(*guard, key, value.dump())) ++count;
  };
  if (exported.autonomy) put(kAutonomyKey, *exported.autonomy);
  if (exported.notify_strictness) put(kNotifyStrictnessKey, json::Value(*exported.notify_strictness));
  if (exported.glossary) put(kGlossaryKey, ai::glossary_to_json(*exported.glossary));
  if (exported.rebuild_cursor) put(kRebuildCursorKey, ai::rebuild_cursor_to_json(*exported.rebuild_cursor));
  return count;
}

std::expected<void, AppError> persist_one_setting(AppState& state, std::string_view key, const json::Value& value) {
  auto [guard, marked] = state.store.lock();
  if (marked) return std::unexpected(storage_lock());
  // A failed write is turned into the application error of its mail error.
  if (auto r = store::put_setting(*guard, key, value.dump()); !r) return std::unexpected(app_error_from_mail(r.error()));
  return {};
}

std::expected<ai::AiConfig, AppError> save_model_config(AppState& state, const ai::AiConfig& config) {
  auto previous = state.assistant->model_config();
  if (!previous) return std::unexpected(redact_error_message(previous.error()));
  auto installed = state.assistant->set_model_config(config);
  if (!installed) return std::unexpected(redact_error_message(installed.error()));
  bool stored = false;
  {
    // A marked lock is handled like a failed write: the row is not stored and the previous
    // configuration is put back.
    auto [guard, marked] = state.store.lock();
    if (!marked) stored = bool(store::put_setting(*guard, kModelConfigKey, ai_config_to_json(*installed).dump()));
  }
  if (stored) return *installed;
  auto undo = state.assistant->set_model_config(*previous);
  if (!undo) return std::unexpected(redact_error_message(undo.error()));
  return std::unexpected(AppError{"STORAGE", "无法保存模型设置"});
}

std::expected<ai::AiConfig, AppError> save_model_config_locked(AppState& state, const ai::AiConfig& config) {
  std::lock_guard lk(model_config_lock());
  return save_model_config(state, config);
}

std::expected<ai::AiConfig, AppError> revoke_cloud_reviews(AppState& state, const std::vector<std::string>& review_ids) {
  // The lock is held across the read and the save, so an ai_config_set cannot slip in between
  // them. The unlocked save_model_config is called because this mutex is not recursive.
  std::lock_guard lk(model_config_lock());
  auto current = state.assistant->model_config();
  if (!current) return std::unexpected(redact_error_message(current.error()));
  ai::AiConfig next = *current;
  // Keeps only the reviews whose id is not in review_ids. With ids {"a"} and reviews {"a","b"},
  // the result is {"b"}.
  std::erase_if(next.cloud_data_reviews, [&](const std::string& r) {
    return std::find(review_ids.begin(), review_ids.end(), r) != review_ids.end();
  });
  return save_model_config(state, next);
}

std::expected<bool, AppError> set_glossary(AppState& state, const std::vector<ai::GlossaryTerm>& terms) {
  const std::string text = ai::glossary_to_json(terms).dump();
  bool migrated = false, written = false;
  {
    auto [guard, marked] = state.store.lock();
    if (marked) return std::unexpected(storage_lock());
    auto marker = store::get_setting(*guard, kGlossaryMarkerKey);
    // The first time a non-empty glossary is written while the marker is unset or unreadable, the
    // marker row is also written as "1". A glossary that is empty never sets the marker.
    if ((!marker || !*marker) && !terms.empty()) {
      if (store::put_setting(*guard, kGlossaryKey, text)) {
        (void)store::put_setting(*guard, kGlossaryMarkerKey, "1");
        migrated = true;
      }
    }
    written = bool(store::put_setting(*guard, kGlossaryKey, text));
  }
  // The live copy follows the row, so a later persist can never write an older glossary back.
  if ((migrated || written) && state.assistant) {
    ai::AiSettings live;
    live.glossary = terms;
    state.assistant->restore_settings(live);
  }
  return migrated || written;
}

}  // namespace vyr
