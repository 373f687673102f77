// Message bytes read from the store in pieces: the attachments of a composed message (their
// `content` blobs) and the recorded copy of a streamed send (its `sent_archive_bodies` row), so
// that reading them never loads either whole into memory.
//
// The pieces are read on a connection of their own to the store file (opened per pass, with a
// page cache of kSideConnectionCacheKib), so a send neither waits for the store mutex between pieces
// nor fills the application connection's large page cache with attachment pages. A store without
// a file (in memory) is read on the store's own connection instead, under the store mutex for each
// piece.
//
//   std::string path = store_file(conn);
//   smtp::AttachmentOpener open = stored_attachment_opener(store, path);
//   smtp::AttachmentOpener here = stored_attachment_opener_on(conn);   // caller holds `conn`
//   auto body = std::make_shared<ArchivedBody>(store, path, rowid, offset, size, eight_bit);
//
// A change to the row being read ends the read with an error, never with other bytes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "libs/mail-core/storage/blob_io.hpp"
#include "libs/mail-core/storage/store_lock.hpp"
#include "libs/mail-smtp/message_body.hpp"

namespace vyr::compose {

// The store's file ("" for a store in memory).
std::string store_file(store::Connection& conn);
// A further connection to the store file for one pass over a message. A pass reads or writes each
// page of a message once, front to back, so its page cache is kept small: a writing pass spills
// its changed pages to the write-ahead log before it commits instead of keeping them in memory.
inline constexpr int kSideConnectionCacheKib = 256;
MailResult<store::Connection> open_side_connection(const std::string& path, bool writable);

// Reads a stored value front to back from `offset` to its end, which must be `size` bytes on.
class StoredValueReader final : public smtp::ByteReader {
 public:
  struct Where {
    const char* table;
    const char* column;
    std::int64_t rowid;
    std::uint64_t offset;
    std::uint64_t size;
  };
  // On `conn`, which the caller holds across the reader's life.
  static MailResult<std::unique_ptr<StoredValueReader>> open_on(store::Connection& conn, const Where& where);
  // On a read-only connection of its own to `path`, or (no path) on the store's connection with
  // each read and the close under the store mutex.
  static MailResult<std::unique_ptr<StoredValueReader>> open(store::StoreMutex& store, const std::string& path,
                                                             const Where& where);
  ~StoredValueReader() override;
  MailResult<std::size_t> read(std::span<char> out) override;

 private:
  StoredValueReader() = default;
  store::StoreMutex* locked_ = nullptr;     // set when reading the store's own connection
  std::optional<store::Connection> own_;    // declared before the blob: closed after it
  std::optional<store::Blob> blob_;
  std::uint64_t pos_ = 0;
  std::uint64_t end_ = 0;
};

// Opens a composed message's attachment (AttachmentRef::key = its rowid in outgoing_attachments).
smtp::AttachmentOpener stored_attachment_opener(store::StoreMutex& store, std::string path);
smtp::AttachmentOpener stored_attachment_opener_on(store::Connection& conn);

// The body of a recorded send, read back from its message in `sent_archive_bodies` (`rowid`, as
// store::SentArchiveWriter::commit gives it): `size` bytes from `offset`.
class ArchivedBody final : public smtp::MessageBody {
 public:
  ArchivedBody(store::StoreMutex& store, std::string path, std::int64_t rowid, std::uint64_t offset,
               std::uint64_t size, bool eight_bit)
      : store_(store), path_(std::move(path)), rowid_(rowid), offset_(offset), size_(size), eight_bit_(eight_bit) {}
  std::uint64_t size() const override { return size_; }
  bool eight_bit() const override { return eight_bit_; }
  MailResult<void> write_to(const smtp::ChunkSink& sink) const override;

 private:
  store::StoreMutex& store_;
  std::string path_;
  std::int64_t rowid_;
  std::uint64_t offset_;
  std::uint64_t size_;
  bool eight_bit_;
};

}  // namespace vyr::compose
