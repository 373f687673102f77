/*
 * Reads message envelopes, the listing columns of messages, for folder pages, the unread jump and
 * lookups by id, plus small lookups for threading and sent recipients. Deep folder pages use
 * keyset starts. list_folder_envelopes remembers, per connection, the uid found at every 256th
 * position of one folder's live listing, and starts each page from the nearest remembered uid
 * instead of skipping rows with a large OFFSET. That memory is dropped when the connection's
 * change count or the file's data_version moves, or when another folder is asked for. Reads that
 * combine several statements run under one savepoint, transaction or read snapshot so that their
 * positions agree. The to_json overloads give the camelCase JSON form.
 */
#include "libs/mail-core/storage/envelopes.hpp"

#include <sqlite3.h>

#include <limits>
#include <map>

namespace vyr::store {
namespace {

constexpr std::uint32_t kUnreadPageSize = 100;
// The largest uid that u32 accepts, so as a starting uid it excludes no message. Folder pages
// start here when no anchor applies.
constexpr std::int64_t kTopUid = std::numeric_limits<std::uint32_t>::max();

// Positions in one folder's listing (multiples of kAnchorStep) and the uid found there, valid while
// this connection has changed no row (its change counter) and no other connection has committed
// (the file's data version). Attached to the connection itself, so it ends with it.
constexpr std::int64_t kAnchorStep = 256;
// changes and data_version start at -1, which never matches a real counter, so the first use
// clears and fills the entry. The ordered map lets lower_bound find the nearest known anchor below
// a position.
struct FolderAnchors {
  std::string folder;
  std::int64_t changes = -1;
  std::int64_t data_version = -1;
  std::map<std::int64_t, std::int64_t> uid_at;
};
// The clientdata key under which the one FolderAnchors of a connection is kept.
constexpr const char* kAnchorsKey = "vyr.folder_anchors";

MailResult<std::vector<MessageEnvelope>> folder_page(Connection& conn, std::string_view folder_id, std::int64_t limit,
                                                     std::int64_t offset, std::int64_t from_uid) {
  // FOLDER_PAGE_WHERE receives folder, limit, offset and start uid as ?1..?4, in that order.
  std::string sql(ENVELOPE_COLUMNS);
  sql += FOLDER_PAGE_WHERE;
  auto st = Statement::prepare(conn, sql, {folder_id, limit, offset, from_uid});
  if (!st) return std::unexpected(st.error());
  return collect_envelopes(*st);
}

// An absent value becomes JSON null, so the key is always present.
json::Ordered opt_json(const std::optional<std::string>& s) { return s ? json::Ordered(*s) : json::Ordered(nullptr); }

}  // namespace

json::Ordered to_json(const MessageFlags& f) {
  json::Ordered j = json::Ordered::object();
  j["seen"] = f.seen;
  j["flagged"] = f.flagged;
  j["deleted"] = f.deleted;
  j["draft"] = f.draft;
  return j;
}

// envelope_from_row sets oversized to false.
json::Ordered to_json(const MessageEnvelope& e) {
  json::Ordered j = json::Ordered::object();
  j["id"] = e.id;
  j["accountId"] = e.account_id;
  j["folderId"] = e.folder_id;
  j["uid"] = e.uid;
  j["messageId"] = opt_json(e.message_id);
  j["subject"] = e.subject;
  j["fromName"] = e.from_name;
  j["fromAddr"] = e.from_addr;
  j["to"] = opt_json(e.to);
  j["date"] = opt_json(e.date);
  j["flags"] = to_json(e.flags);
  j["size"] = e.size;
  j["hasAttachments"] = e.has_attachments;
  j["preview"] = e.preview;
  j["oversized"] = e.oversized;
  return j;
}

json::Ordered to_json(const UnreadPage& p) {
  json::Ordered j = json::Ordered::object();
  json::Ordered list = json::Ordered::array();
  for (const auto& e : p.messages) list.push_back(to_json(e));
  j["messages"] = std::move(list);
  // targetId is null when the folder has no unread message.
  j["targetId"] = opt_json(p.target_id);
  j["offset"] = p.offset;
  return j;
}

// Positions must match ENVELOPE_COLUMNS: 0..16. uid fails outside 0..4294967295, and a negative
// size is read as 0.
MailResult<MessageEnvelope> envelope_from_row(const Row& row) {
  MessageEnvelope e;
  VYR_TRY_ASSIGN(e.id, row.text(0));
  VYR_TRY_ASSIGN(e.account_id, row.text(1));
  VYR_TRY_ASSIGN(e.folder_id, row.text(2));
  VYR_TRY_ASSIGN(e.uid, row.u32(3));
  VYR_TRY_ASSIGN(e.message_id, row.opt_text(4));
  VYR_TRY_ASSIGN(e.subject, row.text(5));
  VYR_TRY_ASSIGN(e.from_name, row.text(6));
  VYR_TRY_ASSIGN(e.from_addr, row.text(7));
  VYR_TRY_ASSIGN(e.to, row.opt_text(8));
  VYR_TRY_ASSIGN(e.date, row.opt_text(9));
  VYR_TRY_ASSIGN(e.flags.seen, row.boolean(10));
  VYR_TRY_ASSIGN(e.flags.flagged, row.boolean(11));
  VYR_TRY_ASSIGN(e.flags.deleted, row.boolean(12));
  VYR_TRY_ASSIGN(e.flags.draft, row.boolean(13));
  std::int64_t size = 0;
  VYR_TRY_ASSIGN(size, row.i64(14));
  e.size = size < 0 ? 0u : static_cast<std::uint64_t>(size);
  VYR_TRY_ASSIGN(e.has_attachments, row.boolean(15));
  VYR_TRY_ASSIGN(e.preview, row.text(16));
  e.oversized = false;
  return e;
}

MailResult<std::vector<MessageEnvelope>> collect_envelopes(Statement& st) {
  // All-or-nothing: one bad row fails the whole list.
  return collect_all<MessageEnvelope>(st, envelope_from_row);
}

MailResult<std::vector<MessageEnvelope>> list_folder_envelopes(Connection& conn, std::string_view folder_id,
                                                               std::int64_t limit, std::int64_t offset) {
  offset = std::max<std::int64_t>(offset, 0);  // as OFFSET reads a negative count
  // Offsets under kAnchorStep map to anchor 0, which is the top itself, so they bypass the cache.
  // For example, offset 100 reads with OFFSET 100 from kTopUid.
  sqlite3* db = conn.handle();
  // Inside a caller's transaction its own uncommitted (or later rolled back) rows would be
  // remembered: walk from the top there (and on a connection that never opened, which fails there).
  if (offset < kAnchorStep || db == nullptr || !sqlite3_get_autocommit(db)) return folder_page(conn, folder_id, limit, offset, kTopUid);
  // One read snapshot for the validity check, the walk and the page.
  auto sp = Savepoint::begin(conn);
  if (!sp) return std::unexpected(sp.error());
  std::int64_t version = 0;
  // data_version changes only when another connection commits. This connection's own writes are
  // caught by the change counter instead.
  VYR_TRY_ASSIGN(version, query_one<std::int64_t>(conn, "PRAGMA data_version", {}, [](const Row& r) { return r.i64(0); }));
  auto* anchors = static_cast<FolderAnchors*>(sqlite3_get_clientdata(db, kAnchorsKey));
  if (!anchors) {
    // Once it is handed over, SQLite owns the object and deletes it through the lambda when the
    // connection closes.
    anchors = new FolderAnchors;
    // On failure SQLite has already handed the object to the destructor: walk from the top.
    if (sqlite3_set_clientdata(db, kAnchorsKey, anchors, [](void* p) { delete static_cast<FolderAnchors*>(p); }) !=
        SQLITE_OK) {
      auto page = folder_page(conn, folder_id, limit, offset, kTopUid);
      if (!page) return page;
      VYR_TRY(sp->commit());
      return page;
    }
  }
  // Counts every row this connection has changed since opening, so any own write, even in another
  // folder, clears the anchors.
  const std::int64_t changes = sqlite3_total_changes64(db);
  if (anchors->folder != folder_id || anchors->changes != changes || anchors->data_version != version) {
    anchors->folder = std::string(folder_id);
    anchors->changes = changes;
    anchors->data_version = version;
    anchors->uid_at.clear();
  }
  // The uid at the anchor position at or before the offset, walking from the nearest one known.
  const std::int64_t anchor = offset / kAnchorStep * kAnchorStep;
  auto found = anchors->uid_at.find(anchor);
  if (found == anchors->uid_at.end()) {
    std::int64_t from = 0, from_uid = kTopUid;
    if (auto below = anchors->uid_at.lower_bound(anchor); below != anchors->uid_at.begin()) {
      --below;
      from = below->first;
      from_uid = below->second;
    }
    std::optional<std::int64_t> uid;
    VYR_TRY_ASSIGN(uid, query_optional<std::int64_t>(
                            conn,
                            "SELECT uid FROM messages INDEXED BY idx_messages_folder_live_uid WHERE folder_id=?1 "
                            "AND deleted=0 AND uid <= ?2 ORDER BY uid DESC LIMIT 1 OFFSET ?3",
                            {folder_id, from_uid, anchor - from}, [](const Row& r) { return r.i64(0); }));
    if (!uid) {  // the folder ends before the offset
      VYR_TRY(sp->commit());
      return std::vector<MessageEnvelope>{};
    }
    // Only positions that exist are remembered, so a short folder caches nothing and a later call
    // walks again.
    found = anchors->uid_at.emplace(anchor, *uid).first;
  }
  auto page = folder_page(conn, folder_id, limit, offset - anchor, found->second);
  if (!page) return page;
  VYR_TRY(sp->commit());
  return page;
}

MailResult<UnreadPage> unread_page(Connection& conn, std::string_view folder_id) {
  // One deferred transaction makes the target, the count and the page come from the same snapshot.
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  UnreadPage page;
  std::optional<std::pair<std::string, std::uint32_t>> newest;
  VYR_TRY_ASSIGN(newest, (query_optional<std::pair<std::string, std::uint32_t>>(
                             conn,
                             "SELECT id, uid FROM messages WHERE folder_id=?1 AND seen=0 AND deleted=0\n"
                             "             ORDER BY uid DESC LIMIT 1",
                             {folder_id}, [](const Row& r) -> MailResult<std::pair<std::string, std::uint32_t>> {
                               std::pair<std::string, std::uint32_t> p;
                               VYR_TRY_ASSIGN(p.first, r.text(0));
                               VYR_TRY_ASSIGN(p.second, r.u32(1));
                               return p;
                             })));
  if (newest) {
    // Deleted rows are not listed, so they must not count towards the page offset either.
    std::uint32_t above = 0;
    VYR_TRY_ASSIGN(above, query_one<std::uint32_t>(
                              conn, "SELECT COUNT(*) FROM messages WHERE folder_id=?1 AND uid>?2 AND deleted=0",
                              {folder_id, newest->second}, [](const Row& r) { return r.u32(0); }));
    // Rounds down to the page holding the target. For example, 250 live rows above the newest
    // unread give offset 200, with the target as the page's 51st row. With no unread message,
    // offset stays 0 and the first page is returned.
    page.offset = above / kUnreadPageSize * kUnreadPageSize;
    page.target_id = newest->first;
  }
  VYR_TRY_ASSIGN(page.messages, folder_page(conn, folder_id, kUnreadPageSize, page.offset, kTopUid));
  // On an earlier failure the guard is dropped uncommitted and rolls back. Only reads were made.
  VYR_TRY(commit_tx(*tx));
  return page;
}

MailResult<std::vector<MessageEnvelope>> get_envelopes(Connection& conn, const std::vector<std::string>& ids) {
  std::vector<MessageEnvelope> out;
  // Results follow the order of ids. Unknown ids and rows that fail to convert are left out
  // silently, and a repeated id yields its envelope again.
  if (ids.empty()) return out;
  out.reserve(ids.size());
  // The covering index by id answers from the index alone; the row itself would make SQLite walk
  // the raw message's overflow pages to reach to_addr.
  std::string sql(ENVELOPE_COLUMNS);
  sql += " INDEXED BY idx_messages_envelope_by_id WHERE id = ?1";
  // One read snapshot (and one lock of the file) for all of them.
  auto read = begin_read_snapshot(conn);
  if (!read) return std::unexpected(read.error());
  {
    // Prepared once with the first id. Each later id rebinds the same statement.
    auto st = Statement::prepare(conn, sql, {ids.front()});
    if (!st) return std::unexpected(st.error());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i) VYR_TRY(st->rebind({ids[i]}));
      // A failing step ends only this id's rows. The loop goes on with the next id.
      collect_skipping(*st, envelope_from_row, out);
    }
  }
  // The inner block has already finalised the statement, so none is still open when the snapshot
  // is finished.
  VYR_TRY(finish_read_snapshot(*read));
  return out;
}

