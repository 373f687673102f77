#include "app/sync/ingest.hpp"

#include <algorithm>

#include "libs/mail-core/html/html_text.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/fts_search.hpp"
#include "libs/mail-core/storage/messages.hpp"

namespace vyr::sync {

std::string make_message_id(std::string_view account_id, std::string_view folder_id, std::uint32_t uid) {
  std::string id;
  id.reserve(account_id.size() + folder_id.size() + 12);
  id.append(account_id).append(":").append(folder_id).append(":").append(std::to_string(uid));
  return id;
}

namespace {

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

PreparedMessage prepare_message(imap::FetchedMessage message) {
  PreparedMessage p;
  p.fetched = std::move(message);
  auto parsed = mime::parse_message(p.fetched.raw);
  if (!parsed) return p;
  p.parsed = true;
  p.message = std::move(*parsed);
  p.to = trim(p.message.to);
  const auto& m = p.message;
  std::string body = m.text ? *m.text : m.html ? html::html_to_text(*m.html) : std::string();
  p.fts_subject = store::fts_indexed_text(m.subject);
  p.fts_from = store::fts_indexed_text(m.from_addr);
  p.fts_body = store::fts_indexed_text(body);
  p.fts_preview = store::fts_indexed_text(m.preview);
  // The decoded bodies are only the source of the indexed text: dropped here so that a batch
  // waiting for the store holds its raw bytes and index text, not a third copy of each message.
  p.message.text.reset();
  p.message.html.reset();
  return p;
}

namespace {

// The writes of one group of downloaded messages. Which messages are stored already is read with
// one query for the group, and full-text row ids are counted up from one look-up: a row id is
// taken only here while the group's transaction is open, so the count matches what
// next_fts_rowid would answer for each message.
//
// The group's full-text rows are written together after its message rows. FTS5 writes out the
// terms it holds in memory as a new index segment whenever a savepoint opens, so one savepoint per
// message made a segment per message, and the index then spent most of its write time merging
// those small segments again (the merge work per segment also grows with the number of levels of
// a large index). Written together, a group makes one segment, at its commit.
class GroupWriter {
 public:
  GroupWriter(store::Connection& conn, std::string_view account_id, std::string_view folder_id)
      : conn_(conn), account_id_(account_id), folder_id_(folder_id) {}

  MailResult<void> load_stored(std::span<const PreparedMessage> group) {
    std::vector<std::uint32_t> uids;
    uids.reserve(group.size());
    for (const auto& p : group) uids.push_back(p.fetched.uid);
    VYR_TRY_ASSIGN(stored_, store::stored_uids_among(conn_, account_id_, folder_id_, uids));
    return {};
  }

  MailResult<IngestOutcome> store(const PreparedMessage& prepared);
  MailResult<void> write_fts() { return store::add_fts_entries(conn_, fts_); }

 private:
  bool is_stored(std::uint32_t uid) const { return std::binary_search(stored_.begin(), stored_.end(), uid); }
  void mark_stored(std::uint32_t uid) { stored_.insert(std::upper_bound(stored_.begin(), stored_.end(), uid), uid); }
  MailResult<std::int64_t> take_fts_rowid() {
    if (!next_rowid_) VYR_TRY_ASSIGN(next_rowid_, store::next_fts_rowid(conn_));
    return (*next_rowid_)++;
  }

