// Unattended mailbox work (classification runs): a claim registers an execution for one mailbox
// and records a journal fact for each request no earlier claim recorded; the task commits its
// finished requests together with the step that saves their results, which runs and is marked
// only while the execution is still authorised and holds off any revocation meanwhile.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libs/mail-core/error/app_error.hpp"
#include "mail-ai/execution/execution.hpp"
#include "mail-ai/journal/facts.hpp"

namespace vyr::ai {

// Runs `work` under the execution gate lock once the execution passes its gate; otherwise the
// refusal text ("execution gate lock" or the gate's).
template <typename T>
std::expected<std::expected<T, AiError>, std::string> check_background_mailbox(
    const Execution& execution, const std::function<std::expected<T, AiError>()>& work) {
  auto [guard, marked] = execution.control()->gate.lock();
  if (marked) return std::unexpected(std::string("execution gate lock"));
  if (auto gate = execution.check_gate(); !gate) return std::unexpected(gate.error());
  return work();
}

class BackgroundScope {
 public:
  BackgroundScope(std::vector<FactRecord> claimed, std::shared_ptr<Execution> execution,
                  std::shared_ptr<FactStore> facts)
      : claimed_(std::move(claimed)), execution_(std::move(execution)), facts_(std::move(facts)) {}

  // AI_SCOPE_DENIED "Background mailbox is no longer authorized" once revoked.
  std::expected<Scope, AiError> scope() const;
  // Saves and marks the finished requests completed; AI_CANCELLED "Background execution revoked",
  // the save step's own error, AI_FACTS "Cannot save classification watermark".
  std::expected<void, AiError> commit(const std::vector<std::string>& finished,
                                      const std::function<std::expected<void, AiError>()>& save) const;
  // Books the claimed requests among `unfinished` as failed, so that a later claim takes their
  // messages again; AI_FACTS "Cannot save classification watermark" when one cannot be booked.
  std::expected<void, AiError> book_failed(const std::vector<std::string>& unfinished) const;
  template <typename T>
  std::expected<T, AiError> ensure_authorized(const std::function<std::expected<T, AiError>()>& work) const {
    auto r = check_background_mailbox<T>(*execution_, work);
    if (!r) return std::unexpected(AiError{"AI_SCOPE_DENIED", "Background mailbox is no longer authorized"});
    return std::move(*r);
  }

  const std::vector<FactRecord>& claimed_facts() const { return claimed_; }
  const std::shared_ptr<Execution>& execution() const { return execution_; }

 private:
  // Books the claimed facts of these messages with `state`, in one write; false when one fails.
  bool book(const std::vector<std::string>& messages, FactState state) const;
  std::vector<FactRecord> claimed_;
  std::shared_ptr<Execution> execution_;
  std::shared_ptr<FactStore> facts_;
};

// The claim fact of one message: "classify-" + SHA-256 of its id, kind "background", operation
// "classify_mail", in the execution's scope, state dispatched.
FactRecord background_claim_fact(const Scope& scope, const std::string& message_id);

// The fact a claim records for one message given its stored fact: a new claim, the next attempt
// of a claim booked failed, or nothing (the message is claimed already).
std::optional<FactRecord> background_claim_to_dispatch(const Scope& scope, const std::string& message_id,
                                                       const std::optional<FactRecord>& existing);

// Claims classification work on one mailbox: every message must belong to it (`belongs`), and each
// message without a fact yet ("classify-" + SHA-256 of its id) gets one.
std::expected<std::shared_ptr<BackgroundScope>, AiError> claim_background_work(
    HostState& host, const std::string& mailbox_id, const std::vector<std::string>& message_ids,
    const std::function<bool(const std::string& message_id)>& belongs);

}  // namespace vyr::ai