MailResult<std::optional<Bytes>> get_message_raw(Connection& conn, std::string_view id) {
  auto r = query_optional<std::optional<Bytes>>(conn, "SELECT raw FROM messages WHERE id=?1", {id},
                                                [](const Row& row) { return row.opt_bytes(0); });
  if (!r) return std::unexpected(r.error());
  // Both an unknown id and a NULL raw give nullopt.
  if (!*r) return std::optional<Bytes>{};
  return std::move(**r);
}

MailResult<std::optional<std::pair<std::string, Bytes>>> get_message_account_raw(Connection& conn, std::string_view id) {
  // The WHERE clause excludes NULL raw, so bytes never meets NULL. nullopt means no such message
  // or no stored body.
  return query_optional<std::pair<std::string, Bytes>>(
      conn, "SELECT account_id,raw FROM messages WHERE id=?1 AND raw IS NOT NULL", {id},
      [](const Row& row) -> MailResult<std::pair<std::string, Bytes>> {
        std::pair<std::string, Bytes> p;
        VYR_TRY_ASSIGN(p.first, row.text(0));
        VYR_TRY_ASSIGN(p.second, row.bytes(1));
        return p;
      });
}

MailResult<std::vector<std::string>> sent_recipient_addresses(Connection& conn, std::string_view account_id) {
  // Capped at 5000 rows with no ORDER BY, so which rows come back past the cap is unspecified.
  return query_all<std::string>(
      conn,
      "SELECT m.to_addr FROM messages m JOIN folders f ON f.id=m.folder_id WHERE m.account_id=?1 AND "
      "f.special_use='sent' AND m.deleted=0 AND m.to_addr IS NOT NULL LIMIT 5000",
      {account_id}, [](const Row& r) { return r.text(0); });
}

