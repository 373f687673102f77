// The execution journal: the assistant layer's private SQLite database of facts, with the
// installation id that names this installation when nobody is signed in.
//
// One connection guarded by one lock (the journal lock); nothing is cached in memory. The same
// file is written by the pending-draft store over its own connection (write-ahead log); each write
// here takes the file's write lock when its transaction begins and waits for it up to the busy
// time-out, so the other connection's commits never make a write here fail.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/common/clock.hpp"
#include "libs/common/marked_mutex.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "mail-ai/journal/facts.hpp"

namespace vyr::ai {

// The schema batch run at every open (468 bytes).
extern const std::string_view kJournalSchema;

class ExecutionJournal final : public FactStore {
 public:
  // Opens the journal file (the folder must exist): busy time-out 5000 ms, then the schema batch.
  // Failures are the opener's or SQLite's texts; the connection is closed on failure.
  static std::expected<std::shared_ptr<ExecutionJournal>, std::string> open(const std::filesystem::path& path,
                                                                             Entropy& entropy = Entropy::system());
  static std::expected<std::shared_ptr<ExecutionJournal>, std::string> open(const std::filesystem::path& directory,
                                                                             std::string_view name,
                                                                             Entropy& entropy = Entropy::system());

  // The installation id: created once (a v4 UUID) and never changed. Failures: "journal lock",
  // SQLite's text.
  std::expected<std::string, std::string> installation_id();

  std::expected<void, std::string> begin_dispatch(FactRecord record) override;
  std::expected<void, std::string> record_outcome(FactRecord record) override;
  // In one transaction.
  std::vector<std::expected<void, std::string>> begin_dispatches(std::vector<FactRecord> records) override;
  std::vector<std::expected<void, std::string>> record_outcomes(std::vector<FactRecord> records) override;
  std::optional<FactRecord> get(std::string_view principal, std::string_view resource,
                                std::string_view reference) override;
  std::expected<std::optional<FactRecord>, std::string> find(std::string_view principal, std::string_view resource,
                                                             std::string_view reference) override;
  std::expected<std::vector<FactRecord>, std::string> list(std::string_view principal,
                                                           std::string_view resource) override;
  std::expected<void, std::string> record_reconciliation(std::string_view principal, std::string_view resource,
                                                         std::string_view reference, json::Value reconciliation) override;

  // Marks the journal lock as broken, as an operation that failed while holding it would.
  void mark_lock_broken() { conn_.mark(); }

  explicit ExecutionJournal(store::Connection conn, Entropy& entropy) : conn_(std::move(conn)), entropy_(&entropy) {}

 private:
  std::expected<void, std::string> upsert_fact(FactRecord record, bool dispatch);
  std::vector<std::expected<void, std::string>> upsert_facts(std::vector<FactRecord> records, bool dispatch);

  MarkedMutex<store::Connection> conn_;  // "journal lock"
  Entropy* entropy_;
};

}  // namespace vyr::ai
