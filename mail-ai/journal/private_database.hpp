// The assistant layer's private SQLite file (execution journal and pending drafts): opened in a
// folder resolved to its canonical form, never through a symbolic link as the file itself.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::ai {

// Busy time-out of every connection on the private file: a write meeting the other connection's
// lock waits up to five seconds before failing.
inline constexpr int kPrivateBusyTimeoutMs = 5000;

// Opens (creating if missing) the database at `path`: read-write, URI names, no per-connection
// mutex (the caller's lock serialises all use), no-follow, extended result codes. The parent
// folder is resolved with realpath first, so a linked folder is followed while a file that is
// itself a symbolic link is refused. Failures: "private database filename missing",
// "private database directory missing", the system's text for the folder, SQLite's text.
std::expected<store::Connection, std::string> open_private_database(const std::filesystem::path& path);
// The same for `name` inside `directory`.
std::expected<store::Connection, std::string> open_private_database(const std::filesystem::path& directory,
                                                                    std::string_view name);

// The text of a store-layer failure (SQLite's own message).
std::string storage_text(const MailError& error);

}  // namespace vyr::ai