  store::Connection& conn_;
  std::string_view account_id_, folder_id_;
  std::vector<std::uint32_t> stored_;        // ascending; grows as the group inserts rows
  std::optional<std::int64_t> next_rowid_;  // unknown until the first full-text row is added
  std::vector<store::FtsEntry> fts_;         // the group's new full-text rows, written last
};

MailResult<IngestOutcome> GroupWriter::store(const PreparedMessage& prepared) {
  const imap::FetchedMessage& m = prepared.fetched;
  const mime::ParsedMessage& parsed = prepared.message;  // empty values when unparsed

  IngestOutcome out;
  out.message_id = make_message_id(account_id_, folder_id_, m.uid);
  const std::string& id = out.message_id;
  const std::optional<std::string> message_id_header = parsed.message_id.value_or("");
  const auto size = static_cast<std::int64_t>(m.raw.size());

  if (is_stored(m.uid)) {
    VYR_TRY(store::update_message_from_server(
        conn_, {.id = id,
                .message_id = message_id_header,
                .subject = parsed.subject,
                .from_name = parsed.from_name,
                .from_addr = parsed.from_addr,
                .date = parsed.date,
                .seen = m.flags.seen,
                .size = size,
                .preview = parsed.preview,
                .account_id = std::string(account_id_),
                .folder_id = std::string(folder_id_),
                .uid = m.uid}));
  } else {
    VYR_TRY(store::insert_message(conn_, {.id = id,
                                          .account_id = std::string(account_id_),
                                          .folder_id = std::string(folder_id_),
                                          .uid = m.uid,
                                          .message_id = message_id_header,
                                          .subject = parsed.subject,
                                          .from_name = parsed.from_name,
                                          .from_addr = parsed.from_addr,
                                          .date = parsed.date,
                                          .seen = m.flags.seen,
                                          .flagged = m.flags.flagged,
                                          .deleted = m.flags.deleted,
                                          .draft = m.flags.draft,
                                          .size = size,
                                          .has_attachments = !parsed.attachments.empty(),
                                          .preview = parsed.preview,
                                          .raw = {},  // stored from the downloaded buffer
                                          // Written with the row: setting it afterwards would write
                                          // the row (raw message included) and its index entries twice.
                                          .to_addr = prepared.parsed && !prepared.to.empty()
                                                         ? std::optional<std::string>(prepared.to)
                                                         : std::nullopt},
                                   std::span(reinterpret_cast<const std::uint8_t*>(m.raw.data()), m.raw.size())));
    mark_stored(m.uid);
    out.inserted = true;
  }

  if (!prepared.parsed) return out;  // stored with its raw bytes, not indexed

  // A new row has no attachment rows and no full-text row yet (both reference the row and go
  // with it): only a refreshed one has old ones to replace.
  if (!out.inserted) {
    if (!prepared.to.empty()) (void)store::set_message_to_addr(conn_, id, prepared.to);
    VYR_TRY(store::delete_attachments(conn_, id));
  }
  for (std::size_t i = 0; i < parsed.attachments.size(); ++i) {
    const auto& a = parsed.attachments[i];
    VYR_TRY(store::insert_attachment(conn_, {.id = id + "#" + std::to_string(i),
                                             .message_id = id,
                                             .filename = a.filename,
                                             .mime = a.mime,
                                             .size = static_cast<std::int64_t>(a.size),
                                             .cid = a.cid,
                                             .path = std::nullopt,
                                             .dangerous = a.dangerous}));
  }

  // The recipients column comes from the row: a refreshed message keeps the To text it had.
  std::string recipients = prepared.to;
  if (!out.inserted) VYR_TRY_ASSIGN(recipients, store::message_to_addr(conn_, id));
  store::FtsColumns columns{prepared.fts_subject, prepared.fts_from, store::fts_indexed_text(recipients),
                            prepared.fts_body, prepared.fts_preview};
  if (!out.inserted) {
    // A uid that came earlier in this group has its entry still waiting here: it is replaced
    // before it is ever written. Otherwise the stored entry is removed.
    const auto waiting = std::find_if(fts_.begin(), fts_.end(), [&](const store::FtsEntry& e) { return e.message_id == id; });
    if (waiting != fts_.end()) {
      fts_.erase(waiting);
    } else {
      std::optional<std::int64_t> old;
      VYR_TRY_ASSIGN(old, store::fts_rowid_of(conn_, id));
      if (old) VYR_TRY(store::remove_fts_entry(conn_, id, *old));
    }
  }
  std::int64_t rowid = 0;
  VYR_TRY_ASSIGN(rowid, take_fts_rowid());
  fts_.push_back({id, rowid, std::move(columns)});
  return out;
}

}  // namespace

MailResult<std::vector<IngestOutcome>> store_prepared_group(store::Connection& conn, std::string_view account_id,
                                                            std::string_view folder_id,
                                                            std::span<const PreparedMessage> group) {
  GroupWriter writer(conn, account_id, folder_id);
  VYR_TRY(writer.load_stored(group));
  std::vector<IngestOutcome> out;
  out.reserve(group.size());
  for (const auto& p : group) {
    IngestOutcome o;
    VYR_TRY_ASSIGN(o, writer.store(p));
    out.push_back(std::move(o));
  }
  VYR_TRY(writer.write_fts());
  return out;
}

MailResult<IngestOutcome> store_prepared_message(store::Connection& conn, std::string_view account_id,
                                                 std::string_view folder_id, const PreparedMessage& prepared) {
  std::vector<IngestOutcome> out;
  VYR_TRY_ASSIGN(out, store_prepared_group(conn, account_id, folder_id, std::span(&prepared, 1)));
  return std::move(out.front());
}

void FolderCounter::stored(const MessageFlags& flags, bool inserted) {
  if (!inserted) {
    refreshed_ = true;
    return;
  }
  if (flags.deleted) return;
  ++live_;
  if (!flags.seen) ++unread_;
}

MailResult<void> FolderCounter::write(store::Connection& conn, std::string_view folder_id, bool recount) {
  const bool count_rows = recount || refreshed_ || !counted_;
  const std::int64_t unread = unread_, live = live_;
  unread_ = live_ = 0;
  refreshed_ = false;
  if (count_rows) {
    VYR_TRY(store::recount_folder(conn, folder_id));
    counted_ = true;
    return {};
  }
  return store::add_folder_counts(conn, folder_id, unread, live);
}

MailResult<IngestOutcome> ingest_fetched_message(store::Connection& conn, std::string_view account_id,
                                                 std::string_view folder_id, const imap::FetchedMessage& message) {
  return store_prepared_message(conn, account_id, folder_id, prepare_message(message));
}

}  // namespace vyr::sync
