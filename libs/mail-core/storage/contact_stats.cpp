#include "libs/mail-core/storage/contact_stats.hpp"

#include <algorithm>
#include <bit>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "libs/common/utf8.hpp"

namespace vyr::store {
namespace {

MailResult<std::uint32_t> count(const Row& r, int i) {
  auto v = r.i64(i);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*v, 0, 0xFFFFFFFFLL));
}

// SQLite's LOWER (ASCII letters only, as this build has no ICU) of its one-argument TRIM (spaces
// only), as the contact statistics compare addresses and subjects.
void lower_trim_into(std::string& out, const unsigned char* p, int n) {
  std::string_view v(reinterpret_cast<const char*>(p), p ? static_cast<std::size_t>(n) : 0);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  out.assign(v);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

// A 64-bit hash of LOWER(TRIM(subject)) computed over the column's bytes without a copy: FNV-1a over
// the folded bytes, then a finishing mix so that the high bits (which the distinct count keeps)
// depend on every byte.
std::uint64_t subject_key_hash(std::string_view v) {
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char ch : v) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    h = (h ^ c) * 0x100000001b3ULL;
  }
  h ^= h >> 30;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 27;
  h *= 0x94d049bb133111ebULL;
  return h ^ (h >> 31);
}

// The column as text (valid until the next step); a NULL is the empty text.
std::string_view view_of(sqlite3_stmt* st, int i) {
  const unsigned char* p = sqlite3_column_text(st, i);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
           : std::string_view();
}

std::string text_of(sqlite3_stmt* st, int i) {
  const unsigned char* p = sqlite3_column_text(st, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
           : std::string();
}

struct ContactTotals {
  std::int64_t received = 0, sent = 0, att = 0;
  std::string last_at, display_name;
  std::uint32_t distinct_subjects = 0;
};


}  // namespace

// Senders of a folder, as this statement gives them:
//   SELECT from_addr, COUNT(*), COALESCE(SUM(size), 0), SUM(CASE WHEN seen=0 THEN 1 ELSE 0 END),
//          MIN(COALESCE(date, '')), MAX(COALESCE(subject, ''))
//   FROM messages WHERE folder_id=?1 AND deleted=0 AND from_addr<>''
//   GROUP BY from_addr ORDER BY bytes DESC
// aggregated with a hash table over the folder's range of its covering index (the GROUP BY sorted
// the whole folder). Equal totals come by address.
MailResult<std::vector<SenderStat>> sender_stats(Connection& conn, std::string_view folder_id) {
  struct Totals {
    std::int64_t n = 0, bytes = 0, unread = 0;
    std::string oldest, sample_subject;
    bool first = true;
  };
  std::unordered_map<std::string, Totals> totals;
  auto st = Statement::prepare(
      conn,
      "SELECT from_addr, size, seen, date, subject FROM messages INDEXED BY idx_messages_envelope_by_folder "
      "WHERE folder_id=?1 AND deleted=0 AND from_addr<>''",
      {folder_id});
  if (!st) return std::unexpected(st.error());
  sqlite3_stmt* raw = st->handle();
  for (;;) {
    bool more = false;
    VYR_TRY_ASSIGN(more, st->step());
    if (!more) break;
    Totals& t = totals[text_of(raw, 0)];
    ++t.n;
    t.bytes += sqlite3_column_int64(raw, 1);
    if (sqlite3_column_int64(raw, 2) == 0) ++t.unread;
    std::string date = text_of(raw, 3), subject = text_of(raw, 4);
    if (t.first || date < t.oldest) t.oldest = std::move(date);
    if (t.first || subject > t.sample_subject) t.sample_subject = std::move(subject);
    t.first = false;
  }
  std::vector<std::pair<const std::string*, const Totals*>> order;
  order.reserve(totals.size());
  for (const auto& [addr, t] : totals) order.emplace_back(&addr, &t);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.second->bytes != b.second->bytes) return a.second->bytes > b.second->bytes;
    return *a.first < *b.first;
  });
  auto clamp = [](std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 0xFFFFFFFFLL)); };
  std::vector<SenderStat> out;
  out.reserve(order.size());
  for (const auto& [addr, t] : order) {
    for (auto [text, column] : {std::pair{addr, 0}, std::pair{&t->oldest, 4}, std::pair{&t->sample_subject, 5}})
      if (!utf8::is_valid(*text)) return std::unexpected(storage_error("Invalid UTF-8 text at index: " + std::to_string(column)));
    out.push_back(SenderStat{*addr, clamp(t->n), t->bytes, clamp(t->unread), t->oldest, t->sample_subject});
  }
  return out;
}

