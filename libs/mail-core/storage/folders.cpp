/*
 * Reads and writes the folders table: loading an account's folders in display order, inserting or
 * updating them from the server's listing, and keeping their unread and total counters. The
 * counters change either by deltas through add_folder_counts, which flag writes use, or through
 * recount_folder, which recomputes both from the messages table and overwrites them with
 * set_folder_counts. Counters read back are brought into 32 bits by counter().
 */
#include "libs/mail-core/storage/folders.hpp"

namespace vyr::store {
namespace {

// Known roles rank 0 to 5, and any other value, a null special_use included, ranks 9.
constexpr std::string_view kLoad =
    "SELECT id, name, path, special_use, uid_validity, last_seen_uid,\n"
    "                        unread_count, total_count, subscribed\n"
    "                 FROM folders WHERE account_id=?1 ORDER BY\n"
    "                     CASE special_use WHEN 'inbox' THEN 0 WHEN 'drafts' THEN 1 WHEN 'sent' THEN 2\n"
    "                                      WHEN 'trash' THEN 3 WHEN 'junk' THEN 4 WHEN 'archive' THEN 5\n"
    "                                      ELSE 9 END, path";

// unread_count and total_count are not in the insert list, so a new row takes the table's defaults
// for them.
constexpr std::string_view kUpsert =
    "INSERT INTO folders (id, account_id, name, path, special_use, uid_validity, last_seen_uid, subscribed)\n"
    "                 VALUES (?1,?2,?3,?4,?5,?6,0,?7)\n"
    "                 ON CONFLICT(account_id, path) DO UPDATE SET\n"
    "                    name=excluded.name,\n"
    "                    special_use=excluded.special_use,\n"
    "                    uid_validity=excluded.uid_validity,\n"
    "                    subscribed=excluded.subscribed";

// Counters left by older data may be negative (read as 0) or wider than 32 bits (low 32 bits).
MailResult<std::uint32_t> counter(const Row& row, int i) {
  // Example: -5 reads as 0; 4294967299 (2^32 + 3) reads as 3.
  auto v = row.i64(i);
  if (!v) return std::unexpected(v.error());
  return *v < 0 ? 0u : static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v) & 0xFFFFFFFFu);
}

}  // namespace

std::string_view special_use_text(SpecialUse s) {
  switch (s) {
    case SpecialUse::Inbox: return "inbox";
    case SpecialUse::Sent: return "sent";
    case SpecialUse::Drafts: return "drafts";
    case SpecialUse::Trash: return "trash";
    case SpecialUse::Junk: return "junk";
    case SpecialUse::Archive: return "archive";
  }
  // Reached only for a value outside the six named ones, which falls back to "inbox".
  return "inbox";
}

std::optional<SpecialUse> parse_special_use(std::string_view t) {
  if (t == "inbox") return SpecialUse::Inbox;
  if (t == "sent") return SpecialUse::Sent;
  if (t == "drafts") return SpecialUse::Drafts;
  if (t == "trash") return SpecialUse::Trash;
  if (t == "junk") return SpecialUse::Junk;
  if (t == "archive") return SpecialUse::Archive;
  return std::nullopt;
}

json::Ordered to_json(const FolderRecord& f) {
  json::Ordered j = json::Ordered::object();
  j["id"] = f.id;
  j["accountId"] = f.account_id;
  j["name"] = f.name;
  j["path"] = f.path;
  j["specialUse"] = f.special_use ? json::Ordered(std::string(special_use_text(*f.special_use))) : json::Ordered(nullptr);
  j["uidValidity"] = f.uid_validity;
  j["lastSeenUid"] = f.last_seen_uid;
  j["unreadCount"] = f.unread_count;
  j["totalCount"] = f.total_count;
  j["subscribed"] = f.subscribed;
  return j;
}

MailResult<std::vector<FolderRecord>> load_folders(Connection& conn, std::string_view account_id) {
  return query_all<FolderRecord>(conn, kLoad, {account_id}, [&](const Row& row) -> MailResult<FolderRecord> {
    FolderRecord f;
    // account_id comes from the argument, since the query selects rows by it and does not return
    // it.
    f.account_id = std::string(account_id);
    VYR_TRY_ASSIGN(f.id, row.text(0));
    VYR_TRY_ASSIGN(f.name, row.text(1));
    VYR_TRY_ASSIGN(f.path, row.text(2));
    std::optional<std::string> su;
    VYR_TRY_ASSIGN(su, row.opt_text(3));
    // An unrecognised stored role is read as none instead of failing the row.
    if (su) f.special_use = parse_special_use(*su);
    VYR_TRY_ASSIGN(f.uid_validity, row.u32(4));
    VYR_TRY_ASSIGN(f.last_seen_uid, row.u32(5));
    VYR_TRY_ASSIGN(f.unread_count, counter(row, 6));
    VYR_TRY_ASSIGN(f.total_count, counter(row, 7));
    VYR_TRY_ASSIGN(f.subscribed, row.boolean(8));
    return f;
  });
}

