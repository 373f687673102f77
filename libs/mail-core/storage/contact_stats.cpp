#include "libs/mail-core/storage/contact_stats.hpp"

#include <algorithm>

namespace vyr::store {
namespace {

MailResult<std::uint32_t> count(const Row& r, int i) {
  auto v = r.i64(i);
  if (!v) return std::unexpected(v.error());
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*v, 0, 0xFFFFFFFFLL));
}

constexpr std::string_view kContactStats =
    "SELECT addr,\n"
    "                        SUM(received) AS received,\n"
    "                        SUM(sent) AS sent,\n"
    "                        MAX(last_at) AS last_at,\n"
    "                        MAX(display_name) AS display_name,\n"
    "                        SUM(att) AS att,\n"
    "                        COUNT(DISTINCT subject_key) AS threads\n"
    "                 FROM (\n"
    "                    SELECT LOWER(TRIM(from_addr)) AS addr,\n"
    "                            1 AS received, 0 AS sent,\n"
    "                            COALESCE(date,'') AS last_at,\n"
    "                            from_name AS display_name,\n"
    "                            has_attachments AS att,\n"
    "                            LOWER(TRIM(subject)) AS subject_key\n"
    "                     FROM messages\n"
    "                     WHERE deleted=0 AND TRIM(from_addr)<>''\n"
    "                       -- **排除自己**：Sent 里的信 from_addr 就是本账户地址，\n"
    "                       -- 不排除的话「我」会作为联系人出现在画像列表里\n"
    "                       AND LOWER(TRIM(from_addr)) <> COALESCE(\n"
    "                             (SELECT LOWER(TRIM(email)) FROM accounts WHERE id=?2), '')\n"
    "                    UNION ALL\n"
    "                    SELECT LOWER(TRIM(to_addr)) AS addr,\n"
    "                            0, 1, COALESCE(date,''), '', 0, LOWER(TRIM(subject))\n"
    "                     FROM messages\n"
    "                     WHERE deleted=0 AND to_addr IS NOT NULL AND TRIM(to_addr)<>''\n"
    "                       AND LOWER(TRIM(to_addr)) <> COALESCE(\n"
    "                             (SELECT LOWER(TRIM(email)) FROM accounts WHERE id=?2), '')\n"
    "                 )\n"
    "                 GROUP BY addr\n"
    "                 ORDER BY (SUM(received)+SUM(sent)) DESC, addr ASC\n"
    "                 LIMIT ?1";

}  // namespace

MailResult<std::vector<SenderStat>> sender_stats(Connection& conn, std::string_view folder_id) {
  return query_all<SenderStat>(conn,
                               "SELECT from_addr,\n"
                               "                        COUNT(*) AS n,\n"
                               "                        COALESCE(SUM(size), 0) AS bytes,\n"
                               "                        SUM(CASE WHEN seen=0 THEN 1 ELSE 0 END) AS unread,\n"
                               "                        MIN(COALESCE(date, '')) AS oldest,\n"
                               "                        MAX(COALESCE(subject, '')) AS sample_subject\n"
                               "                 FROM messages\n"
                               "                 WHERE folder_id=?1 AND deleted=0 AND from_addr<>''\n"
                               "                 GROUP BY from_addr ORDER BY bytes DESC",
                               {folder_id}, [](const Row& r) -> MailResult<SenderStat> {
                                 SenderStat s;
                                 VYR_TRY_ASSIGN(s.from_addr, r.text(0));
                                 VYR_TRY_ASSIGN(s.n, r.u32(1));
                                 VYR_TRY_ASSIGN(s.bytes, r.i64(2));
                                 VYR_TRY_ASSIGN(s.unread, r.u32(3));
                                 VYR_TRY_ASSIGN(s.oldest, r.text(4));
                                 VYR_TRY_ASSIGN(s.sample_subject, r.text(5));
                                 return s;
                               });
}

MailResult<std::vector<ContactStat>> contact_stats(Connection& conn, std::string_view account_id, std::uint32_t limit) {
  return query_all<ContactStat>(conn, kContactStats, {limit, account_id}, [](const Row& r) -> MailResult<ContactStat> {
    ContactStat c;
    VYR_TRY_ASSIGN(c.addr, r.text(0));
    VYR_TRY_ASSIGN(c.received, count(r, 1));
    VYR_TRY_ASSIGN(c.sent, count(r, 2));
    VYR_TRY_ASSIGN(c.last_at, r.text(3));
    VYR_TRY_ASSIGN(c.display_name, r.text(4));
    VYR_TRY_ASSIGN(c.att, count(r, 5));
    VYR_TRY_ASSIGN(c.threads, count(r, 6));
    return c;
  });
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
