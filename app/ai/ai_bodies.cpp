/*
 * Maps each assistant command name to its body, or to nothing for a name it does not know. Most
 * bodies pass through with_hooks, which refuses with AI_NOT_AVAILABLE when the application has no
 * assistant. Slow hook calls run on a blocking worker through answer_blocking, and the connection
 * test runs as its own coroutine. The autonomy and strictness setters go through set_and_persist,
 * so the live value and its row change together. The snapshot, glossary, Gmail consent and Google
 * bodies read or write the store directly and do not need the hooks.
 */
#include "app/ai/body_helpers.hpp"
#include "app/ai/ai_bodies.hpp"

#include "app/ai/ai_settings.hpp"
#include "app/ai/gmail_consent.hpp"
#include "app/ai/host_task.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/common/utf8.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {
namespace {

using Hooks = std::shared_ptr<AssistantHooks>;
using ai_body::answer_blocking;
using ai_body::with_hooks;

// Assistant-layer errors are redacted before they reach the answer, while application errors are
// passed on unchanged.
CommandResponse fail(const AiError& e) { return CommandResponse::failure(redact_error_message(e)); }
CommandResponse fail(const AppError& e) { return CommandResponse::failure(e); }

// Builds the interface's glossary list as an array of {source, target} objects, in the same order
// as the input.
json::Ordered glossary_ui(const std::vector<ai::GlossaryTerm>& terms) {
  json::Ordered list = json::Ordered::array();
  for (const auto& t : terms) {
    json::Ordered o = json::Ordered::object();
    o["source"] = t.source;
    o["target"] = t.target;
    list.push_back(std::move(o));
  }
  return list;
}

// An absent or unparsable "terms" argument gives an empty list, so the glossary command then
// stores an empty glossary rather than failing.
std::vector<ai::GlossaryTerm> read_terms(const json::Value* v) {
  if (!v) return {};
  return ai::glossary_from_json(*v).value_or(std::vector<ai::GlossaryTerm>{});
}

// Each missing or mistyped field keeps the AutonomyConfig default, and a non-array whitelist is
// ignored. A whitelist entry without "value" or "domainRule" gets an empty string or false.
ai::AutonomyConfig read_autonomy(const json::Value& v) {
  ai::AutonomyConfig c;
  if (auto lv = v.find("level"); lv != v.end() && lv->is_string()) c.level = ai::autonomy_level_from_name(lv->get<std::string>());
  if (auto wl = v.find("whitelist"); wl != v.end() && wl->is_array())
    for (const auto& e : *wl) c.whitelist.push_back({e.value("value", std::string()), e.value("domainRule", false)});
  return c;
}

// Every field that is missing becomes an empty string, so an absent cfg and an empty object give
// the same slot.
ai::SlotConfig read_slot(const json::Value& v) {
  return ai::SlotConfig{v.value("providerId", std::string()), v.value("modelId", std::string()),
                        v.value("baseUrl", std::string()), v.value("format", std::string())};
}

// Installs the new value in the hooks, writes its row and, when the row cannot be written, puts
// the previous value back so the live setting always equals the stored one.
// `refused` is the setting's own text for a row that cannot be written. A restore that fails too
// is answered instead, since the live value then differs from the row.
template <class T, class Get, class Set, class ToRow>
std::expected<T, AppError> set_and_persist(AppState& state, std::string_view key, Get get, Set set, const T& value,
                                           ToRow to_row, std::string_view refused) {
  // The previous value is read first so that it can be put back. If this read fails, nothing has
  // been changed yet.
  auto previous = get();
  if (!previous) return std::unexpected(redact_error_message(previous.error()));
  auto installed = set(value);
  if (!installed) return std::unexpected(redact_error_message(installed.error()));
  if (auto w = persist_one_setting(state, key, to_row(*installed)); !w) {
    if (auto undo = set(*previous); !undo) return std::unexpected(redact_error_message(undo.error()));
    return std::unexpected(AppError{"STORAGE", std::string(refused)});
  }
  (void)persist_ai_settings(state);
  return *installed;
}

}  // namespace

