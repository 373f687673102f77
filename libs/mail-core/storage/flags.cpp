/*
 * Keeps a message's four flags, its folder's counters and the queue of flag changes for the server
 * in step within the store. set_message_flags and queue_flag_change both write the flags and then
 * move the folder's unread and total counters by the difference between the old and new state;
 * queue_flag_change also replaces the message's queued op. confirm_message_move and
 * complete_pending_op each run in their own transaction and go through set_message_flags, so a
 * confirmed move keeps the message deleted. Queued payloads are JSON written by pending_flags_json
 * and read back by parse_pending_flags, carrying the folder's UIDVALIDITY and a hash from
 * sha256_hex; op ids come from new_op_id.
 */
#include "libs/mail-core/storage/flags.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "libs/mail-core/storage/trash_moves.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>

#include <openssl/evp.h>

namespace vyr::store {
namespace {

// Reads seen, flagged, deleted and draft from four consecutive columns starting at `first`; the
// first column read that fails ends the parse with its error.
MailResult<MessageFlags> flags_from_row(const Row& r, int first) {
  MessageFlags f;
  VYR_TRY_ASSIGN(f.seen, r.boolean(first));
  VYR_TRY_ASSIGN(f.flagged, r.boolean(first + 1));
  VYR_TRY_ASSIGN(f.deleted, r.boolean(first + 2));
  VYR_TRY_ASSIGN(f.draft, r.boolean(first + 3));
  return f;
}

// The part of a message row that set_message_flags needs for the counter changes: the folder whose
// counters move, and the old seen and deleted state.
struct FlagRow {
  std::string folder_id;
  bool seen = false;
  bool deleted = false;
};

}  // namespace

// None when no message has this id.
MailResult<std::optional<MessageFlags>> get_message_flags(Connection& conn, std::string_view id) {
  return query_optional<MessageFlags>(conn, "SELECT seen, flagged, deleted, draft FROM messages WHERE id=?1", {id},
                                      [](const Row& r) { return flags_from_row(r, 0); });
}

// True only when a confirmation exists and its recorded UIDVALIDITY equals the current one of the
// message's folder; once the folder's UIDVALIDITY changes, the old confirmation no longer counts.
MailResult<bool> is_move_confirmed(Connection& conn, std::string_view id) {
  return query_one<bool>(conn,
                         "SELECT EXISTS(SELECT 1 FROM confirmed_message_moves c\n"
                         "            JOIN messages m ON m.id=c.message_pk JOIN folders f ON f.id=m.folder_id\n"
                         "            WHERE c.message_pk=?1 AND c.uid_validity=f.uid_validity)",
                         {id}, [](const Row& r) { return r.boolean(0); });
}

MailResult<void> set_message_flags(Connection& conn, std::string_view id, MessageFlags wanted) {
  // The confirmation is checked before the row is read, so even an explicit undelete of a
  // confirmed-moved message is written as deleted.
  bool confirmed = false;
  VYR_TRY_ASSIGN(confirmed, is_move_confirmed(conn, id));
  // A message confirmed as moved away stays deleted while its folder keeps the same identity.
  if (confirmed) wanted.deleted = true;
  std::optional<FlagRow> old;
  VYR_TRY_ASSIGN(old, query_optional<FlagRow>(conn, "SELECT folder_id, seen, deleted FROM messages WHERE id=?1", {id},
                                               [](const Row& r) -> MailResult<FlagRow> {
                                                 FlagRow f;
                                                 VYR_TRY_ASSIGN(f.folder_id, r.text(0));
                                                 VYR_TRY_ASSIGN(f.seen, r.boolean(1));
                                                 VYR_TRY_ASSIGN(f.deleted, r.boolean(2));
                                                 return f;
                                               }));
  // No row for the id: nothing is written and the call succeeds.
  if (!old) return {};
  VYR_TRY(execute(conn, "UPDATE messages SET seen=?2, flagged=?3, deleted=?4, draft=?5 WHERE id=?1",
                  {id, wanted.seen, wanted.flagged, wanted.deleted, wanted.draft}));
  // A row counts toward total when not deleted, and toward unread when not deleted and unseen.
  // Example: old unseen and live (live 1, unread 1), wanted deleted gives total_delta -1 and
  // unread_delta -1; marking a live unseen message seen gives 0 and -1.
  auto live = [](bool deleted) { return deleted ? 0 : 1; };
  auto unread = [&](bool deleted, bool seen) { return (!deleted && !seen) ? 1 : 0; };
  int total_delta = live(wanted.deleted) - live(old->deleted);
  int unread_delta = unread(wanted.deleted, wanted.seen) - unread(old->deleted, old->seen);
  return add_folder_counts(conn, old->folder_id, unread_delta, total_delta);
}

// For each id, the message must still sit in `folder` under the same known UIDVALIDITY; its
// confirmation is then upserted, it is marked deleted, and its queued flag changes are dropped.
MailResult<void> confirm_message_move(Connection& conn, const FolderRecord& folder, const std::vector<std::string>& ids) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  for (const auto& id : ids) {
    std::optional<std::pair<std::string, std::uint32_t>> where;
    VYR_TRY_ASSIGN(where, (query_optional<std::pair<std::string, std::uint32_t>>(
                              conn,
                              "SELECT m.folder_id,f.uid_validity\n"
                              "                FROM messages m JOIN folders f ON f.id=m.folder_id WHERE m.id=?1",
                              {id}, [](const Row& r) -> MailResult<std::pair<std::string, std::uint32_t>> {
                                std::pair<std::string, std::uint32_t> p;
                                VYR_TRY_ASSIGN(p.first, r.text(0));
                                VYR_TRY_ASSIGN(p.second, r.u32(1));
                                return p;
                              })));
    // Rejects a message that is gone, now in another folder, or whose folder's UIDVALIDITY differs
    // from the caller's record; a record with UIDVALIDITY 0 is never accepted. Any failure returns
    // before commit_tx, so no id of the batch is committed.
    if (!where || where->first != folder.id || where->second != folder.uid_validity || folder.uid_validity == 0) {
      return std::unexpected(MailError::Protocol("Moved mailbox identity changed"));
    }
    std::optional<MessageFlags> flags;
    VYR_TRY_ASSIGN(flags, get_message_flags(conn, id));
    if (!flags) return std::unexpected(MailError::NotFound("Moved message absent"));
    // Upsert: a second confirmation of the same message replaces the stored UIDVALIDITY and time
    // instead of failing on the message_pk conflict.
    VYR_TRY(execute(conn,
                    "INSERT INTO confirmed_message_moves(message_pk,uid_validity,confirmed_at)\n"
                    "                VALUES(?1,?2,unixepoch()) ON CONFLICT(message_pk) DO UPDATE SET "
                    "uid_validity=excluded.uid_validity,confirmed_at=excluded.confirmed_at",
                    {id, folder.uid_validity}));
    // Runs after the confirmation row exists, so set_message_flags sees the move as confirmed; the
    // counters drop by the message's live and unread share.
    MessageFlags gone = *flags;
    gone.deleted = true;
    VYR_TRY(set_message_flags(conn, id, gone));
    // Drops any queued set-flags op addressed to this message's account, folder and uid; ops of
    // other kinds are kept.
    VYR_TRY(execute(conn,
                    "DELETE FROM pending_ops WHERE kind=?2 AND EXISTS(SELECT 1 FROM messages m\n"
                    "                WHERE m.id=?1 AND m.account_id=pending_ops.account_id AND "
                    "m.folder_id=pending_ops.folder_id AND m.uid=pending_ops.uid)",
                    {id, kSetFlagsKind}));
  }
  return commit_tx(*tx);
}

