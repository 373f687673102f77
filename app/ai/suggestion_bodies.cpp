// ai_suggestions: the digest of chosen messages of the mailboxes the assistant may read, the
// conversations that have waited long enough for an answer, and the senders worth unsubscribing
// from, in one answer. A digest that cannot be produced marks the answer partial, never fails it.
#include <algorithm>

#include "app/ai/contact_bodies.hpp"
#include "app/ai/host_task.hpp"
#include "app/ai/mailbox_scope.hpp"
#include "app/state.hpp"
#include "libs/common/clock.hpp"
#include "libs/common/runtime.hpp"
#include "libs/common/utf8.hpp"
#include "libs/mail-core/storage/accounts.hpp"
#include "libs/mail-core/storage/commitments.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {
namespace {

// Upper bound on the number of digestMessageIds that gather accepts. A list of 201 ids fails as an
// invalid argument before any envelope is read, while 200 passes.
constexpr std::size_t kMaxDigestIds = 200;

// Everything suggest needs, copied out of the arguments and the store while gather runs, so the
// spawned coroutine holds no store lock and no reference to CommandArgs. The now member is the
// clock in seconds, clamped at zero.
struct Gathered {
  ai::DigestInput digest;
  std::vector<ai::FollowUpItem> follow;
  std::vector<ai::UnsubRow> unsubscribe;
  std::int64_t now = 0;
};

// Steps under the store lock: the eligible accounts and the digest items of their messages.
std::expected<ai::DigestInput, AppError> digest_items(store::Connection& conn, const std::vector<std::string>& ids) {
  // Eligibility is decided per account before any envelope is read. A store error in either step
  // fails the whole gather rather than thinning the digest.
  auto accounts = store::list_accounts(conn);
  if (!accounts) return std::unexpected(app_error_from_mail(accounts.error()));
  std::vector<std::string> eligible;
  for (const auto& account : *accounts) {
    auto ok = ai_account_eligible(conn, account);
    if (!ok) return std::unexpected(app_error_from_mail(ok.error()));
    if (*ok) eligible.push_back(account.id);
  }
  auto envelopes = store::get_envelopes(conn, ids);
  if (!envelopes) return std::unexpected(app_error_from_mail(envelopes.error()));
  ai::DigestInput input;
  for (auto& e : *envelopes)
    if (std::ranges::find(eligible, e.account_id) != eligible.end())
      input.items.push_back({std::move(e.from_addr), std::move(e.preview)});
  // unread counts the items kept after the eligibility filter, not the ids asked for. For example,
  // 5 ids with 2 in an ineligible account give unread 3.
  input.unread = static_cast<std::uint32_t>(input.items.size());
  return input;
}

// The store lock is held in its own scope for the digest and released before the follow-up rows.
// Each follow-up row with a non-blank address then takes the lock again on its own.
std::expected<Gathered, AppError> gather(AppState& state, const CommandArgs& a) {
  Gathered g;
  {
    auto [conn, marked] = state.store.lock();
    // A marked store fails the whole command with INTERNAL. The follow-up step below instead
    // tolerates it per row.
    if (marked) return std::unexpected(AppError{"INTERNAL", "存储忙"});
    const std::vector<std::string> ids = a.texts("digestMessageIds");
    if (ids.size() > kMaxDigestIds) return std::unexpected(app_error_from_mail(MailError::InvalidArgument("digestMessageIds")));
    auto digest = digest_items(*conn, ids);
    if (!digest) return std::unexpected(digest.error());
    g.digest = std::move(*digest);
  }
  if (const json::Value* rows = a.value("follow"); rows && rows->is_array()) {
    for (const auto& row : *rows) {
      ai::FollowUpItem item{row.value("threadKey", std::string()), row.value("subject", std::string()),
                            row.value("withAddr", std::string()), row.value("lastSentAt", std::int64_t{0}), 0};
      // A blank address, a marked store or a failed commitment lookup leaves pending_commitments
      // at 0 for this row instead of failing the answer.
      if (!utf8::is_blank(item.with_addr)) {
        auto [conn, marked] = state.store.lock();
        if (!marked)
          if (auto list = store::list_commitments_for_contact(*conn, item.with_addr))
            item.pending_commitments = static_cast<std::uint32_t>(
                std::ranges::count_if(*list, [](const store::Commitment& c) { return c.status == "pending"; }));
      }
      g.follow.push_back(std::move(item));
    }
  }
  if (const json::Value* rows = a.value("unsubscribe"); rows && rows->is_array()) {
    for (const auto& row : *rows) {
      auto mail_class = ai::mail_class_from_name(row.value("class", std::string()));
      if (!mail_class) continue;  // an unknown class name drops its row
      g.unsubscribe.push_back(
          {row.value("fromAddr", std::string()), row.value("unread", std::uint32_t{0}), *mail_class, row.value("hasUnsubscribe", false)});
    }
  }
  // Clamped so that a clock reading before the epoch never yields a negative generatedAt or
  // waiting time.
  g.now = std::max<std::int64_t>(Clock::system().now_seconds(), 0);
  return g;
}

// Without a digest, the digest block carries empty text and zero counts, and followUp.partial is
// true. followUp.commitments is always an empty array here.
json::Ordered answer_json(const std::optional<ai::DigestResult>& digest, const std::vector<ai::FollowUpCandidate>& follow,
                          const std::vector<ai::UnsubRow>& unsubscribe, std::int64_t now) {
  json::Ordered d = json::Ordered::object();
  d["text"] = digest ? digest->text : "";
  d["unread"] = digest ? digest->unread : 0;
  d["egressChars"] = digest ? digest->chars : 0;
  json::Ordered follow_items = json::Ordered::array();
  for (const auto& f : follow) {
    json::Ordered o = json::Ordered::object();
    o["threadKey"] = f.thread_key;
    o["withAddr"] = f.with_addr;
    o["subject"] = f.subject;
    o["waitingDays"] = f.waiting_days;
    o["pendingCommitments"] = f.pending_commitments;
    follow_items.push_back(std::move(o));
  }
  json::Ordered follow_up = json::Ordered::object();
  follow_up["items"] = std::move(follow_items);
  follow_up["commitments"] = json::Ordered::array();
  follow_up["partial"] = !digest.has_value();
  json::Ordered unsub_items = json::Ordered::array();
  for (const auto& u : unsubscribe) {
    json::Ordered o = json::Ordered::object();
    o["fromAddr"] = u.from_addr;
    o["unread"] = u.unread;
    o["class"] = std::string(ai::mail_class_name(u.mail_class));
    o["hasUnsubscribe"] = u.has_unsubscribe;
    unsub_items.push_back(std::move(o));
  }
  json::Ordered unsub = json::Ordered::object();
  unsub["items"] = std::move(unsub_items);
  json::Ordered out = json::Ordered::object();
  out["digest"] = std::move(d);
  out["followUp"] = std::move(follow_up);
  out["unsubscribe"] = std::move(unsub);
  out["generatedAt"] = now;
  return out;
}

// With hooks, the digest starts on a blocking worker before the two hooks filters run on this
// coroutine, so they overlap. Without hooks, the plain filters run and no digest exists, so the
// answer is always partial.
asio::awaitable<void> suggest(std::shared_ptr<AssistantHooks> hooks, Gathered g, Responder r) {
  std::optional<ai::DigestResult> digest;
  std::vector<ai::FollowUpCandidate> follow;
  std::vector<ai::UnsubRow> unsubscribe;
  if (hooks) {
    // The digest runs on a blocking worker while the two filters run here.
    auto digest_task = run_host_task<ai::DigestResult>([hooks, input = g.digest] { return hooks->daily_digest(input); });
    follow = hooks->follow_up_candidates(g.follow, g.now);
    unsubscribe = hooks->unsubscribe_candidates(g.unsubscribe);
    // Awaited only after both filters finish. A digest error is dropped and leaves digest empty,
    // which marks the answer partial instead of failing it.
    auto done = co_await std::move(digest_task);
    if (done) digest = std::move(*done);
  } else {
    follow = ai::follow_up_filter(g.follow, g.now);
    unsubscribe = ai::unsubscribe_filter(g.unsubscribe);
  }
  r.resolve(CommandResponse::success(answer_json(digest, follow, unsubscribe, g.now)));
}

}  // namespace

std::optional<CommandBody> suggestion_command_body(std::string_view command) {
  if (command != "ai_suggestions") return std::nullopt;
  return CommandBody([](CommandArgs&& a, Responder r) {
    // gather, including its store locks, runs on the calling thread. Only the hooks work is
    // spawned, and an error from gather is answered directly.
    auto gathered = gather(*a.state, a);
    if (!gathered) return r.resolve(CommandResponse::failure(gathered.error()));
    // The assistant pointer may be null here; suggest then falls back to the plain filters.
    Runtime::shared().spawn(suggest(a.state->assistant, std::move(*gathered), std::move(r)));
  });
}

}  // namespace vyr