namespace {
struct ContactScratch {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs;  // (contact, subject hash) per row
  std::vector<std::uint64_t> keys;                             // the returned contacts' pairs
  std::vector<std::uint64_t> seen;                             // open-addressing set over keys
};
}  // namespace

// Correspondents across the store. The result is that of this statement:
//   SELECT addr, SUM(received), SUM(sent), MAX(last_at), MAX(display_name), SUM(att),
//          COUNT(DISTINCT subject_key)
//   FROM (received rows: LOWER(TRIM(from_addr)), 1, 0, COALESCE(date,''), from_name, has_attachments,
//                        LOWER(TRIM(subject)) of non-deleted messages with a sender
//         UNION ALL
//         sent rows: LOWER(TRIM(to_addr)), 0, 1, COALESCE(date,''), '', 0, LOWER(TRIM(subject)) of
//                    non-deleted messages with a recipient text)
//   -- both without the account's own address, LOWER(TRIM(email)), so that the user is never
//   -- listed as their own contact (sent mail carries the own address as sender)
//   GROUP BY addr ORDER BY SUM(received)+SUM(sent) DESC, addr ASC LIMIT ?1
// computed in one pass over a covering index with a hash table: the statement itself sorted the
// whole store twice (GROUP BY and COUNT DISTINCT) and took seconds on a large store.
MailResult<std::vector<ContactStat>> contact_stats(Connection& conn, std::string_view account_id, std::uint32_t limit) {
  std::optional<std::string> self;
  VYR_TRY_ASSIGN(self, query_optional<std::string>(conn, "SELECT LOWER(TRIM(email)) FROM accounts WHERE id=?1",
                                                   {account_id}, [](const Row& r) -> MailResult<std::string> {
                                                     auto t = r.opt_text(0);
                                                     if (!t) return std::unexpected(t.error());
                                                     return t->value_or("");
                                                   }));
  const std::string own = self.value_or("");

  // Contacts are numbered in order of first appearance. Every (contact, subject) pair is recorded
  // with a 64-bit hash of the subject key, and distinct subjects are counted afterwards, only for
  // the contacts that are returned: a set of subject texts per contact cost an allocation and a
  // cache miss per row.
  std::unordered_map<std::string, std::uint32_t> index;
  std::vector<ContactTotals> totals;
  // The three large work arrays are kept by the thread from one call to the next (cleared, not
  // freed): made anew each call, their pages were faulted in again every time, a fifth of the
  // call on a large store.
  thread_local ContactScratch scratch;
  auto& pairs = scratch.pairs;
  auto& keys = scratch.keys;
  auto& seen = scratch.seen;
  pairs.clear();
  keys.clear();
  auto st = Statement::prepare(conn,
                               "SELECT from_addr, to_addr, date, from_name, has_attachments, subject "
                               "FROM messages INDEXED BY idx_messages_contacts WHERE deleted=0");
  if (!st) return std::unexpected(st.error());
  sqlite3_stmt* raw = st->handle();
  std::string from, to;  // reused buffers: one allocation per distinct value only
  auto entry = [&](const std::string& key) -> std::uint32_t {
    auto [it, added] = index.try_emplace(key, static_cast<std::uint32_t>(totals.size()));
    if (added) totals.emplace_back();
    return it->second;
  };
  auto raise = [](std::string& current, std::string_view candidate) {
    if (candidate > std::string_view(current)) current.assign(candidate);
  };
  // The index hands the rows over sorted by sender, then recipient text: a row whose sender (or
  // recipient) text is the previous row's reuses its folded address and contact entry.
  struct Previous {
    std::string raw;
    bool valid = false;
    std::uint32_t entry = UINT32_MAX;  // UINT32_MAX: not looked up yet for this text
    // Folds `text` into `folded` unless it is the previous row's text.
    void take(std::string_view text, std::string& folded) {
      if (valid && text == raw) return;
      raw.assign(text);
      valid = true;
      entry = UINT32_MAX;
      lower_trim_into(folded, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    }
  };
  Previous previous_from, previous_to;
  for (;;) {
    bool more = false;
    VYR_TRY_ASSIGN(more, st->step());
    if (!more) break;
    previous_from.take(view_of(raw, 0), from);
    const bool has_to = sqlite3_column_type(raw, 1) != SQLITE_NULL;
    if (has_to) previous_to.take(view_of(raw, 1), to);
    const bool received = !from.empty() && from != own;
    const bool sent = has_to && !to.empty() && to != own;
    if (!received && !sent) continue;
    const std::string_view date = view_of(raw, 2);
    const std::uint64_t subject = subject_key_hash(view_of(raw, 5));
    if (received) {
      if (previous_from.entry == UINT32_MAX) previous_from.entry = entry(from);
      const std::uint32_t c = previous_from.entry;
      ContactTotals& t = totals[c];
      ++t.received;
      t.att += sqlite3_column_int64(raw, 4);
      raise(t.last_at, date);
      raise(t.display_name, view_of(raw, 3));
      pairs.emplace_back(c, subject);
    }
    if (sent) {
      if (previous_to.entry == UINT32_MAX) previous_to.entry = entry(to);
      const std::uint32_t c = previous_to.entry;
      ContactTotals& t = totals[c];
      ++t.sent;
      raise(t.last_at, date);
      pairs.emplace_back(c, subject);
    }
  }

  std::vector<std::pair<const std::string*, ContactTotals*>> order;
  order.reserve(totals.size());
  for (const auto& [addr, c] : index) order.emplace_back(&addr, &totals[c]);
  auto busier = [](const auto& a, const auto& b) {
    std::int64_t ta = a.second->received + a.second->sent, tb = b.second->received + b.second->sent;
    if (ta != tb) return ta > tb;
    return *a.first < *b.first;
  };
  const std::size_t n = std::min<std::size_t>(limit, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), busier);

  // Distinct subjects of the returned contacts, from their pairs only.
  std::vector<std::uint32_t> rank(totals.size(), UINT32_MAX);
  for (std::size_t i = 0; i < n; ++i) rank[static_cast<std::size_t>(order[i].second - totals.data())] = static_cast<std::uint32_t>(i);
  // Each pair becomes one 64-bit key, the contact's rank in the high bits and the top of the subject
  // hash below it.
  const int rank_bits = std::max(1, static_cast<int>(std::bit_width(n)));
  keys.reserve(pairs.size());
  for (const auto& [c, subject] : pairs)
    if (rank[c] != UINT32_MAX) keys.push_back((std::uint64_t{rank[c]} << (64 - rank_bits)) | (subject >> rank_bits));
  pairs.clear();
  // Counted once each through an open-addressing set (0 marks a free slot; the one key that is 0
  // itself is counted apart).
  std::size_t capacity = 16;
  while (capacity < keys.size() * 2) capacity <<= 1;
  seen.assign(capacity, 0);
  bool zero_seen = false;
  for (const std::uint64_t key : keys) {
    bool fresh = false;
    if (key == 0) {
      fresh = !zero_seen;
      zero_seen = true;
    } else {
      for (std::size_t slot = (key ^ (key >> 29)) & (capacity - 1);; slot = (slot + 1) & (capacity - 1)) {
        if (seen[slot] == key) break;
        if (seen[slot] == 0) {
          seen[slot] = key;
          fresh = true;
          break;
        }
      }
    }
    if (fresh) ++order[key >> (64 - rank_bits)].second->distinct_subjects;
  }

  auto clamp = [](std::int64_t v) { return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 0, 0xFFFFFFFFLL)); };
  std::vector<ContactStat> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [addr, t] = order[i];
    // The texts are checked as a row reader checks them: the first unreadable row fails the call.
    for (auto [text, column] : {std::pair<const std::string*, int>{addr, 0}, std::pair<const std::string*, int>{&t->last_at, 3}, std::pair<const std::string*, int>{&t->display_name, 4}})
      if (!utf8::is_valid(*text)) return std::unexpected(storage_error("Invalid UTF-8 text at index: " + std::to_string(column)));
    out.push_back(ContactStat{*addr, clamp(t->received), clamp(t->sent), t->last_at, t->display_name, clamp(t->att),
                              clamp(static_cast<std::int64_t>(t->distinct_subjects))});
  }
  return out;
}