// None when the message is missing or its folder row for the same account is gone, because of the
// inner join.
MailResult<std::optional<MessageIdentity>> message_identity(Connection& conn, std::string_view id) {
  return query_optional<MessageIdentity>(
      conn,
      "SELECT m.account_id,m.folder_id,m.uid,f.uid_validity FROM messages m\n"
      "             JOIN folders f ON f.id=m.folder_id AND f.account_id=m.account_id WHERE m.id=?1",
      {id}, [](const Row& r) -> MailResult<MessageIdentity> {
        MessageIdentity m;
        VYR_TRY_ASSIGN(m.account_id, r.text(0));
        VYR_TRY_ASSIGN(m.folder_id, r.text(1));
        VYR_TRY_ASSIGN(m.uid, r.u32(2));
        VYR_TRY_ASSIGN(m.uid_validity, r.u32(3));
        return m;
      });
}

// The LEFT JOIN keeps the message when its folder row is gone: the folder columns are then null,
// uid_validity stays empty and the EXISTS test is false, so can_queue() answers false.
MailResult<std::optional<FlagChangeTarget>> flag_change_target(Connection& conn, std::string_view id) {
  return query_optional<FlagChangeTarget>(
      conn,
      "SELECT m.seen, m.flagged, m.deleted, m.draft, m.account_id, m.folder_id, m.uid, f.uid_validity, "
      "EXISTS(SELECT 1 FROM confirmed_message_moves c WHERE c.message_pk=m.id AND c.uid_validity=f.uid_validity), "
      "m.raw FROM messages m LEFT JOIN folders f ON f.id=m.folder_id AND f.account_id=m.account_id WHERE m.id=?1",
      {id}, [](const Row& r) -> MailResult<FlagChangeTarget> {
        FlagChangeTarget t;
        VYR_TRY_ASSIGN(t.flags, flags_from_row(r, 0));
        VYR_TRY_ASSIGN(t.account_id, r.text(4));
        VYR_TRY_ASSIGN(t.folder_id, r.text(5));
        VYR_TRY_ASSIGN(t.uid, r.u32(6));
        if (!r.is_null(7)) {
          std::uint32_t v = 0;
          VYR_TRY_ASSIGN(v, r.u32(7));
          t.uid_validity = v;
        }
        VYR_TRY_ASSIGN(t.moved, r.boolean(8));
        VYR_TRY_ASSIGN(t.raw, r.opt_bytes(9));
        return t;
      });
}

