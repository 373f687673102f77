#include "libs/mail-core/storage/contact_stats.hpp"

#include <algorithm>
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
  std::vector<std::pair<std::uint32_t, std::uint64_t>> pairs;
  const std::hash<std::string_view> hash_subject;
  auto st = Statement::prepare(conn,
                               "SELECT from_addr, to_addr, date, from_name, has_attachments, subject "
                               "FROM messages INDEXED BY idx_messages_contacts WHERE deleted=0");
  if (!st) return std::unexpected(st.error());
  sqlite3_stmt* raw = st->handle();
  std::string from, to, subject_key;  // reused buffers: one allocation per distinct value only
  auto entry = [&](const std::string& key) -> std::uint32_t {
    auto [it, added] = index.try_emplace(key, static_cast<std::uint32_t>(totals.size()));
    if (added) totals.emplace_back();
    return it->second;
  };
  auto raise = [](std::string& current, std::string_view candidate) {
    if (candidate > std::string_view(current)) current.assign(candidate);
  };
  for (;;) {
    bool more = false;
    VYR_TRY_ASSIGN(more, st->step());
    if (!more) break;
    lower_trim_into(from, sqlite3_column_text(raw, 0), sqlite3_column_bytes(raw, 0));
    const bool has_to = sqlite3_column_type(raw, 1) != SQLITE_NULL;
    if (has_to) lower_trim_into(to, sqlite3_column_text(raw, 1), sqlite3_column_bytes(raw, 1));
    const bool received = !from.empty() && from != own;
    const bool sent = has_to && !to.empty() && to != own;
    if (!received && !sent) continue;
    const std::string_view date = view_of(raw, 2);
    lower_trim_into(subject_key, sqlite3_column_text(raw, 5), sqlite3_column_bytes(raw, 5));
    const std::uint64_t subject = hash_subject(subject_key);
    if (received) {
      const std::uint32_t c = entry(from);
      ContactTotals& t = totals[c];
      ++t.received;
      t.att += sqlite3_column_int64(raw, 4);
      raise(t.last_at, date);
      raise(t.display_name, view_of(raw, 3));
      pairs.emplace_back(c, subject);
    }
    if (sent) {
      const std::uint32_t c = entry(to);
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

  // Distinct subjects of the returned contacts: their pairs, sorted, counted once each.
  std::vector<std::uint32_t> rank(totals.size(), UINT32_MAX);
  for (std::size_t i = 0; i < n; ++i) rank[static_cast<std::size_t>(order[i].second - totals.data())] = static_cast<std::uint32_t>(i);
  std::erase_if(pairs, [&](const auto& p) { return rank[p.first] == UINT32_MAX; });
  std::sort(pairs.begin(), pairs.end());
  for (std::size_t i = 0; i < pairs.size(); ++i)
    if (i == 0 || pairs[i] != pairs[i - 1]) ++totals[pairs[i].first].distinct_subjects;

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

MailResult<std::vector<ThreadRow>> contact_threads(Connection& conn, std::string_view contact_addr, std::uint32_t limit) {
  return query_all<ThreadRow>(conn,
                              "SELECT LOWER(TRIM(subject)) AS subject_key,\n"
                              "                        MAX(subject) AS subject,\n"
                              "                        COUNT(*) AS n,\n"
                              "                        MAX(COALESCE(date,'')) AS last_at,\n"
                              "                        (SELECT m2.id FROM messages m2\n"
                              "                          WHERE LOWER(TRIM(m2.subject)) = LOWER(TRIM(messages.subject))\n"
                              "                            AND (m2.from_addr=?1 OR m2.to_addr LIKE '%'||?1||'%')\n"
                              "                          ORDER BY COALESCE(m2.date,'') DESC LIMIT 1) AS last_id\n"
                              "                 FROM messages\n"
                              "                 WHERE deleted=0 AND (from_addr=?1 OR to_addr LIKE '%'||?1||'%')\n"
                              "                 GROUP BY LOWER(TRIM(subject))\n"
                              "                 ORDER BY MAX(COALESCE(date,'')) DESC\n"
                              "                 LIMIT ?2",
                              {contact_addr, limit}, next_thread_row);
}

MailResult<std::vector<std::string>> contact_activity_dates(Connection& conn, std::string_view contact_addr) {
  return query_all<std::string>(conn,
                                "SELECT SUBSTR(COALESCE(date,''),1,10) AS d FROM messages\n"
                                "                 WHERE deleted=0 AND (from_addr=?1 OR to_addr LIKE '%'||?1||'%')\n"
                                "                   AND COALESCE(date,'')<>''",
                                {contact_addr}, [](const Row& r) { return r.text(0); });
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