MailResult<ThreadRow> next_thread_row(const Row& r) {
  ThreadRow t;
  std::optional<std::string> last_id;
  VYR_TRY_ASSIGN(t.subject_key, r.text(0));
  VYR_TRY_ASSIGN(t.subject, r.text(1));
  VYR_TRY_ASSIGN(t.n, count(r, 2));
  VYR_TRY_ASSIGN(t.last_at, r.text(3));
  VYR_TRY_ASSIGN(last_id, r.opt_text(4));
  t.last_id = last_id.value_or("");
  return t;
}

namespace {

bool is_address_char(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 in an internationalised address
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(".!#$%&'*+-/=?^_`{|}~@").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool holds_address(std::string_view list, std::string_view addr) {
  if (addr.empty() || list.size() < addr.size()) return false;
  auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; };
  for (std::size_t at = 0; at + addr.size() <= list.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; same && i < addr.size(); ++i)
      same = fold(static_cast<unsigned char>(list[at + i])) == fold(static_cast<unsigned char>(addr[i]));
    if (!same) continue;
    const bool open_before = at == 0 || !is_address_char(static_cast<unsigned char>(list[at - 1]));
    const std::size_t after = at + addr.size();
    const bool open_after = after == list.size() || !is_address_char(static_cast<unsigned char>(list[after]));
    if (open_before && open_after) return true;
  }
  return false;
}

