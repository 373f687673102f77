// Incremental reading of one BLOB or TEXT value of the store, in pieces, without loading it whole.
//
//   auto blob = Blob::open(conn, "outgoing_attachments", "content", rowid);
//   blob->read(offset, buffer);
//
// The handle belongs to the connection: open, use and destroy it while holding the connection. A
// change of its row by anyone ends it (later reads fail).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "libs/mail-core/storage/db.hpp"

struct sqlite3_blob;

namespace vyr::store {

class Blob {
 public:
  // `table` and `column` are names fixed in the code, never outside input.
  static MailResult<Blob> open(Connection& conn, const char* table, const char* column, std::int64_t rowid);
  Blob(Blob&& o) noexcept : blob_(std::exchange(o.blob_, nullptr)), db_(o.db_), size_(o.size_) {}
  Blob& operator=(Blob&& o) noexcept;
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  ~Blob();

  std::uint64_t size() const { return size_; }
  MailResult<void> read(std::uint64_t offset, std::span<char> out) const;
  void close();

 private:
  Blob(sqlite3_blob* b, sqlite3* db, std::uint64_t size) : blob_(b), db_(db), size_(size) {}
  sqlite3_blob* blob_ = nullptr;
  sqlite3* db_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace vyr::store
