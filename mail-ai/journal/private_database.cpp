/*
 * Opens the assistant layer's private SQLite file. The filename is checked first, then the parent
 * folder is resolved to its canonical path, and the file is opened with flags that refuse a
 * symbolic link as the file itself; the second overload only joins a folder and a name.
 */
#include "mail-ai/journal/private_database.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <sqlite3.h>

namespace vyr::ai {

// Falls back to the error's full string form when it carries no text of its own.
std::string storage_text(const MailError& error) { return error.text().empty() ? error.to_string() : error.text(); }

std::expected<store::Connection, std::string> open_private_database(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::string("private database filename missing"));
  const auto dir = path.parent_path();
  if (dir.empty()) return std::unexpected(std::string("private database directory missing"));
  char resolved[PATH_MAX];
  // Only the folder is resolved, so a linked folder is followed while the file name stays as given
  // for NOFOLLOW to check.
  if (::realpath(dir.c_str(), resolved) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  const std::string full = (std::filesystem::path(resolved) / name).string();
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX |
                    SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE;
  int rc = sqlite3_open_v2(full.c_str(), &db, flags, nullptr);
  // Wrapped before rc is checked, since sqlite3_open_v2 may hand back a handle even when it fails;
  // that handle's message is then preferred over the generic text for rc.
  store::Connection conn(db);
  if (rc != SQLITE_OK) return std::unexpected(std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(db, 1);
  return conn;
}

std::expected<store::Connection, std::string> open_private_database(const std::filesystem::path& directory,
                                                                    std::string_view name) {
  return open_private_database(directory / std::string(name));
}

}  // namespace vyr::ai