MailResult<void> queue_flag_change(Connection& conn, std::string_view id, const FlagChangeTarget& target,
                                   const MessageFlags& wanted) {
  // Checked first, so nothing is deleted, queued or written for a target that fails can_queue().
  if (!target.can_queue()) return std::unexpected(MailError::Internal("flag change target"));
  // The payload carries what proves the message's identity to the replay: the folder's
  // UIDVALIDITY and the SHA-256 of the raw bytes (null when they were never downloaded).
  const PendingFlags pending{*target.uid_validity,
                             target.raw ? std::optional<std::string>(sha256_hex(*target.raw)) : std::nullopt, wanted};
  // At most one queued change per message: the newer complete flag set replaces the older one.
  VYR_TRY(execute(conn, "DELETE FROM pending_ops WHERE account_id=?1 AND folder_id=?2 AND uid=?3 AND kind=?4",
                  {target.account_id, target.folder_id, target.uid, kSetFlagsKind}));
  // Each op gets a fresh id from new_op_id; the payload is the compact JSON of `pending`.
  VYR_TRY(execute(conn, "INSERT INTO pending_ops (id,account_id,kind,uid,folder_id,payload) VALUES (?1,?2,?3,?4,?5,?6)",
                  {new_op_id(), target.account_id, kSetFlagsKind, target.uid, target.folder_id,
                   pending_flags_json(pending)}));
  VYR_TRY(execute(conn, "UPDATE messages SET seen=?2, flagged=?3, deleted=?4, draft=?5 WHERE id=?1",
                  {id, wanted.seen, wanted.flagged, wanted.deleted, wanted.draft}));
  // The deltas are taken against target.flags, not a fresh read of the row, so the target must
  // match the stored flags for the counters to stay right. Example: seen going from false to true
  // on a live message gives total 0, unread -1.
  auto live = [](bool deleted) { return deleted ? 0 : 1; };
  auto unread = [](bool deleted, bool seen) { return (!deleted && !seen) ? 1 : 0; };
  const int total_delta = live(wanted.deleted) - live(target.flags.deleted);
  const int unread_delta = unread(wanted.deleted, wanted.seen) - unread(target.flags.deleted, target.flags.seen);
  return add_folder_counts(conn, target.folder_id, unread_delta, total_delta);
}