MailResult<std::vector<std::string>> message_ids_from_sender(Connection& conn, std::string_view folder_id,
                                                             std::string_view from_addr) {
  // Any row that fails to convert fails the whole list.
  return query_all<std::string>(conn, "SELECT id FROM messages WHERE folder_id=?1 AND from_addr=?2 AND deleted=0",
                                {folder_id, from_addr}, [](const Row& r) { return r.text(0); });
}

namespace {

std::string like_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// "?,?,...,?" for n values, with the ids as its parameters.
std::string id_list(const std::vector<std::string>& ids, std::vector<Param>& params) {
  std::string list;
  params.reserve(ids.size());
  // Parameters are appended in the order of the placeholders, so the nth ? binds ids[n-1].
  for (std::size_t i = 0; i < ids.size(); ++i) {
    list += i ? ",?" : "?";
    params.emplace_back(ids[i]);
  }
  return list;
}

}  // namespace

MailResult<std::vector<ThreadCandidate>> thread_candidates(Connection& conn, std::string_view account_id,
                                                           std::string_view subject_key, std::string_view contact) {
  // ?2 and ?3 are compared as given against lowered columns, so only lowercase input can match.
  // ?4, the escaped contact, is matched as a substring of to_addr. Rows with no date sort last
  // under DESC, since '' is the lowest text.
  return query_all<ThreadCandidate>(
      conn,
      "SELECT id, COALESCE(from_addr,''), COALESCE(to_addr,'') FROM messages WHERE deleted=0 AND account_id=?1 "
      "AND LOWER(TRIM(subject))=?2 AND (LOWER(from_addr)=?3 OR LOWER(to_addr) LIKE '%'||?4||'%' ESCAPE '\\') "
      "ORDER BY COALESCE(date,'') DESC",
      {account_id, subject_key, contact, like_escaped(contact)}, [](const Row& r) -> MailResult<ThreadCandidate> {
        ThreadCandidate out;
        VYR_TRY_ASSIGN(out.id, r.text(0));
        VYR_TRY_ASSIGN(out.from_addr, r.text(1));
        VYR_TRY_ASSIGN(out.to_addr, r.text(2));
        return out;
      });
}