std::string like_contains_pattern(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

namespace {

// One non-deleted message from or to a correspondent.
struct ContactMessage {
  std::string id, subject, date;  // date: "" when the message has none
};

struct ContactScan {
  std::vector<ContactMessage> rows;        // the readable ones
  std::optional<MailError> unreadable;     // the first row that could not be read
};

// The non-deleted messages whose sender is the address (trimmed, ASCII case folded) or whose
// recipient text holds it as a whole address. The LIKE (its wildcards escaped) only narrows the
// rows; the whole-address test decides, so "ann@x.com" never takes the mail of "joann@x.com".
// The scan walks the narrow contacts index; only matching rows reach the table for their id.
MailResult<ContactScan> scan_contact(Connection& conn, std::string_view contact_addr) {
  std::string wanted;
  lower_trim_into(wanted, reinterpret_cast<const unsigned char*>(contact_addr.data()),
                  static_cast<int>(contact_addr.size()));
  ContactScan out;
  if (wanted.empty()) return out;
  auto st = Statement::prepare(conn,
                               "SELECT id, subject, COALESCE(date,''), from_addr, to_addr "
                               "FROM messages INDEXED BY idx_messages_contacts "
                               "WHERE deleted=0 AND (LOWER(TRIM(from_addr))=?1 OR to_addr LIKE ?2 ESCAPE '\\')",
                               {wanted, like_contains_pattern(wanted)});
  if (!st) return std::unexpected(st.error());
  std::string from;
  for (;;) {
    bool more = false;
    VYR_TRY_ASSIGN(more, st->step());
    if (!more) break;
    sqlite3_stmt* raw = st->handle();
    lower_trim_into(from, sqlite3_column_text(raw, 3), sqlite3_column_bytes(raw, 3));
    if (from != wanted && !holds_address(view_of(raw, 4), wanted)) continue;
    const Row row = st->row();
    auto id = row.text(0);
    auto subject = row.opt_text(1);
    auto date = row.text(2);
    if (!id || !subject || !date) {
      if (!out.unreadable) out.unreadable = !id ? id.error() : !subject ? subject.error() : date.error();
      continue;
    }
    out.rows.push_back(ContactMessage{std::move(*id), subject->value_or(""), std::move(*date)});
  }
  return out;
}

// Conversations of the scanned messages: grouped by LOWER(TRIM(subject)); per group the greatest
// subject, the count, the greatest date text and the id of the newest message (the first seen of
// the greatest date); groups by that date, newest first (equal dates by key), at most `limit`.
std::vector<ThreadRow> threads_of(const std::vector<ContactMessage>& messages, std::uint32_t limit) {
  std::unordered_map<std::string, std::size_t> index;
  std::vector<ThreadRow> groups;
  std::string key;
  for (const auto& m : messages) {
    lower_trim_into(key, reinterpret_cast<const unsigned char*>(m.subject.data()), static_cast<int>(m.subject.size()));
    auto [it, added] = index.try_emplace(key, groups.size());
    if (added) {
      groups.push_back(ThreadRow{key, m.subject, 1, m.date, m.id});
      continue;
    }
    ThreadRow& g = groups[it->second];
    if (g.n < UINT32_MAX) ++g.n;
    if (m.subject > g.subject) g.subject = m.subject;
    if (m.date > g.last_at) {
      g.last_at = m.date;
      g.last_id = m.id;
    }
  }
  const std::size_t n = std::min<std::size_t>(limit, groups.size());
  std::partial_sort(groups.begin(), groups.begin() + static_cast<std::ptrdiff_t>(n), groups.end(),
                    [](const ThreadRow& a, const ThreadRow& b) {
                      if (a.last_at != b.last_at) return a.last_at > b.last_at;
                      return a.subject_key < b.subject_key;
                    });
  groups.resize(n);
  return groups;
}

// The first ten characters (as SUBSTR counts them: UTF-8 sequences) of the non-empty dates.
std::vector<std::string> days_of(const std::vector<ContactMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.date.empty()) continue;
    std::size_t pos = 0;
    for (int chars = 0; chars < 10 && pos < m.date.size(); ++chars) {
      ++pos;
      while (pos < m.date.size() && (static_cast<unsigned char>(m.date[pos]) & 0xC0) == 0x80) ++pos;
    }
    out.push_back(m.date.substr(0, pos));
  }
  return out;
}

}  // namespace