MailResult<std::vector<RefreshableFlags>> refreshable_flags(Connection& conn, std::string_view folder_id,
                                                            std::uint32_t first, std::uint32_t last) {
  // `first` and `last` are inclusive (BETWEEN); first above last yields an empty list.
  return query_all<RefreshableFlags>(
      conn,
      "SELECT m.uid, m.id, m.seen, m.flagged, m.deleted, m.draft, "
      "EXISTS(SELECT 1 FROM confirmed_message_moves c JOIN folders f ON f.id=m.folder_id "
      "WHERE c.message_pk=m.id AND c.uid_validity=f.uid_validity) "
      "FROM messages m WHERE m.folder_id=?1 AND m.uid BETWEEN ?2 AND ?3 "
      "AND NOT EXISTS (SELECT 1 FROM pending_ops p WHERE p.account_id=m.account_id AND "
      "p.folder_id=m.folder_id AND p.uid=m.uid AND p.kind IN (?4,?5))",
      {folder_id, first, last, kSetFlagsKind, kTrashMoveKind}, [](const Row& r) -> MailResult<RefreshableFlags> {
        RefreshableFlags f;
        VYR_TRY_ASSIGN(f.uid, r.u32(0));
        VYR_TRY_ASSIGN(f.id, r.text(1));
        VYR_TRY_ASSIGN(f.flags, flags_from_row(r, 2));
        VYR_TRY_ASSIGN(f.moved, r.boolean(6));
        return f;
      });
}

MailResult<void> delete_pending_ops_of_account(Connection& conn, std::string_view account_id) {
  VYR_TRY(execute(conn, "DELETE FROM pending_ops WHERE account_id = ?1", {account_id}));
  return {};
}

// Oldest first by created_at; a null payload is kept as none.
MailResult<std::vector<PendingOp>> list_pending_ops(Connection& conn, std::string_view account_id) {
  return query_all<PendingOp>(conn,
                              "SELECT id, account_id, kind, uid, folder_id, payload, retries\n"
                              "                 FROM pending_ops WHERE account_id=?1 ORDER BY created_at",
                              {account_id}, [](const Row& r) -> MailResult<PendingOp> {
                                PendingOp op;
                                VYR_TRY_ASSIGN(op.id, r.text(0));
                                VYR_TRY_ASSIGN(op.account_id, r.text(1));
                                VYR_TRY_ASSIGN(op.kind, r.text(2));
                                VYR_TRY_ASSIGN(op.uid, r.u32(3));
                                VYR_TRY_ASSIGN(op.folder_id, r.text(4));
                                VYR_TRY_ASSIGN(op.payload, r.opt_text(5));
                                VYR_TRY_ASSIGN(op.retries, r.u32(6));
                                return op;
                              });
}

MailResult<bool> pending_op_exists(Connection& conn, std::string_view op_id) {
  return query_one<bool>(conn, "SELECT EXISTS(SELECT 1 FROM pending_ops WHERE id=?1)", {op_id},
                         [](const Row& r) { return r.boolean(0); });
}

MailResult<void> delete_pending_op(Connection& conn, std::string_view op_id) {
  VYR_TRY(execute(conn, "DELETE FROM pending_ops WHERE id=?1", {op_id}));
  return {};
}

// In one transaction: finds the message the op addresses (only for a set-flags op), marks it
// deleted through set_message_flags so the counters follow, then deletes the op. An op of another
// kind, or one whose message row is gone, is only deleted.
MailResult<void> complete_pending_op(Connection& conn, std::string_view op_id) {
  auto tx = Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  std::optional<std::string> message;
  VYR_TRY_ASSIGN(message, query_optional<std::string>(
                              conn,
                              "SELECT m.id FROM messages m JOIN pending_ops p ON p.account_id=m.account_id\n"
                              "             AND p.folder_id=m.folder_id AND p.uid=m.uid WHERE p.id=?1 AND p.kind=?2",
                              {op_id, kSetFlagsKind}, [](const Row& r) { return r.text(0); }));
  if (message) {
    std::optional<MessageFlags> flags;
    VYR_TRY_ASSIGN(flags, get_message_flags(conn, *message));
    // The message was just found by the join, so a missing flags row is reported as a storage
    // error instead of being passed over.
    if (!flags) return std::unexpected(MailError::Storage("missing flags"));
    flags->deleted = true;
    VYR_TRY(set_message_flags(conn, *message, *flags));
  }
  VYR_TRY(execute(conn, "DELETE FROM pending_ops WHERE id=?1", {op_id}));
  return commit_tx(*tx);
}

