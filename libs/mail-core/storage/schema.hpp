// The store's schema: the migration ladder to version 14, and the query indexes and later tables made at open.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

inline constexpr std::int64_t kSchemaVersion = 14;

// Names of a table's columns in table order ("PRAGMA table_info"); empty for a missing table.
// `table` is put into the text unquoted: callers pass only fixed table names.
MailResult<std::vector<std::string>> table_columns(Connection& conn, std::string_view table);

// Reads "PRAGMA user_version".
MailResult<std::int64_t> schema_version(Connection& conn);

// Called inside each ladder step's transaction after its statements and before the version bump;
// an error fails the step (the step is rolled back and the ladder stops). For tests.
using MigrationStepHook = std::function<MailResult<void>(Connection&, int step)>;

// Runs the ladder from the stored version to 14. Each step runs in its own transaction together
// with the bump of user_version to the step's number + 1, so an interrupted or failing step leaves
// the file at the version before that step and the next start resumes there. After the ladder the
// query indexes are made (ensure_store_indexes); the first open of a large older store builds them.
MailResult<void> migrate_store(Connection& conn, const MigrationStepHook& hook = {});

// Indexes and triggers the queries rely on, and the tables added to version 14 since it was
// declared (sent_archive_bodies); created idempotently at every open, no version change.
MailResult<void> ensure_store_indexes(Connection& conn);

// The whole open of the main store (what the setup hook calls): read-write connection (WAL,
// foreign keys on, busy time-out 5000 ms), then migrate_store.
MailResult<Connection> open_store(const std::string& path);

}  // namespace vyr::store