MailResult<std::vector<ThreadRow>> contact_threads(Connection& conn, std::string_view contact_addr, std::uint32_t limit) {
  return contact_activity(conn, contact_addr, limit).threads;
}

MailResult<std::vector<std::string>> contact_activity_dates(Connection& conn, std::string_view contact_addr) {
  auto scan = scan_contact(conn, contact_addr);
  if (!scan) return std::unexpected(scan.error());
  return days_of(scan->rows);
}

ContactActivity contact_activity(Connection& conn, std::string_view contact_addr, std::uint32_t thread_limit) {
  auto scan = scan_contact(conn, contact_addr);
  if (!scan) return {std::unexpected(scan.error()), {}};
  ContactActivity out{std::vector<ThreadRow>{}, days_of(scan->rows)};
  // A conversation list from a partial read would be wrong: an unreadable row fails it.
  if (scan->unreadable) out.threads = std::unexpected(*scan->unreadable);
  else out.threads = threads_of(scan->rows, thread_limit);
  return out;
}

MailResult<std::vector<std::string>> thread_message_ids(Connection& conn, std::string_view account_id,
                                                        std::string_view contact_addr, std::string_view subject_key,
                                                        std::uint32_t limit) {
  return query_all<std::string>(
      conn,
      "SELECT id FROM messages WHERE deleted=0 AND account_id=?1 AND LOWER(TRIM(subject))=?3 AND "
      "(LOWER(from_addr)=LOWER(?2) OR LOWER(to_addr) LIKE '%'||LOWER(?2)||'%') ORDER BY COALESCE(date,'') DESC LIMIT ?4",
      {account_id, contact_addr, subject_key, limit}, [](const Row& r) { return r.text(0); });
}

MailResult<bool> message_is_from_self(Connection& conn, std::string_view message_id) {
  auto r = query_optional<bool>(conn,
                                "SELECT LOWER(TRIM(m.from_addr)) =\n"
                                "                        COALESCE((SELECT LOWER(TRIM(email)) FROM accounts WHERE "
                                "id=m.account_id), '')\n"
                                "                 FROM messages m WHERE m.id=?1",
                                {message_id}, [](const Row& row) { return row.boolean(0); });
  if (!r) return std::unexpected(r.error());
  return r->value_or(false);
}

}  // namespace vyr::store