// Answers std::nullopt for any other name, which lets the caller go on to the next family of
// bodies.
std::optional<CommandBody> ai_command_body(std::string_view command) {
  if (command == "ai_config_get") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      Hooks h = a.state->assistant;
      // Read on the calling thread: the handler only reads the hooks' current configuration and
      // does no blocking work.
      auto c = h->model_config();
      r.resolve(c ? CommandResponse::success(ai_config_to_json(*c)) : fail(c.error()));
    });
  }
  if (command == "ai_config_set") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      std::optional<ai::AiConfig> cfg;
      if (const json::Value* v = a.value("cfg")) cfg = ai_config_from_json(*v);
      // A missing cfg and one that ai_config_from_json rejects both fail here, before any worker
      // is started.
      if (!cfg) return r.resolve(CommandResponse::failure({"INVALID_ARGUMENT", "invalid cfg"}));
      answer_blocking(std::move(r), [state = a.state, cfg = std::move(*cfg)] {
        auto saved = save_model_config_locked(*state, cfg);
        return saved ? CommandResponse::success(ai_config_to_json(*saved)) : fail(saved.error());
      });
    });
  }
  if (command == "ai_cloud_reviews_revoke") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      // The ids are captured by value for the worker. An empty list removes no reviews, but the
      // configuration is still saved.
      answer_blocking(std::move(r), [state = a.state, ids = a.texts("reviewIds")] {
        auto saved = revoke_cloud_reviews(*state, ids);
        return saved ? CommandResponse::success(ai_config_to_json(*saved)) : fail(saved.error());
      });
    });
  }
  if (command == "ai_secret_set") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      // A slot name that is missing or not recognised falls back to the assistant slot. The same
      // fallback applies in the connection test.
      auto slot = ai::slot_kind_from_name(a.text("slot")).value_or(ai::SlotKind::Assistant);
      // The id names the stored item and decides the managed-provider refusal: both on its trimmed form.
      std::string provider(utf8::trim(a.text("providerId")));
      if (provider.empty()) return r.resolve(CommandResponse::failure({"INVALID_ARGUMENT", "服务商不能为空"}));
      answer_blocking(std::move(r), [h = a.state->assistant, slot, p = std::move(provider), s = a.text("secret")] {
        auto done = h->set_provider_secret(slot, p, s);
        return done ? CommandResponse::success() : fail(done.error());
      });
    });
  }
  if (command == "ai_test_connection") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      auto slot = ai::slot_kind_from_name(a.text("slot")).value_or(ai::SlotKind::Assistant);
      // Without a cfg the test runs with an empty SlotConfig, and what that means is left to
      // test_connection.
      ai::SlotConfig cfg = a.value("cfg") ? read_slot(*a.value("cfg")) : ai::SlotConfig{};
      // The responder and the captured state move into the coroutine, which answers once the host
      // task ends.
      Runtime::shared().spawn([r = std::move(r), h = a.state->assistant, slot, cfg]() mutable -> asio::awaitable<void> {
        auto task = run_host_task<ai::ConnectionTest>([h, slot, cfg] { return h->test_connection(slot, cfg); });
        auto result = co_await std::move(task);
        r.resolve(result ? CommandResponse::success(result->to_json()) : fail(result.error()));
      });
    });
  }
  if (command == "ai_autonomy_get") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      auto c = a.state->assistant->autonomy();
      r.resolve(c ? CommandResponse::success(ai::autonomy_to_ui_json(*c)) : fail(c.error()));
    });
  }
  if (command == "ai_autonomy_set") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      // An absent cfg installs a default AutonomyConfig instead of being refused.
      ai::AutonomyConfig cfg = a.value("cfg") ? read_autonomy(*a.value("cfg")) : ai::AutonomyConfig{};
      answer_blocking(std::move(r), [state = a.state, cfg] {
        Hooks h = state->assistant;
        // The row holds autonomy_to_json, while the answer uses the interface form
        // autonomy_to_ui_json of the value the hooks returned.
        auto saved = set_and_persist<ai::AutonomyConfig>(
            *state, kAutonomyKey, [&] { return h->autonomy(); }, [&](const ai::AutonomyConfig& c) { return h->set_autonomy(c); },
            cfg, [](const ai::AutonomyConfig& c) { return ai::autonomy_to_json(c); }, "无法保存设置");
        return saved ? CommandResponse::success(ai::autonomy_to_ui_json(*saved)) : fail(saved.error());
      });
    });
  }
  if (command == "ai_notify_strictness_get") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      auto s = a.state->assistant->notify_strictness();
      r.resolve(s ? CommandResponse::success(std::string(ai::notify_strictness_name(*s))) : fail(s.error()));
    });
  }
  if (command == "ai_notify_strictness_set") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      // An unknown or missing name sets Smart rather than being refused.
      auto value = ai::notify_strictness_from_name(a.text("strictness")).value_or(ai::NotifyStrictness::Smart);
      answer_blocking(std::move(r), [state = a.state, value] {
        Hooks h = state->assistant;
        auto saved = set_and_persist<ai::NotifyStrictness>(
            *state, kNotifyStrictnessKey, [&] { return h->notify_strictness(); },
            [&](ai::NotifyStrictness v) { return h->set_notify_strictness(v); }, value,
            [](ai::NotifyStrictness v) { return json::Value(std::string(ai::notify_strictness_name(v))); }, "无法保存通知设置");
        return saved ? CommandResponse::success(std::string(ai::notify_strictness_name(*saved))) : fail(saved.error());
      });
    });
  }
  if (command == "ai_settings_load") {
    // Answers the number of parts found. That number is 0 when the store lock is marked, in which
    // case the hooks are left untouched.
    return with_hooks([](CommandArgs&& a, Responder r) { r.resolve(CommandResponse::success(restore_ai_settings(*a.state))); });
  }
  if (command == "ai_settings_persist") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      auto n = persist_ai_settings(*a.state);
      r.resolve(n ? CommandResponse::success(*n) : fail(n.error()));
    });
  }
  // These two share a body because both read the rows directly. They are not wrapped in
  // with_hooks, so they also answer in a build without the assistant.
  if (command == "ai_settings_snapshot" || command == "ai_settings_get_glossary") {
    bool snapshot = command == "ai_settings_snapshot";
    return CommandBody([snapshot](CommandArgs&& a, Responder r) {
      ai::AiSettings s;
      {
        auto [guard, marked] = a.state->store.lock();
        // A marked lock is refused with INTERNAL "storage lock" and nothing is read.
        if (marked) return r.resolve(CommandResponse::failure({"INTERNAL", "storage lock"}));
        s = load_ai_settings(*guard);
      }
      // For the glossary command, an absent or unreadable glossary row answers an empty list
      // rather than null.
      if (!snapshot) return r.resolve(CommandResponse::success(glossary_ui(s.glossary.value_or(std::vector<ai::GlossaryTerm>{}))));
      json::Ordered o = json::Ordered::object();
      o["modelConfig"] = s.model_config ? ai_config_to_json(*s.model_config) : json::Ordered(nullptr);
      // The autonomy row is a json::Value. Dumping and parsing it turns it into the ordered type
      // that the answer uses.
      o["autonomy"] = s.autonomy ? json::Ordered::parse(s.autonomy->dump()) : json::Ordered(nullptr);
      o["notifyStrictness"] = s.notify_strictness ? json::Ordered(*s.notify_strictness) : json::Ordered(nullptr);
      o["glossary"] = s.glossary ? glossary_ui(*s.glossary) : json::Ordered(nullptr);
      o["rebuildCursor"] = s.rebuild_cursor ? ai::rebuild_cursor_to_ui_json(*s.rebuild_cursor) : json::Ordered(nullptr);
      r.resolve(CommandResponse::success(std::move(o)));
    });
  }
  if (command == "ai_settings_set_glossary") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      // set_glossary answers whether any row was written.
      auto done = set_glossary(*a.state, read_terms(a.value("terms")));
      r.resolve(done ? CommandResponse::success(*done) : fail(done.error()));
    });
  }
  if (command == "gmail_ai_consent_set") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      std::optional<ai::AiConfig> consent;
      if (const json::Value* v = a.value("consent")) {
        // A consent argument that is present but cannot be parsed is refused. An absent one passes
        // std::nullopt on.
        consent = ai_config_from_json(*v);
        if (!consent) return r.resolve(CommandResponse::failure({"INVALID_ARGUMENT", "invalid consent"}));
      }
      auto done = store::with_store(a.state->store, [&](store::Connection& c) {
        return gmail_ai_consent_set(c, a.text("accountId"), consent);
      });
      // Mail-layer errors from the store are converted into application errors.
      r.resolve(done ? CommandResponse::success(*done) : CommandResponse::failure(app_error_from_mail(done.error())));
    });
  }
  if (command == "google_ai_status") {
    // Always an empty array: this body reports no Google agents.
    return CommandBody([](CommandArgs&&, Responder r) { r.resolve(CommandResponse::success(json::Ordered::array())); });
  }
  if (command == "google_ai_authorize") {
    return CommandBody([](CommandArgs&&, Responder r) {
      // Always refused, with a mail authorisation error.
      r.resolve(CommandResponse::failure(app_error_from_mail(MailError::Auth("GMAIL_NOT_SUPPORTED"))));
    });
  }
  if (command == "ai_execution_cancel") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      // true when a running operation was stopped or one that has arrived but not started was
      // pre-empted (its start is refused); false when it has already ended or is unknown.
      auto done = a.state->assistant->cancel_execution(a.text("operationId"));
      r.resolve(done ? CommandResponse::success(json::Ordered(*done)) : fail(done.error()));
    });
  }
  if (command == "ai_pending_drafts") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      answer_blocking(std::move(r), [h = a.state->assistant] {
        auto drafts = h->pending_drafts();
        // The first failure answers for the whole list, and no partial list is sent.
        if (!drafts) return fail(drafts.error());
        json::Ordered list = json::Ordered::array();
        for (const auto& d : *drafts) list.push_back(ai::draft_view_json(d));
        return CommandResponse::success(std::move(list));
      });
    });
  }
  if (command == "ai_draft_discard") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      // The id is trimmed before the empty check, so an id of only spaces is refused before any
      // worker is started.
      std::string id(utf8::trim(a.text("draftId")));
      if (id.empty()) return r.resolve(CommandResponse::failure({"INVALID_ARGUMENT", "草稿 id 不能为空"}));
      answer_blocking(std::move(r), [h = a.state->assistant, id = std::move(id)] {
        auto done = h->discard_draft(id);
        return done ? CommandResponse::success(*done) : fail(done.error());
      });
    });
  }
  return std::nullopt;
}

}  // namespace vyr
