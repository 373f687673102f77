/*
 * Implements the helpers declared in the hooks header: conversion between slot kinds and their
 * command names, the JSON form of a connection test, and the mailbox scope guard. The guard checks
 * its execution's gate before it hands out the scope or commits a result.
 */
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr {
namespace ai {

// An out-of-range SlotKind value, reached only through a cast, falls out of the switch and is
// named "assistant".
std::string_view slot_kind_name(SlotKind slot) {
  switch (slot) {
    case SlotKind::Assistant: return "assistant";
    case SlotKind::Summarizer: return "summarizer";
    case SlotKind::Embedding: return "embedding";
  }
  return "assistant";
}

// The match is exact and case-sensitive. For example, "Assistant" or " embedding" gives nullopt.
std::optional<SlotKind> slot_kind_from_name(std::string_view name) {
  if (name == "assistant") return SlotKind::Assistant;
  if (name == "summarizer") return SlotKind::Summarizer;
  if (name == "embedding") return SlotKind::Embedding;
  return std::nullopt;
}

json::Ordered ConnectionTest::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["ok"] = ok;
  o["latencyMs"] = latency_ms;
  o["detail"] = detail;
  return o;
}

std::expected<Scope, AiError> MailboxScopeGuard::scope() const {
  // The gate's own failure text is dropped. Every failure reaches the caller as the same
  // AI_CANCELLED error.
  if (!execution_->check_gate()) return std::unexpected(AiError{"AI_CANCELLED", "Execution revoked"});
  return execution_->scope();
}

std::expected<json::Value, AiError> MailboxScopeGuard::commit(
    const std::function<std::expected<json::Value, AiError>()>& step) const {
  // check_background_mailbox decides whether the step runs. Any failure it reports is replaced by
  // the single AI_CANCELLED text.
  auto r = check_background_mailbox<json::Value>(*execution_, step);
  if (!r) return std::unexpected(AiError{"AI_CANCELLED", "Domain result belongs to a revoked execution"});
  return std::move(*r);
}

}  // namespace ai
}  // namespace vyr
