// Records of one product call: its input, mode, result, tool outcomes and audit log, and the
// runner interface that executes a call inside a session.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/protocol/json_reader.hpp"
#include "core/protocol/product_errors.hpp"

namespace vyr::core {

struct ProductSession;

enum class CallMode : std::uint8_t { Text, Structured };

struct Budget {
  std::uint64_t context_tokens = 0;
  std::uint64_t reserved_output_tokens = 0;
  std::uint32_t max_output_tokens = 0;
  std::uint64_t l2_tokens = 0;
  // 0 < max_output <= reserved < context <= 1048576 and l2 > 0.
  bool valid() const;
};

struct TokenUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
};

struct AuditEntry {
  std::string kind;  // "model" or "tool"
  std::string reference;
  std::string state;
  std::optional<TokenUsage> usage;
};

// Shared by a call's worker and its runner; entries in recording order.
class AuditLog {
 public:
  void record(AuditEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  std::vector<AuditEntry> snapshot() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AuditEntry> entries_;
};

struct CallInput {
  std::optional<std::string> overlay;
  Budget budget;
  std::shared_ptr<AuditLog> audit;
  std::string content;
  std::string source;  // "task", "retrieval" or "mail_data"
};

struct ToolOutcomeRecord {
  std::string tool;
  std::string call_id;
  bool succeeded = false;
};

struct CallResult {
  std::string text;
  std::uint64_t tool_rounds = 0;
  std::vector<ToolOutcomeRecord> tools;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

// Executes calls inside an open session: provider rounds and, for tool sessions, tool rounds.
class CallRunner {
 public:
  virtual ~CallRunner() = default;
  virtual std::expected<CallResult, ProductError> execute_product_call(const std::shared_ptr<ProductSession>& session,
                                                                       const CallInput& input, CallMode mode) = 0;
  virtual std::expected<CallResult, ProductError> execute_tool_session(const std::shared_ptr<ProductSession>& session,
                                                                       const CallInput& input) = 0;
};

json::Value audit_entry_json(const AuditEntry& entry);

}  // namespace vyr::core
