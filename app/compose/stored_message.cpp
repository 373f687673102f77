/*
 * Reads stored values in bounded pieces through a blob handle. The reader runs either on a
 * read-only side connection to the store file or, when the store has no file, on the store's own
 * connection with the store mutex taken for each piece. open_on checks the value's length, open
 * chooses the connection and keeps it inside the reader, and read advances a cursor towards a
 * fixed end. The attachment openers and ArchivedBody::write_to build on these readers, and
 * write_to copies a body to its sink one buffer at a time until a read returns zero bytes.
 */
#include "app/compose/stored_message.hpp"

#include <algorithm>

namespace vyr::compose {

std::string store_file(store::Connection& conn) { return store::database_path(conn); }

MailResult<store::Connection> open_side_connection(const std::string& path, bool writable) {
  auto conn = writable ? store::Connection::open_read_write(path) : store::Connection::open_read_only(path);
  if (!conn) return conn;
  // SQLite's default cache (2 MB) would only hold pages of the message until the pass ends.
  if (!store::set_page_cache_kib(*conn, kSideConnectionCacheKib))
    return std::unexpected(MailError::Storage("cannot set the page cache"));
  return conn;
}

MailResult<std::unique_ptr<StoredValueReader>> StoredValueReader::open_on(store::Connection& conn,
                                                                          const Where& where) {
  auto blob = store::Blob::open(conn, where.table, where.column, where.rowid);
  if (!blob) return std::unexpected(blob.error());
  // Every read runs to the value's end: a value of another length is not the one measured before.
  if (where.offset > blob->size() || where.size != blob->size() - where.offset)
    return std::unexpected(MailError::Internal("stored message changed"));
  // The constructor is private, so the reader is built with new inside the class rather than
  // through make_unique.
  std::unique_ptr<StoredValueReader> r(new StoredValueReader());
  r->blob_.emplace(std::move(*blob));
  // With offset 10 and size 90 on a 100-byte blob, pos_ starts at 10 and end_ is 100, so the reads
  // cover bytes 10 through 99.
  r->pos_ = where.offset;
  r->end_ = where.offset + where.size;
  return r;
}

MailResult<std::unique_ptr<StoredValueReader>> StoredValueReader::open(store::StoreMutex& store,
                                                                       const std::string& path, const Where& where) {
  // An empty path means a store in memory. locked_ is recorded so that each later read and the
  // destructor take the store mutex again.
  if (path.empty()) {
    auto r = store::with_store(store, [&](store::Connection& conn) { return open_on(conn, where); },
                               store::store_busy_error());
    if (r) (*r)->locked_ = &store;
    return r;
  }
  auto conn = open_side_connection(path, false);
  if (!conn) return std::unexpected(conn.error());
  auto r = open_on(*conn, where);
  // The side connection moves into the reader only after the blob has opened. Because own_ is
  // declared before blob_, the blob is destroyed before its connection.
  if (r) (*r)->own_.emplace(std::move(*conn));
  return r;
}

StoredValueReader::~StoredValueReader() {
  // A reader on a side connection takes no lock, because its blob and connection close with its
  // own members.
  if (!locked_) return;
  // The handle belongs to the store's connection: closed under its mutex.
  auto [guard, marked] = locked_->lock();
  (void)marked;
  blob_.reset();
}

MailResult<std::size_t> StoredValueReader::read(std::span<char> out) {
  // n is the smaller of the buffer size and the bytes left. A 100-byte buffer with 30 bytes left
  // reads 30, and a reader already at its end returns 0 without touching the blob.
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end_ - pos_));
  if (n == 0) return std::size_t{0};
  MailResult<void> r = locked_ ? store::with_store(
                                     *locked_, [&](store::Connection&) { return blob_->read(pos_, out.first(n)); },
                                     store::store_busy_error())
                               : blob_->read(pos_, out.first(n));
  if (!r) return std::unexpected(r.error());
  // The cursor moves only after a read succeeds, so a failed piece leaves pos_ unchanged.
  pos_ += n;
  return n;
}

namespace {

StoredValueReader::Where attachment_at(const smtp::AttachmentRef& a) {
  // Attachments are read from offset 0, so the reference's size must equal the whole blob length
  // or open_on refuses the reader.
  return {"outgoing_attachments", "content", a.key, 0, a.size};
}

}  // namespace

smtp::AttachmentOpener stored_attachment_opener(store::StoreMutex& store, std::string path) {
  // The store is captured by reference and the path by value, so the store must outlive every call
  // of the opener and every reader it returns.
  return [&store, path = std::move(path)](const smtp::AttachmentRef& a) -> MailResult<std::unique_ptr<smtp::ByteReader>> {
    auto r = StoredValueReader::open(store, path, attachment_at(a));
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<smtp::ByteReader>(std::move(*r));
  };
}

smtp::AttachmentOpener stored_attachment_opener_on(store::Connection& conn) {
  // No lock is taken here, so the caller holds conn for as long as any reader opened through this
  // opener lives.
  return [&conn](const smtp::AttachmentRef& a) -> MailResult<std::unique_ptr<smtp::ByteReader>> {
    auto r = StoredValueReader::open_on(conn, attachment_at(a));
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<smtp::ByteReader>(std::move(*r));
  };
}

MailResult<void> ArchivedBody::write_to(const smtp::ChunkSink& sink) const {
  auto reader = StoredValueReader::open(store_, path_, {"sent_archive_bodies", "raw", rowid_, offset_, size_});
  if (!reader) return std::unexpected(reader.error());
  // One buffer of kBodyPieceBytes is reused for every piece, so memory use stays the same whatever
  // the body size.
  std::string buf(smtp::kBodyPieceBytes, '\0');
  while (true) {
    auto n = (*reader)->read(std::span<char>(buf.data(), buf.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    // An error from the sink stops the copy and is returned unchanged. The reader closes when the
    // function returns.
    if (auto r = sink(std::string_view(buf.data(), *n)); !r) return r;
  }
}

}  // namespace vyr::compose