// Keys are written in the order uidValidity, flags, rawSha256; a missing hash becomes JSON null,
// which parse_pending_flags reads back as none.
std::string pending_flags_json(const PendingFlags& p) {
  json::Ordered j = json::Ordered::object();
  j["uidValidity"] = p.uid_validity;
  j["flags"] = to_json(p.flags);
  j["rawSha256"] = p.raw_sha256 ? json::Ordered(*p.raw_sha256) : json::Ordered(nullptr);
  // Compact output (indent -1); invalid UTF-8 in a string is replaced instead of throwing.
  return j.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

MailResult<PendingFlags> parse_pending_flags(std::string_view text) {
  // Parses without exceptions: malformed text yields a discarded value instead of a throw.
  json::Value j = json::Value::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::unexpected(json_error("invalid JSON in pending flags"));
  auto type_error = [](const char* what) { return std::unexpected(json_error(std::string("invalid type: ") + what)); };
  if (!j.is_object()) return type_error("expected an object");
  PendingFlags p;
  auto uv = j.find("uidValidity");
  if (uv == j.end()) return std::unexpected(json_error("missing field `uidValidity`"));
  // Only a non-negative integer that fits 32 bits is accepted: -1, 1.5 and 4294967296 are type
  // errors, 4294967295 passes.
  if (!uv->is_number_unsigned() || uv->get<std::uint64_t>() > 0xFFFFFFFFu) return type_error("uidValidity");
  p.uid_validity = static_cast<std::uint32_t>(uv->get<std::uint64_t>());
  auto fl = j.find("flags");
  if (fl == j.end()) return std::unexpected(json_error("missing field `flags`"));
  if (!fl->is_object()) return type_error("flags");
  // All four flags are required and must be JSON booleans; the first missing or mistyped one ends
  // the parse.
  bool* dst[] = {&p.flags.seen, &p.flags.flagged, &p.flags.deleted, &p.flags.draft};
  const char* names[] = {"seen", "flagged", "deleted", "draft"};
  for (int i = 0; i < 4; ++i) {
    auto it = fl->find(names[i]);
    if (it == fl->end()) return std::unexpected(json_error(std::string("missing field `") + names[i] + "`"));
    if (!it->is_boolean()) return type_error(names[i]);
    *dst[i] = it->get<bool>();
  }
  auto h = j.find("rawSha256");
  // rawSha256 may be absent or null (both give none); otherwise it must be a string, taken as it
  // is without checking its length or digits.
  if (h != j.end() && !h->is_null()) {
    if (!h->is_string()) return type_error("rawSha256");
    p.raw_sha256 = h->get<std::string>();
  }
  return p;
}

// Lower-case hex of the SHA-256 digest, high nibble first: 32 digest bytes give 64 characters, and
// a byte 0x3f becomes "3f".
std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xf];
  }
  return out;
}

std::string new_op_id() {
  // Shared by every thread of the process: the last id handed out, in nanoseconds.
  static std::atomic<std::uint64_t> last{0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::uint64_t now = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
  std::uint64_t prev = last.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    // Takes the clock when it has moved past the last id, else last + 1; on a lost
    // compare-exchange `prev` is refreshed and the choice is made again. Example: last 1000 and
    // clock 1000 give 1001; clock 5000 gives 5000. A clock before the epoch counts as 0.
    next = now > prev ? now : prev + 1;
  } while (!last.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  char buf[33];
  // The high 16 digits are always zero and the low 16 hold the value, so these fixed-length ids
  // compare as strings in numeric order; buf holds 32 digits plus the terminator.
  std::snprintf(buf, sizeof buf, "%016llx%016llx", 0ULL, static_cast<unsigned long long>(next));
  return std::string(buf, 32);
}

}  // namespace vyr::store
