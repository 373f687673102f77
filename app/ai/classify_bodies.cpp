/*
 * Implements the smart inbox commands over the store and the assistant hooks. `ai_classify_now`
 * reads up to one batch of unlabelled messages from a single mailbox, loads the label rules,
 * claims the messages through the hooks, and classifies them on a host task. It then writes the
 * labels through the background scope's commit and books every claimed message left unlabelled as
 * failed. A correction writes the user's label in a transaction and then asks the assistant for a
 * result built from the sender's recent corrections. The store lock is taken in short blocks, and
 * each block closes before the next co_await.
 */
#include "app/ai/classify_bodies.hpp"

#include <algorithm>
#include <unordered_set>

#include "app/ai/host_task.hpp"
#include "app/ai/label_rules.hpp"
#include "app/ai/mailbox_scope.hpp"
#include "app/state.hpp"
#include "libs/common/clock.hpp"
#include "libs/common/runtime.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/labels.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr::ai_commands {
namespace {

using ai::ClassifyItem;
using ai::ClassifyOutcome;
using ai::ClassifyRun;
using ai::LabelRule;
using Hooks = std::shared_ptr<AssistantHooks>;

// Assistant errors are redacted before they reach the page; AppErrors pass through as they are.
CommandResponse fail(const AiError& e) { return CommandResponse::failure(redact_error_message(e)); }
CommandResponse fail(const AppError& e) { return CommandResponse::failure(e); }
CommandResponse invalid(std::string text) { return CommandResponse::failure({"INVALID_ARGUMENT", std::move(text)}); }
AppError no_assistant() { return AppError{"AI_NOT_AVAILABLE", "当前构建不含 AI 助手模块"}; }

// A clock that reads before the epoch gives 0, so stored times are never negative.
std::int64_t now_seconds() { return std::max<std::int64_t>(0, Clock::system().now_seconds()); }

json::Ordered list_json(const auto& items) {
  json::Ordered out = json::Ordered::array();
  for (const auto& i : items) out.push_back(i.to_json());
  return out;
}

// A body that needs the assistant: AI_NOT_AVAILABLE without one.
template <class F>
CommandBody with_hooks(F f) {
  // Checks only that the assistant object exists; `ai_classify_now` also requires
  // `is_available()`.
  return [f](CommandArgs&& a, Responder r) {
    if (!a.state || !a.state->assistant) return r.resolve(fail(no_assistant()));
    f(std::move(a), std::move(r));
  };
}

// Runs a coroutine answering a CommandResponse on the shared runtime and answers with it.
template <class Make>
void answer_async(Responder r, Make make) {
  // The responder moves into the coroutine and is resolved exactly once, when `make()`'s awaitable
  // completes.
  Runtime::shared().spawn([r = std::move(r), make = std::move(make)]() mutable -> asio::awaitable<void> {
    CommandResponse response = co_await make();
    r.resolve(response);
  });
}

// ---- ai_classify_now ----------------------------------------------------------------------------

struct Batch {
  std::string account_id;
  std::vector<ClassifyItem> items;
};

// The newest unlabelled messages of the folder, all of one assistant-eligible mailbox; an empty
// batch when there is nothing to classify.
std::expected<Batch, AppError> read_batch(AppState& state, const std::string& folder) {
  auto [guard, marked] = state.store.lock();
  if (marked) return std::unexpected(store::store_busy_app_error());
  store::Connection& conn = *guard;
  // Asks for at most kClassifyBatchLimit (100) rows.
  auto rows = store::list_unlabelled(conn, folder, kClassifyBatchLimit);
  if (!rows) return std::unexpected(app_error_from_mail(rows.error()));
  Batch batch;
  if (rows->empty()) return batch;
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  // All envelopes are fetched in one call so that every row's mailbox can be compared.
  auto envelopes = store::get_envelopes(conn, ids);
  if (!envelopes) return std::unexpected(app_error_from_mail(envelopes.error()));
  const AppError mixed{"AI_SCOPE_DENIED", "A model batch must belong to one mailbox"};
  // A row with no envelope also counts as mixed. For example, 5 rows with only 4 envelopes fail
  // with AI_SCOPE_DENIED.
  if (envelopes->size() != rows->size()) return std::unexpected(mixed);
  // `front()` is safe here: the rows are non-empty and the sizes are equal.
  batch.account_id = envelopes->front().account_id;
  for (const auto& e : *envelopes)
    if (e.account_id != batch.account_id) return std::unexpected(mixed);
  if (auto scope = check_ai_mailbox_scope(conn, batch.account_id); !scope) return std::unexpected(scope.error());
  batch.items = std::move(*rows);
  return batch;
}

// Writes one label per outcome (and counts the deciding stored rule's hit); stops at the first
// message that left the batch's mailbox. Labels written before a failure stay.
std::expected<void, AiError> save_outcomes(AppState& state, const std::string& account_id,
                                           const std::vector<ClassifyOutcome>& outcomes, std::uint64_t& count) {
  auto [guard, marked] = state.store.lock();
  // A marked store fails here instead of waiting, and nothing is written.
  if (marked) return std::unexpected(AiError{"INTERNAL", "storage lock"});
  store::Connection& conn = *guard;
  const std::int64_t at = now_seconds();
  // One transaction for the whole batch (one sync to disk, not one per label). A failing item ends
  // the loop and what was written before it is still committed.
  auto tx = store::Transaction::begin(conn, store::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(AiError{"INTERNAL", "classification write"});
  // Commits the labels written so far, then returns the given error. If that commit also fails,
  // the write error is returned instead.
  auto stop = [&](AiError e) -> std::expected<void, AiError> {
    if (!store::commit_tx(*tx)) return std::unexpected(AiError{"INTERNAL", "classification write"});
    return std::unexpected(std::move(e));
  };
  for (const auto& o : outcomes) {
    // Each message is looked up again because classification ran outside the lock, so a message
    // may have moved or been removed since `read_batch`.
    auto envelopes = store::get_envelopes(conn, {o.message_id});
    if (!envelopes) return stop(AiError{"INTERNAL", "message lookup"});
    if (envelopes->size() != 1 || envelopes->front().account_id != account_id)
      return stop(AiError{"AI_SCOPE_DENIED", "Classification mailbox changed"});
    if (!store::upsert_message_label(conn, o.message_id, ai::mail_class_name(o.mail_class),
                                     ai::label_source_name(o.source), at))
      return stop(AiError{"INTERNAL", "classification write"});
    // Only outcomes decided by a stored rule carry a non-empty `rule_id`, so model-decided labels
    // touch no rule counter.
    if (!o.rule_id.empty() && !store::bump_label_rule_hits(conn, o.rule_id))
      return stop(AiError{"INTERNAL", "rule counter write"});
    ++count;
  }
  if (!store::commit_tx(*tx)) {
    // `count` is reset because nothing from this batch was committed.
    count = 0;
    return std::unexpected(AiError{"INTERNAL", "classification write"});
  }
  return {};
}

asio::awaitable<CommandResponse> classify_now(std::shared_ptr<AppState> state, std::string folder) {
  Hooks hooks = state->assistant;
  auto batch = read_batch(*state, folder);
  if (!batch) co_return fail(batch.error());
  // An empty batch succeeds with 0 and never reaches the assistant.
  if (batch->items.empty()) co_return CommandResponse::success(0);

  std::vector<LabelRule> rules;
  {
    auto [guard, marked] = state->store.lock();
    if (marked) co_return fail(store::store_busy_app_error());
    // The rules are loaded under the lock and then moved into the classifying task, so the model
    // run holds no store lock.
    rules = load_label_rules(*guard, *hooks);
  }

  std::vector<std::string> ids;
  for (const auto& i : batch->items) ids.push_back(i.id);
  // Tasks are named before their await: a temporary inside a co_await expression is not safe with
  // every compiler this builds with.
  auto claiming = run_host_task<ai::BackgroundClaim>(
      [hooks, account = batch->account_id, ids] { return hooks->claim_background_work(account, ids); });
  auto claim = co_await std::move(claiming);
  if (!claim) co_return fail(claim.error());
  // Nothing was claimed, so there is nothing to book failed either.
  if (claim->claimed.empty()) co_return CommandResponse::success(0);  // another run holds them all
  std::shared_ptr<ai::BackgroundScope> background = claim->scope;
  // Every claimed message that ends without a label is booked failed, so a later run takes it again.
  auto release = [&](const std::vector<std::string>& labelled) {
    std::unordered_set<std::string> done(labelled.begin(), labelled.end());
    std::vector<std::string> unfinished;
    for (const auto& id : claim->claimed)
      if (!done.contains(id)) unfinished.push_back(id);
    // The result of booking is ignored; the command's answer does not depend on it.
    if (!unfinished.empty()) (void)background->book_failed(unfinished);
  };

  // Keeps only the claimed items and preserves the batch's newest-first order.
  std::unordered_set<std::string> accepted(claim->claimed.begin(), claim->claimed.end());
  std::vector<ClassifyItem> items;
  for (auto& i : batch->items)
    if (accepted.contains(i.id)) items.push_back(std::move(i));

  auto scope = background->scope();
  if (!scope) {
    // No outcomes exist yet, so every claimed message is booked failed.
    release({});
    co_return fail(scope.error());
  }
  auto classifying = run_host_task<ClassifyRun>(
      [hooks, items = std::move(items), rules = std::move(rules), s = *scope] { return hooks->classify_batch(items, rules, s); });
  auto run = co_await std::move(classifying);
  if (!run) {
    release({});
    co_return fail(run.error());
  }

  std::vector<std::string> finished;
  for (const auto& o : run->outcomes) finished.push_back(o.message_id);
  std::uint64_t count = 0;
  // With no outcomes, nothing is committed and `committed` stays a success.
  std::expected<void, AiError> committed = {};
  if (!run->outcomes.empty()) {
    committed = background->commit(finished, [&] { return save_outcomes(*state, batch->account_id, run->outcomes, count); });
  }
  // After a failed commit, every claimed id is booked failed. Otherwise only the ids without an
  // outcome are booked failed. For example, 10 claimed with 7 outcomes committed books 3.
  release(committed ? finished : std::vector<std::string>{});
  if (!committed) co_return fail(committed.error());
  // Rule labels stand even when the model part failed; the failure is still the answer, so a
  // missing summarizer is never shown as "nothing to classify".
  if (run->failure) co_return fail(*run->failure);
  // A chunk error becomes the answer only when no label was counted. For example, 3 labelled plus
  // a chunk error answers success(3).
  if (count == 0 && run->chunk_error) co_return fail(*run->chunk_error);
  co_return CommandResponse::success(count);
}

// ---- ai_classify_correct ------------------------------------------------------------------------

asio::awaitable<CommandResponse> classify_correct(std::shared_ptr<AppState> state, std::string message_id,
                                                  std::string from_addr, ai::MailClass cls) {
  const std::string label(ai::mail_class_name(cls));
  const std::int64_t at = now_seconds();
  // The user's label replaces the message's other labels, with the correction, in one transaction.
  // False when the store holds no such message (removed since the page listed it).
  auto written = store::with_store_for_command(state->store, [&](store::Connection& conn) -> MailResult<bool> {
    // The lookup, label replacement and correction record share one immediate transaction. An
    // early return before `commit_tx` commits nothing.
    VYR_TRY_ASSIGN(auto tx, store::Transaction::begin(conn, store::Transaction::Mode::Immediate));
    VYR_TRY_ASSIGN(auto found, store::get_envelopes(conn, {message_id}));
    if (found.empty()) return false;
    // The other labels are deleted before the upsert, so the user's label ends up as the message's
    // only label.
    VYR_TRY(store::delete_other_labels(conn, message_id, label));
    VYR_TRY(store::upsert_message_label(conn, message_id, label, "user", at));
    VYR_TRY(store::record_label_correction(conn, message_id, from_addr, "", label, at));
    VYR_TRY(store::commit_tx(tx));
    return true;
  });
  if (!written) co_return fail(written.error());
  if (!*written) co_return fail(AppError{"NOT_FOUND", "邮件不存在"});

  ai::LabelCorrection correction{message_id, from_addr, cls};
  std::vector<ai::LabelCorrection> corrections;
  {
    auto [guard, marked] = state->store.lock();
    // When the store is busy, the command answers a plain user outcome without calling the
    // assistant; the label written above stands.
    if (marked) {
      ai::CorrectionResult plain{ClassifyOutcome{message_id, "", "", cls, ai::LabelSource::User}, std::nullopt};
      co_return CommandResponse::success(plain.to_json());
    }
    // A failed lookup of recent corrections is ignored, and the assistant is then called with an
    // empty list.
    if (auto recent = store::recent_corrections(*guard, from_addr, label))
      for (auto& id : *recent) corrections.push_back(ai::LabelCorrection{std::move(id), from_addr, cls});
  }
  auto result = state->assistant->classify_correct(correction, corrections);
  if (!result) co_return fail(result.error());
  co_return CommandResponse::success(result->to_json());
}

// ---- ai_inbox_buckets ---------------------------------------------------------------------------

CommandResponse inbox_buckets(AppState& state, const std::string& folder, std::uint32_t limit) {
  // Answers one group per class in `kMailClasses` order, each group with at most `limit` message
  // ids.
  auto out = store::with_store_for_command(state.store, [&](store::Connection& conn) -> MailResult<json::Ordered> {
    VYR_TRY_ASSIGN(store::LabelCoverage coverage, store::label_coverage(conn, folder));
    json::Ordered groups = json::Ordered::array();
    for (ai::MailClass c : ai::kMailClasses) {
      VYR_TRY_ASSIGN(auto ids, store::messages_by_label(conn, folder, ai::mail_class_name(c), limit));
      json::Ordered g = json::Ordered::object();
      g["class"] = ai::mail_class_name(c);
      g["messageIds"] = std::move(ids);
      // Only the Important group carries the flag. For example, with 50 messages of which 48 are
      // labelled, it is true.
      g["hasUnclassified"] = c == ai::MailClass::Important && coverage.labelled < coverage.total;
      groups.push_back(std::move(g));
    }
    return groups;
  });
  return out ? CommandResponse::success(std::move(*out)) : fail(out.error());
}

// ---- Label rules --------------------------------------------------------------------------------

CommandResponse list_rules(AppState& state) {
  auto [guard, marked] = state.store.lock();
  if (marked) return fail(store::store_busy_app_error());
  // Rules are loaded through the same helper classification uses, so the list matches the rules
  // that can decide labels.
  return CommandResponse::success(list_json(load_label_rules(*guard, *state.assistant)));
}

CommandResponse delete_rule(AppState& state, const std::string& rule_id) {
  auto deleted = store::with_store_for_command(state.store,
                                               [&](store::Connection& conn) { return store::delete_label_rule(conn, rule_id); });
  // Deleting an unknown id still succeeds, with `false`, because no row was removed.
  return deleted ? CommandResponse::success(*deleted > 0) : fail(deleted.error());
}

asio::awaitable<CommandResponse> rule_suggestions(std::shared_ptr<AppState> state, std::vector<std::string> senders) {
  std::vector<ai::SenderCorrections> input;
  {
    auto [guard, marked] = state->store.lock();
    if (marked) co_return fail(store::store_busy_app_error());
    for (const auto& address : senders) {
      ai::SenderCorrections s{address, {}};
      // Each sender gets the recent corrections of every class; a class whose lookup fails adds
      // nothing.
      for (ai::MailClass c : ai::kMailClasses)
        if (auto ids = store::recent_corrections(*guard, address, ai::mail_class_name(c)))
          for (auto& id : *ids) s.corrections.push_back(ai::LabelCorrection{std::move(id), address, c});
      input.push_back(std::move(s));
    }
  }
  auto out = state->assistant->rule_suggestions(input);
  if (!out) co_return fail(out.error());
  co_return CommandResponse::success(list_json(*out));
}

asio::awaitable<CommandResponse> apply_suggestion(std::shared_ptr<AppState> state, ai::RuleSuggestion suggestion) {
  // The assistant builds the rule before anything is stored. A store failure after that still
  // fails the command.
  auto rule = state->assistant->apply_rule_suggestion(suggestion);
  if (!rule) co_return fail(rule.error());
  auto stored = store::with_store_for_command(state->store, [&](store::Connection& conn) {
    return store::upsert_label_rule(conn, rule->id, rule->account_id, ai::rule_kind_stored_name(rule->kind),
                                    rule->value, ai::mail_class_name(rule->mail_class), rule->builtin, now_seconds());
  });
  if (!stored) co_return fail(stored.error());
  co_return CommandResponse::success(rule->to_json());
}

std::string trimmed(const CommandArgs& a, std::string_view key) { return std::string(utf8::trim(a.text(key))); }

}  // namespace

// Returns the body for a known command name and nullopt for any other name, so the dispatcher can
// try the next group.
std::optional<CommandBody> classify_command_body(std::string_view command) {
  if (command == "ai_classify_now") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      std::string folder = trimmed(a, "folderId");
      if (folder.empty()) return r.resolve(invalid("folder_id 不能为空"));
      // Classification is the only body here that also requires `is_available()`, not just a
      // present assistant.
      if (!a.state || !a.state->assistant || !a.state->assistant->is_available()) return r.resolve(fail(no_assistant()));
      answer_async(std::move(r), [state = a.state, folder] { return classify_now(state, folder); });
    });
  }
  if (command == "ai_classify_correct") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      std::string message_id = trimmed(a, "messageId"), from_addr = trimmed(a, "fromAddr");
      if (message_id.empty()) return r.resolve(invalid("message_id 不能为空"));
      if (from_addr.empty()) return r.resolve(invalid("发件人不能为空"));
      // A missing or unknown class name falls back to Important instead of failing.
      auto cls = ai::mail_class_from_name(a.text("class")).value_or(ai::MailClass::Important);
      answer_async(std::move(r), [state = a.state, message_id, from_addr, cls] {
        return classify_correct(state, message_id, from_addr, cls);
      });
    });
  }
  if (command == "ai_inbox_buckets") {
    return CommandBody([](CommandArgs&& a, Responder r) {
      std::string folder = trimmed(a, "folderId");
      if (folder.empty()) return r.resolve(invalid("folder_id 不能为空"));
      // The limit defaults to 200 and must be in the range 1 to 1000. This body does not need the
      // assistant.
      std::uint32_t limit = a.opt_u32("limit").value_or(200);
      if (limit < 1 || limit > 1000) return r.resolve(invalid("limit 需在 1–1000"));
      r.resolve(inbox_buckets(*a.state, folder, limit));
    });
  }
  if (command == "ai_list_rules") {
    return with_hooks([](CommandArgs&& a, Responder r) { r.resolve(list_rules(*a.state)); });
  }
  if (command == "ai_delete_rule") {
    // Deleting a rule needs only the store, so this body has no assistant check.
    return CommandBody([](CommandArgs&& a, Responder r) {
      std::string id = trimmed(a, "ruleId");
      if (id.empty()) return r.resolve(invalid("rule_id 不能为空"));
      r.resolve(delete_rule(*a.state, id));
    });
  }
  if (command == "ai_rule_suggestions") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      answer_async(std::move(r), [state = a.state, senders = a.texts("fromAddrs")] { return rule_suggestions(state, senders); });
    });
  }
  if (command == "ai_apply_rule_suggestion") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      const json::Value* v = a.value("suggestion");
      auto suggestion = v ? ai::RuleSuggestion::from_json(*v) : std::nullopt;
      // The suggestion must be present and parse, or the assistant is never called.
      if (!suggestion) return r.resolve(invalid("invalid suggestion"));
      answer_async(std::move(r), [state = a.state, s = std::move(*suggestion)] { return apply_suggestion(state, s); });
    });
  }
  return std::nullopt;
}

}  // namespace vyr::ai_commands
