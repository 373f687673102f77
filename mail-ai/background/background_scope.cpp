/*
 * Claims, commits and books unattended classification work in the fact journal.
 * `claim_background_work` registers an execution for a mailbox. Then, under the host's gate lock,
 * it checks that every message belongs and records a dispatched fact for each message not yet
 * claimed or last booked failed. The resulting BackgroundScope keeps those facts, the execution
 * and the fact store. `commit` runs the caller's save under the execution gate lock and books the
 * finished messages completed. `book_failed` books the unfinished ones failed so a later claim
 * takes them again.
 */
#include "mail-ai/background/background_scope.hpp"

#include <algorithm>
#include <unordered_set>

#include "mail-ai/corehost/core_pairing.hpp"

namespace vyr::ai {

std::expected<Scope, AiError> BackgroundScope::scope() const {
  if (!execution_->check_gate()) return std::unexpected(AiError{"AI_SCOPE_DENIED", "Background mailbox is no longer authorized"});
  return execution_->scope();
}

std::expected<void, AiError> BackgroundScope::commit(const std::vector<std::string>& finished,
                                                     const std::function<std::expected<void, AiError>()>& save) const {
  const AiError revoked{"AI_CANCELLED", "Background execution revoked"};
  auto [guard, marked] = execution_->control()->gate.lock();
  // A marked lock counts as revoked; the lock stays held through the save and the booking.
  if (marked || !execution_->check_gate()) return std::unexpected(revoked);
  // The save's own error is returned and nothing is booked, so the facts stay as claimed.
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  if (!book(finished, FactState::Completed)) return std::unexpected(AiError{"AI_FACTS", "Cannot save classification watermark"});
  return {};
}

bool BackgroundScope::book(const std::vector<std::string>& messages, FactState state) const {
  // Messages are matched to facts by the SHA-256 of their id. Duplicate ids collapse, and messages
  // this scope did not claim are skipped.
  std::unordered_set<std::string> hashes;
  for (const auto& text : messages) hashes.insert(corehost::sha256_hex(text));
  std::vector<FactRecord> outcomes;
  for (const auto& fact : claimed_) {
    if (!hashes.contains(fact.request_hash)) continue;
    FactRecord f = fact;
    f.state = state;
    outcomes.push_back(std::move(f));
  }
  // Nothing to book counts as success and writes nothing.
  if (outcomes.empty()) return true;
  // One write for all outcomes; any failed record makes the whole booking false.
  for (const auto& r : facts_->record_outcomes(std::move(outcomes)))
    if (!r) return false;
  return true;
}

std::expected<void, AiError> BackgroundScope::book_failed(const std::vector<std::string>& unfinished) const {
  if (!book(unfinished, FactState::Failed)) return std::unexpected(AiError{"AI_FACTS", "Cannot save classification watermark"});
  return {};
}

std::optional<FactRecord> background_claim_to_dispatch(const Scope& scope, const std::string& message_id,
                                                       const std::optional<FactRecord>& existing) {
  FactRecord f = background_claim_fact(scope, message_id);
  // With no stored fact the claim keeps the FactRecord's default attempt.
  if (!existing) return f;
  // Only a failed background fact is claimed again, and only below UINT64_MAX so the increment
  // cannot wrap. Any other stored fact means the message is taken.
  if (existing->kind != "background" || existing->state != FactState::Failed || existing->attempt == UINT64_MAX)
    return std::nullopt;
  // A fact booked failed at attempt 2 is claimed as attempt 3.
  f.attempt = existing->attempt + 1;
  return f;
}

FactRecord background_claim_fact(const Scope& scope, const std::string& message_id) {
  FactRecord f;
  // The hash and reference depend only on the message id, so the same message always maps to the
  // same journal entry in a scope.
  f.request_hash = corehost::sha256_hex(message_id);
  f.request_ref = "classify-" + f.request_hash;
  f.kind = "background";
  f.principal = scope.principal;
  f.environment = scope.environment;
  f.resource = scope.resource;
  f.epoch = scope.epoch;
  f.operation = "classify_mail";
  return f;
}

std::expected<std::shared_ptr<BackgroundScope>, AiError> claim_background_work(
    HostState& host, const std::string& mailbox_id, const std::vector<std::string>& message_ids,
    const std::function<bool(const std::string& message_id)>& belongs) {
  auto execution = register_execution(host, ExecutionRequest{"mailbox:" + mailbox_id, {mailbox_id}, true, std::nullopt});
  if (!execution) return std::unexpected(execution.error());
  auto installed = host.installed();
  if (!installed) return std::unexpected(AiError{"AI_HOST", "AI host installation is not configured"});
  std::vector<FactRecord> claimed;
  {
    // Held over the membership check and every lookup and dispatch.
    auto [guard, marked] = host.control()->gate.lock();
    if (marked) return std::unexpected(AiError{"INTERNAL", "execution gate lock"});
    // Every id is checked before any fact is written, so one outsider refuses the whole batch with
    // nothing recorded.
    for (const auto& id : message_ids)
      if (!belongs(id)) return std::unexpected(AiError{"AI_SCOPE_DENIED", "A model batch must belong to one mailbox"});
    const Scope& s = (*execution)->scope();
    for (const auto& id : message_ids) {
      const std::string reference = background_claim_fact(s, id).request_ref;
      // The lookup uses the reference a fresh claim would carry.
      auto f = background_claim_to_dispatch(s, id, installed->facts->get(s.principal, s.resource, reference));
      // Messages already claimed are left out of `claimed`, so commit and book_failed ignore them.
      if (!f) continue;
      // Facts begun for earlier messages in this loop stay recorded when a later one fails.
      if (!installed->facts->begin_dispatch(*f)) return std::unexpected(AiError{"AI_FACTS", "Cannot record background work"});
      claimed.push_back(std::move(*f));
    }
  }
  return std::make_shared<BackgroundScope>(std::move(claimed), *execution, installed->facts);
}

}  // namespace vyr::ai
