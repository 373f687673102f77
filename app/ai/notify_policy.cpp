/*
 * Adapts the assistant hooks to the sync layer's notification policy. The sync and ai namespaces
 * each have their own strictness and mail-class enums, so every value crossing the boundary is
 * converted here. decide hands all candidates to the hooks in one call and matches the verdicts
 * back by position. load_label_rules puts the built-in rules (or the hooks' seed rules) before the
 * stored ones.
 */
#include "app/ai/notify_policy.hpp"

// g++ 12 reports a false mismatched-new-delete on asio coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "libs/mail-core/storage/labels.hpp"

namespace vyr {
namespace {

ai::NotifyStrictness to_ai(sync::NotifyStrictness s) {
  switch (s) {
    case sync::NotifyStrictness::All: return ai::NotifyStrictness::All;
    case sync::NotifyStrictness::Smart: return ai::NotifyStrictness::Smart;
    case sync::NotifyStrictness::ContactsOnly: return ai::NotifyStrictness::ContactsOnly;
  }
  // A value outside the listed enumerators falls back to Smart, in both directions.
  return ai::NotifyStrictness::Smart;
}

sync::NotifyStrictness to_sync(ai::NotifyStrictness s) {
  switch (s) {
    case ai::NotifyStrictness::All: return sync::NotifyStrictness::All;
    case ai::NotifyStrictness::Smart: return sync::NotifyStrictness::Smart;
    case ai::NotifyStrictness::ContactsOnly: return sync::NotifyStrictness::ContactsOnly;
  }
  return sync::NotifyStrictness::Smart;
}

std::optional<ai::MailClass> to_ai(std::optional<sync::MailClass> c) {
  if (!c) return std::nullopt;
  switch (*c) {
    case sync::MailClass::Important: return ai::MailClass::Important;
    case sync::MailClass::Notification: return ai::MailClass::Notification;
    case sync::MailClass::Newsletter: return ai::MailClass::Newsletter;
    case sync::MailClass::Promotion: return ai::MailClass::Promotion;
  }
  // An unknown sync class reaches the hooks as no class at all, the same as an unclassified
  // message.
  return std::nullopt;
}

}  // namespace

// False when the policy was built without hooks.
bool HooksNotifyPolicy::is_available() { return hooks_ && hooks_->is_available(); }

// A hooks failure is passed on through redact_error_message rather than as the raw error.
asio::awaitable<std::expected<sync::NotifyStrictness, AppError>> HooksNotifyPolicy::notify_strictness() {
  auto s = hooks_->notify_strictness();
  if (!s) co_return std::unexpected(redact_error_message(s.error()));
  co_return to_sync(*s);
}

std::vector<sync::NotifyDecision> HooksNotifyPolicy::decide(const std::vector<sync::PolicyCandidate>& candidates,
                                                            const std::vector<sync::LabelRule>& rules,
                                                            sync::NotifyStrictness strictness) {
  std::vector<ai::NotifyCandidate> list;
  list.reserve(candidates.size());
  for (const auto& c : candidates)
    list.push_back({c.base.message_id, c.base.from_addr, c.base.subject, c.base.preview, to_ai(c.mail_class), c.is_contact});
  auto verdicts = hooks_->notify_new_mail(list, rules, to_ai(strictness));
  std::vector<sync::NotifyDecision> out;
  out.reserve(candidates.size());
  // Verdicts are matched by index. When the call fails, or answers fewer verdicts than candidates,
  // each unmatched candidate is shown with reason "strictness=all". For example, with 3 candidates
  // and 2 verdicts, the third is notified.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (verdicts && i < verdicts->size()) out.push_back({candidates[i].base.message_id, (*verdicts)[i].notify, (*verdicts)[i].reason});
    else out.push_back({candidates[i].base.message_id, true, "strictness=all"});
  }
  return out;
}

MailResult<std::vector<sync::LabelRule>> HooksNotifyPolicy::load_label_rules(store::Connection& conn) {
  std::vector<sync::LabelRule> all;
  // A supplied builtin_ replaces the hooks' seed rules entirely. With neither, only the stored
  // rules are returned.
  if (builtin_) {
    all = builtin_();
  } else if (hooks_) {
    for (const auto& rule : hooks_->seed_rules()) all.push_back(ai::label_rule_row(rule));
  }
  auto stored = store::load_label_rules(conn);
  // A store failure discards the built-in rules already gathered and returns only the error.
  if (!stored) return std::unexpected(stored.error());
  all.insert(all.end(), std::make_move_iterator(stored->begin()), std::make_move_iterator(stored->end()));
  return all;
}

}  // namespace vyr
