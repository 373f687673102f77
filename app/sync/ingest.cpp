#include "app/sync/ingest.hpp"

#include "libs/mail-core/html/html_text.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/storage/fts_search.hpp"
#include "libs/mail-core/text/unicode_text.hpp"

namespace vyr::sync {

using store::Param;
using store::Row;

std::string make_message_id(std::string_view account_id, std::string_view folder_id, std::uint32_t uid) {
  std::string id;
  id.reserve(account_id.size() + folder_id.size() + 12);
  id.append(account_id).append(":").append(folder_id).append(":").append(std::to_string(uid));
  return id;
}

namespace {

std::string fts_text(std::string_view s) { return store::segment_cjk(mailtext::char_count_prefix(s, kFtsColumnChars)); }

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
  p.fts_subject = fts_text(m.subject);
  p.fts_from = fts_text(m.from_addr);
  p.fts_body = fts_text(body);
  p.fts_preview = fts_text(m.preview);
  return p;
}

MailResult<IngestOutcome> store_prepared_message(store::Connection& conn, std::string_view account_id,
                                                 std::string_view folder_id, const PreparedMessage& prepared) {
  const imap::FetchedMessage& m = prepared.fetched;
  const mime::ParsedMessage& parsed = prepared.message;  // empty values when unparsed

  IngestOutcome out;
  out.message_id = make_message_id(account_id, folder_id, m.uid);
  const std::string& id = out.message_id;
  const std::string message_id_header = parsed.message_id.value_or("");
  const auto size = static_cast<std::int64_t>(m.raw.size());

  bool exists = false;
  VYR_TRY_ASSIGN(exists, store::query_one<bool>(
                             conn, "SELECT EXISTS(SELECT 1 FROM messages WHERE account_id=?1 AND folder_id=?2 AND uid=?3)",
                             {account_id, folder_id, m.uid}, [](const Row& r) { return r.boolean(0); }));
  if (exists) {
    VYR_TRY(store::execute(
        conn,
        "UPDATE messages SET message_id=?2, subject=?3, from_name=?4, from_addr=?5, "
        "date=?6, seen=CASE WHEN EXISTS ("
        "SELECT 1 FROM pending_ops p WHERE p.account_id=messages.account_id "
        "AND p.folder_id=messages.folder_id AND p.uid=messages.uid "
        "AND p.kind='set_flags_v1') THEN seen ELSE ?7 END, "
        "size=?8, preview=?9 "
        "WHERE account_id=?10 AND folder_id=?11 AND uid=?12",
        {id, message_id_header, parsed.subject, parsed.from_name, parsed.from_addr, parsed.date, m.flags.seen, size,
         parsed.preview, account_id, folder_id, m.uid}));
  } else {
    std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(m.raw.data()), m.raw.size());
    VYR_TRY(store::execute(
        conn,
        "INSERT INTO messages (id, account_id, folder_id, uid, message_id, subject, "
        "from_name, from_addr, date, seen, flagged, deleted, draft, size, "
        "has_attachments, preview, raw) "
        "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17)",
        {id, account_id, folder_id, m.uid, message_id_header, parsed.subject, parsed.from_name, parsed.from_addr,
         parsed.date, m.flags.seen, m.flags.flagged, m.flags.deleted, m.flags.draft, size,
         !parsed.attachments.empty(), parsed.preview, raw}));
    out.inserted = true;
  }

  if (!prepared.parsed) return out;  // stored with its raw bytes, not indexed

  if (!prepared.to.empty()) {
    (void)store::execute(conn, "UPDATE messages SET to_addr=?2 WHERE id=?1", {id, prepared.to});
  }

  VYR_TRY(store::execute(conn, "DELETE FROM attachments WHERE message_pk=?1", {id}));
  for (std::size_t i = 0; i < parsed.attachments.size(); ++i) {
    const auto& a = parsed.attachments[i];
    std::string att_id = id + "#" + std::to_string(i);
    VYR_TRY(store::execute(conn,
                           "INSERT INTO attachments (id, message_pk, filename, mime, size, cid, path, dangerous) "
                           "VALUES (?1,?2,?3,?4,?5,?6,?7,?8)",
                           {att_id, id, a.filename, a.mime, static_cast<std::int64_t>(a.size), a.cid, store::Null{},
                            a.dangerous}));
  }

  std::string recipients;
  VYR_TRY_ASSIGN(recipients, store::query_one<std::string>(conn, "SELECT COALESCE(to_addr,'') FROM messages WHERE id=?1",
                                                           {id}, [](const Row& r) { return r.text(0); }));

  std::optional<std::int64_t> old_rowid;
  VYR_TRY_ASSIGN(old_rowid, store::query_optional<std::int64_t>(conn, "SELECT fts_rowid FROM fts_index WHERE message_pk=?1",
                                                                {id}, [](const Row& r) { return r.i64(0); }));
  if (old_rowid) {
    VYR_TRY(store::execute(conn, "DELETE FROM fts WHERE rowid=?1", {*old_rowid}));
    VYR_TRY(store::execute(conn, "DELETE FROM fts_index WHERE message_pk=?1", {id}));
  }
  std::int64_t rowid = 0;
  VYR_TRY_ASSIGN(rowid, store::query_one<std::int64_t>(conn, "SELECT COALESCE(MAX(fts_rowid),0)+1 FROM fts_index", {},
                                                       [](const Row& r) { return r.i64(0); }));
  VYR_TRY(store::execute(conn, "INSERT INTO fts_index (message_pk, fts_rowid) VALUES (?1,?2)", {id, rowid}));
  VYR_TRY(store::execute(conn, "INSERT INTO fts (rowid, subject, from_addr, to_addr, body, preview) VALUES (?1,?2,?3,?4,?5,?6)",
                         {rowid, prepared.fts_subject, prepared.fts_from, fts_text(recipients), prepared.fts_body,
                          prepared.fts_preview}));
  return out;
}

MailResult<IngestOutcome> ingest_fetched_message(store::Connection& conn, std::string_view account_id,
                                                 std::string_view folder_id, const imap::FetchedMessage& message) {
  return store_prepared_message(conn, account_id, folder_id, prepare_message(message));
}

}  // namespace vyr::sync
