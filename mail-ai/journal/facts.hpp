// Facts: the durable record of one provider request or mailbox effect of an assistant execution,
// written before the request leaves the machine and rewritten with its outcome.
//
// The store's rules make this safe: a request reference is dispatched once (the exceptions are
// the next attempt of a model request the provider refused with 401 and of a local send booked
// "failed", which the mail server refused before taking the message); its identity never
// changes afterwards; an outcome only follows a dispatch; an older attempt never overwrites a
// newer one; and a fact that reached "completed" or "succeeded" keeps it (only its reconciliation
// may still change). A refused write leaves the stored fact exactly as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/json.hpp"
#include "libs/mail-core/error/app_error.hpp"

namespace vyr::ai {

enum class FactState : std::uint8_t {
  Dispatched,
  ResponseReceived,
  Completed,
  Rejected,
  Cancelled,
  PendingUnknown,
  Failed,
  Succeeded,
  Queued,
};

std::string_view fact_state_name(FactState state);
// The state of a name; fails for any other text.
std::expected<FactState, std::string> fact_state_from_name(std::string_view name);

struct FactRecord {
  std::string request_ref;  // key part 3 (column `reference`)
  std::string kind;         // "model" for provider requests
  std::string authorization;
  FactState state = FactState::Dispatched;
  std::string principal;  // key part 1
  std::string environment;
  std::string resource;  // key part 2
  std::uint64_t epoch = 0;
  std::string operation;
  std::string session_id;
  std::string request_hash;
  std::string idempotency_uuid;
  std::optional<std::string> server_request_id;
  std::optional<std::string> effect_id;
  std::optional<std::uint16_t> http_status;
  std::uint64_t attempt = 0;
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::optional<json::Value> audit;
  std::optional<json::Value> reconciliation;

  // Stored form: compact JSON, all twenty members in declared order, absent ones as null.
  std::string to_stored_json() const;
  // Public form: all twenty members ordered by name, absent ones as null.
  json::Value to_public_json_object() const;

  // Reads a record: members in any order or the array form; unknown members ignored; missing
  // members take their defaults (empty, 0, absent, "dispatched"); a member given twice, a wrong
  // type, an out-of-range number or an unknown state name fails with the JSON reader's text.
  static std::expected<FactRecord, std::string> from_json(const json::Value& value);
  // The same from stored text; failure texts carry the position in the text.
  static std::expected<FactRecord, std::string> from_stored(std::string_view text);

  // The record an outcome writes over `existing`.
  static FactRecord merge_outcome(const FactRecord& existing, FactRecord incoming);

  friend bool operator==(const FactRecord&, const FactRecord&) = default;
};

// The public array of a list of facts.
json::Value to_public_json(const std::vector<FactRecord>& facts);

// The one way into the execution journal. Every operation holds the journal lock from start to end.
class FactStore {
 public:
  virtual ~FactStore() = default;
  // Records a new durable dispatch, or the single permitted retry; the caller sends only after success.
  virtual std::expected<void, std::string> begin_dispatch(FactRecord record) = 0;
  // Records the outcome of a dispatched request.
  virtual std::expected<void, std::string> record_outcome(FactRecord record) = 0;
  // Several dispatches, or several outcomes, written together: one answer per record, in order; a
  // refused record writes nothing and leaves the others. By default one write each.
  virtual std::vector<std::expected<void, std::string>> begin_dispatches(std::vector<FactRecord> records) {
    std::vector<std::expected<void, std::string>> out;
    for (auto& r : records) out.push_back(begin_dispatch(std::move(r)));
    return out;
  }
  virtual std::vector<std::expected<void, std::string>> record_outcomes(std::vector<FactRecord> records) {
    std::vector<std::expected<void, std::string>> out;
    for (auto& r : records) out.push_back(record_outcome(std::move(r)));
    return out;
  }
  // The fact, or absent (also on any failure).
  virtual std::optional<FactRecord> get(std::string_view principal, std::string_view resource,
                                        std::string_view reference) = 0;
  // The fact or absent; a failure to read is an error, not an absence.
  virtual std::expected<std::optional<FactRecord>, std::string> find(std::string_view principal,
                                                                     std::string_view resource,
                                                                     std::string_view reference) = 0;
  // The principal's facts in the order of first dispatch; an empty resource lists all resources.
  virtual std::expected<std::vector<FactRecord>, std::string> list(std::string_view principal,
                                                                   std::string_view resource) = 0;
  // Books a reconciled outcome: re-reads the fact under the journal lock and replaces only its
  // reconciliation, so a newer outcome written meanwhile is never overwritten by a stale copy.
  virtual std::expected<void, std::string> record_reconciliation(std::string_view principal, std::string_view resource,
                                                                 std::string_view reference,
                                                                 json::Value reconciliation) = 0;
};

class HostState;

// The facts of one mailbox (an empty id: of every still-eligible mailbox and of non-mailbox
// resources) for the current principal, as the public array. Errors: AI_HOST "AI host
// installation is not configured", INTERNAL "mailbox authority", AI_SCOPE_DENIED "Mailbox not
// authorized", the principal's errors, AI_FACTS "Cannot query execution journal", INTERNAL
// "facts encoding".
std::expected<json::Value, AiError> query_mailbox_facts(HostState& host, const std::string& mailbox_id);

}  // namespace vyr::ai
