/*
 * Maps each assistant mail-check command name to a command body, and answers none for other names.
 * Most bodies hand a closure to answer_blocking. That closure takes the store through with_lock,
 * and with_lock's second lambda supplies the answer when the store is busy. phish_review instead
 * runs as a spawned coroutine: it reads the message under the lock, releases the lock, then runs
 * the hooks' review on the blocking pool through run_host_task. Hook errors are returned either
 * through redact_error_message or with their code and text unchanged.
 */
#include "app/ai/body_helpers.hpp"
#include "app/ai/mail_checks_bodies.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <set>

#include "app/ai/host_task.hpp"
#include "app/ai/mailbox_scope.hpp"
#include "app/state.hpp"
#include "libs/common/runtime.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/phish/phish_score.hpp"
#include "libs/mail-core/storage/contact_stats.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/flags.hpp"
#include "libs/mail-core/storage/sender_messages.hpp"
#include "libs/mail-core/storage/trash_moves.hpp"
#include "libs/mail-core/unsubscribe/unsubscribe.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {
namespace {

using Hooks = std::shared_ptr<AssistantHooks>;
using ai_body::answer_blocking;
using ai_body::with_hooks;

CommandResponse invalid(std::string text) { return CommandResponse::failure({"INVALID_ARGUMENT", std::move(text)}); }
CommandResponse internal(std::string text) { return CommandResponse::failure({"INTERNAL", std::string(text)}); }
CommandResponse store_busy() { return CommandResponse::failure(store::store_busy_app_error()); }
// redacted passes the hook error through redact_error_message; as_is keeps its code and message
// unchanged.
CommandResponse redacted(const AiError& e) { return CommandResponse::failure(redact_error_message(e)); }
CommandResponse as_is(const AiError& e) { return CommandResponse::failure(AppError{e.code, e.message}); }

// ---- Notification filter ------------------------------------------------------------------------

CommandResponse notify_filter(AssistantHooks& hooks, const json::Value* candidates, std::optional<std::string> name) {
  // Smart is the default when a given strictness name is not recognised. Without a name, the
  // hooks' current setting applies, and a failure to read it is answered redacted.
  ai::NotifyStrictness strictness = ai::NotifyStrictness::Smart;
  if (name) {
    strictness = ai::notify_strictness_from_name(*name).value_or(ai::NotifyStrictness::Smart);
  } else {
    auto in_force = hooks.notify_strictness();
    if (!in_force) return redacted(in_force.error());
    strictness = *in_force;
  }
  std::vector<ai::NotifyCandidate> list;
  // Missing or non-array candidates give an empty list, which is still passed to the filter.
  if (candidates && candidates->is_array())
    for (const auto& c : *candidates) list.push_back(ai::notify_candidate_from_json(c));
  auto verdicts = hooks.notify_filter(list, strictness);
  if (!verdicts) return redacted(verdicts.error());
  json::Ordered out = json::Ordered::array();
  for (const auto& v : *verdicts) out.push_back(v.to_json());
  return CommandResponse::success(std::move(out));
}

// ---- Clean-up ------------------------------------------------------------------------------------

ai::CleanupRow cleanup_row(const store::SenderStat& s) {
  ai::CleanupRow row;
  row.from_addr = s.from_addr;
  row.oldest = s.oldest;
  row.sample_subject = s.sample_subject;
  // A negative byte total from the store becomes 0; for example, -1 gives 0.
  row.bytes = s.bytes < 0 ? 0 : std::uint64_t(s.bytes);
  row.count = s.n;
  row.unread = s.unread;
  return row;
}

void add_message(ai::CleanupRow& row, store::SenderMessage m) {
  row.messages.push_back({std::move(m.id), std::move(m.subject), m.size < 0 ? 0 : std::uint64_t(m.size)});
}

// Under the store lock, reads the per-sender stats and every message of the folder, and attaches
// each message to its sender's row. It then asks the hooks for groups with at least
// kCleanupMinCount messages. The summary is computed after the lock is released.
CommandResponse cleanup_candidates(AppState& state, const std::string& folder_arg) {
  const std::string folder(utf8::trim(folder_arg));
  if (folder.empty()) return invalid("folder_id 不能为空");
  Hooks hooks = state.assistant;
  std::expected<std::vector<ai::CleanupGroup>, CommandResponse> groups = state.store.with_lock(
      [&](store::Connection& conn) -> std::expected<std::vector<ai::CleanupGroup>, CommandResponse> {
        auto stats = store::sender_stats(conn, folder);
        if (!stats) return std::unexpected(internal("统计失败"));
        auto messages = store::folder_sender_messages(conn, folder);
        if (!messages) return std::unexpected(internal("统计失败"));
        std::vector<ai::CleanupRow> rows;
        // at maps each sender address to its row index. emplace keeps the first index if an
        // address repeats, so later messages all go to that first row.
        std::map<std::string, std::size_t> at;
        rows.reserve(stats->size());
        for (const auto& s : *stats) {
          at.emplace(s.from_addr, rows.size());
          rows.push_back(cleanup_row(s));
        }
        // Each message's own subject decides its protection.
        for (auto& m : *messages)
          if (auto it = at.find(m.from_addr); it != at.end()) add_message(rows[it->second], std::move(m));
        auto g = hooks->cleanup_candidates(rows, kCleanupMinCount);
        if (!g) return std::unexpected(as_is(g.error()));
        return std::move(*g);
      },
      [] { return std::unexpected(store_busy()); });
  if (!groups) return groups.error();
  // Computed outside with_lock, from the groups already returned.
  auto summary = hooks->cleanup_summary(*groups);
  if (!summary) return as_is(summary.error());
  json::Ordered list = json::Ordered::array();
  for (const auto& g : *groups) list.push_back(g.to_json());
  json::Ordered out = json::Ordered::object();
  out["groups"] = std::move(list);
  out["summary"] = summary->to_json();
  return CommandResponse::success(std::move(out));
}

// One message hidden and its move to Trash queued for the server, in a transaction of its own.
// A message of a folder whose UIDVALIDITY is not known yet is only hidden: no UID of it can be
// proven to the server.
bool clean_one(store::Connection& conn, const std::string& id) {
  auto target = store::flag_change_target(conn, id);
  // A missing message, a failed lookup and a message already flagged deleted all count as not
  // moved.
  if (!target || !*target || (*target)->flags.deleted) return false;
  auto tx = store::Transaction::begin(conn);
  if (!tx) return false;
  const store::FlagChangeTarget& t = **target;
  MailResult<void> done;
  // Both branches count as moved for the caller once the commit succeeds.
  if (t.can_queue() && *t.uid_validity != 0) {
    done = store::queue_trash_move(conn, id, t);
  } else {
    store::MessageFlags gone = t.flags;
    gone.deleted = true;
    done = store::set_message_flags(conn, id, gone);
  }
  if (!done) return false;  // the guard rolls back
  return store::commit_tx(*tx).has_value();
}

// Reads the stats again at execution time, so only senders that are both named in the request and
// still present in the folder are processed. The hooks' protected_keyword split decides which
// message ids are cleaned. The answer counts the messages moved and the messages skipped as
// protected.
CommandResponse cleanup_execute(AppState& state, const std::string& folder_arg, const std::vector<std::string>& senders) {
  const std::string folder(utf8::trim(folder_arg));
  if (folder.empty()) return invalid("folder_id 不能为空");
  if (senders.empty()) return invalid("未选择任何分组");
  if (senders.size() > kCleanupMaxSenders) return invalid("单次上限 200 组");
  // The set drops duplicate names; the 200 cap is checked against the list before duplicates are
  // removed.
  const std::set<std::string> wanted(senders.begin(), senders.end());
  Hooks hooks = state.assistant;
  return state.store.with_lock(
      [&](store::Connection& conn) -> CommandResponse {
        auto stats = store::sender_stats(conn, folder);
        if (!stats) return internal("统计失败");
        std::uint64_t moved = 0, skipped = 0;
        for (const auto& s : *stats) {
          if (!wanted.contains(s.from_addr)) continue;
          auto messages = store::sender_messages(conn, folder, s.from_addr);
          if (!messages) continue;  // the sender is skipped: nothing of it changes
          ai::CleanupRow row = cleanup_row(s);
          for (auto& m : *messages) add_message(row, std::move(m));
          auto split = hooks->protected_keyword(row);
          // A failed split skips the sender, in the same way as a failed message read.
          if (!split) continue;
          skipped += split->protected_count;
          for (const auto& id : split->cleanable_ids)
            if (clean_one(conn, id)) ++moved;
        }
        json::Ordered out = json::Ordered::object();
        out["moved"] = moved;
        out["skippedProtected"] = skipped;
        return CommandResponse::success(std::move(out));
      },
      [] { return store_busy(); });
}

// ---- Unsubscribe --------------------------------------------------------------------------------

std::optional<std::string> raw_of(store::Connection& conn, const std::string& id) {
  // A failed read, a missing message and an empty message all give none.
  auto raw = store::get_message_raw(conn, id);
  if (!raw || !*raw || (*raw)->empty()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>((*raw)->data()), (*raw)->size());
}

// Answers the stored unsubscribe row if one exists. Otherwise it parses the raw message into a new
// row, then reads that row back. It answers null when there is no raw message or the upsert fails.
CommandResponse unsubscribe_info(AppState& state, const std::string& id_arg) {
  const std::string id(utf8::trim(id_arg));
  if (id.empty()) return invalid("message_id 不能为空");
  return state.store.with_lock(
      [&](store::Connection& conn) -> CommandResponse {
        if (auto row = unsubscribe::unsubscribe_row(conn, id)) return CommandResponse::success(unsubscribe::unsubscribe_to_json(*row));
        auto raw = raw_of(conn, id);
        if (!raw || !unsubscribe::upsert_unsubscribe_row(conn, id, *raw)) return CommandResponse::success(nullptr);
        auto row = unsubscribe::unsubscribe_row(conn, id);
        return CommandResponse::success(row ? unsubscribe::unsubscribe_to_json(*row) : json::Ordered(nullptr));
      },
      [] { return store_busy(); });
}

CommandResponse unsubscribe_needs_draft(AppState& state, const std::string& id_arg) {
  const std::string id(utf8::trim(id_arg));
  if (id.empty()) return invalid("message_id 不能为空");
  return state.store.with_lock(
      [&](store::Connection& conn) -> CommandResponse {
        // A stored row means the unsubscribe information already exists, so no draft is needed.
        if (unsubscribe::unsubscribe_row(conn, id)) return CommandResponse::success(false);
        auto raw = raw_of(conn, id);
        // Parsable unsubscribe headers also mean no draft. A draft is needed only when those
        // headers are absent and the message parses with a non-blank From address.
        if (!raw || unsubscribe::parse_unsubscribe_headers(*raw)) return CommandResponse::success(false);
        auto parsed = mime::parse_message(*raw);
        return CommandResponse::success(parsed.has_value() && !utf8::trim(parsed->from_addr).empty());
      },
      [] { return store_busy(); });
}

// ---- Phishing -----------------------------------------------------------------------------------

CommandResponse not_found_message() { return CommandResponse::failure({"NOT_FOUND", "邮件不存在"}); }

// Scores the raw bytes locally: no mailbox-scope check and no hooks, unlike phish_review. A busy
// store answers INTERNAL "storage lock" rather than store_busy.
CommandResponse phish_score(AppState& state, const std::string& id_arg) {
  const std::string id(utf8::trim(id_arg));
  return state.store.with_lock(
      [&](store::Connection& conn) -> CommandResponse {
        auto raw = store::get_message_raw(conn, id);
        if (!raw || !*raw || (*raw)->empty()) return not_found_message();
        const auto& bytes = **raw;
        auto score = phish::score_phishing_raw(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return CommandResponse::success(phish::phish_score_to_json(score));
      },
      [] { return internal("storage lock"); });
}

struct ReviewInput {
  std::string subject;
  std::string body;
};

// Coroutine that resolves the Responder exactly once on each path. It runs the scope check and the
// raw read under the store lock, and the hooks' review afterwards on the blocking pool.
asio::awaitable<void> phish_review(std::shared_ptr<AppState> state, std::string id_arg, Responder r) {
  const std::string id(utf8::trim(id_arg));
  auto input = state->store.with_lock(
      [&](store::Connection& conn) -> std::expected<ReviewInput, CommandResponse> {
        if (auto scope = check_message_scope(conn, id); !scope) return std::unexpected(CommandResponse::failure(scope.error()));
        auto raw = store::get_message_raw(conn, id);
        if (!raw || !*raw || (*raw)->empty()) return std::unexpected(not_found_message());
        const auto& bytes = **raw;
        ReviewInput in;
        // A message that fails to parse is still reviewed, with an empty subject and body.
        if (auto parsed = mime::parse_message(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
          in.subject = parsed->subject;
          in.body = mime::body_text(*parsed);
        }
        return in;
      },
      [] { return std::unexpected(internal("storage lock")); });
  if (!input) {
    r.resolve(input.error());
    co_return;
  }
  Hooks hooks = state->assistant;
  // Named before the await: a temporary inside a co_await expression is not safe with every
  // compiler this builds with.
  auto job = [hooks, id, in = std::move(*input)] { return hooks->phish_review(id, in.subject, in.body); };
  auto task = run_host_task<ai::PhishReview>(std::move(job));
  auto review = co_await std::move(task);
  r.resolve(review ? CommandResponse::success(review->to_json()) : as_is(review.error()));
}

}  // namespace

// The unsubscribe and phishing-score bodies are built with plain CommandBody, and the others
// through with_hooks; those two bodies never touch state->assistant.
std::optional<CommandBody> mail_checks_command_body(std::string_view command) {
  if (command == "ai_notify_filter") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      answer_blocking(std::move(r), [state = a.state, args = std::move(a.args)] {
        auto it = args.find("candidates");
        std::optional<std::string> strictness;
        // A strictness argument that is not a string is ignored, so the stored setting applies.
        if (auto s = args.find("strictness"); s != args.end() && s->is_string()) strictness = s->get<std::string>();
        return notify_filter(*state->assistant, it == args.end() ? nullptr : &*it, strictness);
      });
    });
  }
  if (command == "ai_cleanup_candidates") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      answer_blocking(std::move(r), [state = a.state, folder = a.text("folderId")] {
        return cleanup_candidates(*state, folder);
      });
    });
  }
  if (command == "ai_cleanup_execute") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      // The sender list is checked before the store is touched.
      auto senders = a.texts("senders");
      const std::string folder = a.text("folderId");
      // These checks repeat cleanup_execute's own, so bad input is answered without starting a
      // blocking job.
      if (utf8::trim(folder).empty()) return r.resolve(invalid("folder_id 不能为空"));
      if (senders.empty()) return r.resolve(invalid("未选择任何分组"));
      if (senders.size() > kCleanupMaxSenders) return r.resolve(invalid("单次上限 200 组"));
      answer_blocking(std::move(r), [state = a.state, folder, senders = std::move(senders)] {
        return cleanup_execute(*state, folder, senders);
      });
    });
  }
  if (command == "ai_unsubscribe_info" || command == "ai_unsubscribe_needs_draft") {
    // One body serves both unsubscribe commands; info picks the function inside the blocking job.
    const bool info = command == "ai_unsubscribe_info";
    return CommandBody([info](CommandArgs&& a, Responder r) {
      const std::string id = a.text("messageId");
      if (utf8::trim(id).empty()) return r.resolve(invalid("message_id 不能为空"));
      answer_blocking(std::move(r), [state = a.state, id, info] {
        return info ? unsubscribe_info(*state, id) : unsubscribe_needs_draft(*state, id);
      });
    });
  }
  if (command == "ai_phish_score") {
    // Runs phish_score inline on the calling thread, not through answer_blocking, and takes the
    // store lock there.
    return CommandBody([](CommandArgs&& a, Responder r) { r.resolve(phish_score(*a.state, a.text("messageId"))); });
  }
  if (command == "ai_phish_review") {
    return with_hooks([](CommandArgs&& a, Responder r) {
      // The Responder moves into the spawned coroutine, which answers once the review finishes.
      Runtime::shared().spawn(phish_review(a.state, a.text("messageId"), std::move(r)));
    });
  }
  return std::nullopt;
}

}  // namespace vyr
