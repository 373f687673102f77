#include "mail-ai/background/background_scope.hpp"

#include <algorithm>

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
  if (marked || !execution_->check_gate()) return std::unexpected(revoked);
  if (auto saved = save(); !saved) return std::unexpected(saved.error());
  std::vector<std::string> hashes;
  for (const auto& text : finished) hashes.push_back(corehost::sha256_hex(text));
  for (const auto& fact : claimed_) {
    if (std::find(hashes.begin(), hashes.end(), fact.request_hash) == hashes.end()) continue;
    FactRecord done = fact;
    done.state = FactState::Completed;
    if (!facts_->record_outcome(done)) return std::unexpected(AiError{"AI_FACTS", "Cannot save classification watermark"});
  }
  return {};
}

FactRecord background_claim_fact(const Scope& scope, const std::string& message_id) {
  FactRecord f;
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
    auto [guard, marked] = host.control()->gate.lock();
    if (marked) return std::unexpected(AiError{"INTERNAL", "execution gate lock"});
    for (const auto& id : message_ids)
      if (!belongs(id)) return std::unexpected(AiError{"AI_SCOPE_DENIED", "A model batch must belong to one mailbox"});
    const Scope& s = (*execution)->scope();
    for (const auto& id : message_ids) {
      FactRecord f = background_claim_fact(s, id);
      if (installed->facts->get(s.principal, s.resource, f.request_ref)) continue;
      if (!installed->facts->begin_dispatch(f)) return std::unexpected(AiError{"AI_FACTS", "Cannot record background work"});
      claimed.push_back(std::move(f));
    }
  }
  return std::make_shared<BackgroundScope>(std::move(claimed), *execution, installed->facts);
}

}  // namespace vyr::ai
