/*
 * Wraps SQLite's incremental blob handle. open binds it read-only to one row's column in "main"
 * and caches its byte size. read copies a checked range at an offset, and close or destruction
 * releases the handle. A move leaves the source without a handle, so the handle is closed once.
 */
#include "libs/mail-core/storage/blob_io.hpp"

#include <sqlite3.h>


namespace vyr::store {
namespace {

MailError blob_error(sqlite3* db, int rc) {
  return storage_error(db ? std::string(sqlite3_errmsg(db)) : std::string(sqlite3_errstr(rc)));
}

}  // namespace

MailResult<Blob> Blob::open(Connection& conn, const char* table, const char* column, std::int64_t rowid) {
  sqlite3_blob* b = nullptr;
  // Flag 0 opens the blob read-only.
  int rc = sqlite3_blob_open(conn.handle(), "main", table, column, rowid, 0, &b);
  if (rc != SQLITE_OK) {
    MailError e = blob_error(conn.handle(), rc);
    // The message is taken before closing a handle SQLite may have returned despite the failure.
    if (b) sqlite3_blob_close(b);
    return std::unexpected(std::move(e));
  }
  return Blob(b, conn.handle(), static_cast<std::uint64_t>(sqlite3_blob_bytes(b)));
}

Blob& Blob::operator=(Blob&& o) noexcept {
  if (this != &o) {
    close();
    blob_ = std::exchange(o.blob_, nullptr);
    db_ = o.db_;
    size_ = o.size_;
  }
  return *this;
}

Blob::~Blob() { close(); }

void Blob::close() {
  if (blob_) sqlite3_blob_close(std::exchange(blob_, nullptr));
}

MailResult<void> Blob::read(std::uint64_t offset, std::span<char> out) const {
  if (!blob_) return std::unexpected(storage_error("blob closed"));
  // Written so offset + size cannot overflow: with size 100, offset 90 and a 20-byte buffer, 20 >
  // 100 - 90 fails.
  if (offset > size_ || out.size() > size_ - offset) return std::unexpected(storage_error("blob read out of range"));
  if (out.empty()) return {};
  // Both int casts are safe because the range check bounds them by size_, which came from
  // sqlite3_blob_bytes as an int.
  int rc = sqlite3_blob_read(blob_, out.data(), static_cast<int>(out.size()), static_cast<int>(offset));
  if (rc != SQLITE_OK) return std::unexpected(blob_error(db_, rc));
  return {};
}

}  // namespace vyr::store