MailResult<bool> sent_by_account_owner(Connection& conn, std::string_view message_id) {
  auto mine = query_optional<std::int64_t>(
      conn,
      "SELECT LOWER(TRIM(m.from_addr)) =\n"
      "       COALESCE((SELECT LOWER(TRIM(email)) FROM accounts WHERE id=m.account_id), '')\n"
      "FROM messages m WHERE m.id=?1",
      {message_id}, [](const Row& r) { return r.i64(0); });
  if (!mine) return std::unexpected(mine.error());
  // An unknown message gives false. An account without a row compares the address against ''.
  return mine->value_or(0) != 0;
}

MailResult<std::vector<std::string>> live_message_ids(Connection& conn, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<std::string>{};
  std::vector<Param> params;
  // Returns only ids that exist and are not deleted, in the order SQLite yields them, not the
  // order of ids.
  const std::string sql = "SELECT id FROM messages WHERE deleted = 0 AND id IN (" + id_list(ids, params) + ")";
  auto st = Statement::prepare(conn, sql, std::span<const Param>(params));
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> live;
  collect_skipping(*st, [](const Row& r) { return r.text(0); }, live);
  return live;
}

std::vector<std::pair<std::string, std::string>> message_folder_names(Connection& conn,
                                                                      const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, std::string>> names;
  if (ids.empty()) return names;
  std::vector<Param> params;
  const std::string sql =
      "SELECT m.id, COALESCE(f.name, '') FROM messages m\n"
      "LEFT JOIN folders f ON f.id = m.folder_id\n"
      "WHERE m.id IN (" +
      id_list(ids, params) + ")";
  auto st = Statement::prepare(conn, sql, std::span<const Param>(params));
  // Best effort: a failed prepare gives an empty list. A failing step or unreadable row ends the
  // list at that point. Unknown ids are left out, and a missing folder gives the name ''.
  if (!st) return names;
  for (auto more = st->step(); more && *more; more = st->step()) {
    auto id = st->row().text(0);
    auto name = st->row().text(1);
    if (!id || !name) break;
    names.emplace_back(std::move(*id), std::move(*name));
  }
  return names;
}

}  // namespace vyr::store