MailResult<std::int64_t> count_unread(Connection& conn, std::string_view folder_id) {
  // Counts message rows directly, independent of the stored unread_count; deleted messages are
  // excluded.
  return query_one<std::int64_t>(conn, "SELECT COUNT(*) FROM messages WHERE folder_id=?1 AND seen=0 AND deleted=0",
                                 {folder_id}, [](const Row& r) { return r.i64(0); });
}

MailResult<std::uint32_t> count_live_messages(Connection& conn, std::string_view folder_id) {
  return query_one<std::uint32_t>(conn, "SELECT COUNT(*) FROM messages WHERE folder_id=?1 AND deleted=0", {folder_id},
                                  [](const Row& r) { return r.u32(0); });
}

MailResult<void> upsert_folder(Connection& conn, std::string_view id, std::string_view account_id, std::string_view name,
                               std::string_view path, std::optional<SpecialUse> special_use,
                               std::uint32_t uid_validity, bool subscribed) {
  std::optional<std::string_view> su;
  if (special_use) su = special_use_text(*special_use);
  VYR_TRY(execute(conn, kUpsert, {id, account_id, name, path, su, uid_validity, subscribed}));
  return {};
}

MailResult<void> set_last_seen_uid(Connection& conn, std::string_view folder_id, std::uint32_t uid) {
  VYR_TRY(execute(conn, "UPDATE folders SET last_seen_uid=?2 WHERE id=?1", {folder_id, uid}));
  return {};
}

MailResult<void> set_folder_counts(Connection& conn, std::string_view folder_id, std::uint32_t unread, std::uint32_t total) {
  VYR_TRY(execute(conn, "UPDATE folders SET unread_count=?2, total_count=?3 WHERE id=?1", {folder_id, unread, total}));
  return {};
}

MailResult<void> add_folder_counts(Connection& conn, std::string_view folder_id, std::int64_t unread_delta,
                                   std::int64_t total_delta) {
  // Nothing to change: the UPDATE is skipped, so a flag write that leaves seen and deleted alone
  // makes no write to folders.
  if (unread_delta == 0 && total_delta == 0) return {};
  // Each counter is clamped at 0 in SQL, so a delta larger than the stored count leaves 0. ?2 is
  // bound to the total delta and ?3 to the unread delta, the reverse of the parameter order.
  VYR_TRY(execute(conn,
                  "UPDATE folders SET total_count=MAX(0,total_count+?2), unread_count=MAX(0,unread_count+?3) WHERE id=?1",
                  {folder_id, total_delta, unread_delta}));
  return {};
}

MailResult<void> recount_folder(Connection& conn, std::string_view folder_id) {
  // Both counts in one walk of the narrow (folder_id, deleted, seen) index: on a large folder the
  // walk is most of a sync batch's reads from the file.
  std::int64_t unread = 0;
  std::uint32_t live = 0;
  // Only live rows are selected, so COUNT(*) is the total; SUM(seen=0) adds 1 per unseen row, and
  // COALESCE turns the null sum of an empty folder into 0.
  VYR_TRY(query_one<bool>(conn, "SELECT COUNT(*), COALESCE(SUM(seen=0),0) FROM messages WHERE folder_id=?1 AND deleted=0",
                          {folder_id}, [&](const Row& r) -> MailResult<bool> {
                            VYR_TRY_ASSIGN(live, r.u32(0));
                            VYR_TRY_ASSIGN(unread, r.i64(1));
                            return true;
                          }));
  // Clamps the sum into 0..4294967295 before it becomes the stored unread count.
  std::uint32_t u = unread < 0 ? 0u : static_cast<std::uint32_t>(std::min<std::int64_t>(unread, 0xFFFFFFFFLL));
  return set_folder_counts(conn, folder_id, u, live);
}

}  // namespace vyr::store
