/*
 * Stores local drafts and the files attached while composing them, on a borrowed store connection,
 * one statement per function. A draft's attachment list is kept as one JSON text column.
 * outgoing_attachments_json writes that text, parse_outgoing_attachments reads it back, and
 * next_local_draft_row reports a parse failure as a conversion error of column 10. The file
 * content lives in outgoing_attachments, keyed by id and account, so a draft refers to its files
 * only by id. delete_unreferenced_attachment removes a file only while no draft's JSON still lists
 * that id.
 */
#include "libs/mail-core/storage/drafts.hpp"

#include <algorithm>

#include "libs/mail-core/storage/stored_json.hpp"

namespace vyr::store {

std::string outgoing_attachments_json(const std::vector<OutgoingAttachment>& list) {
  json::Ordered arr = json::Ordered::array();
  for (const auto& a : list) {
    json::Ordered o = json::Ordered::object();
    o["id"] = a.id;
    o["filename"] = a.filename;
    o["mime"] = a.mime;
    o["size"] = a.size;
    arr.push_back(std::move(o));
  }
  // The ordered JSON type keeps insertion order, so every element is written as id, filename,
  // mime, size. dump(-1) gives compact text with no indentation. The replace handler substitutes
  // invalid UTF-8 in a name or MIME type instead of failing the dump.
  return arr.dump(-1, ' ', false, json::Ordered::error_handler_t::replace);
}

MailResult<std::vector<OutgoingAttachment>> parse_outgoing_attachments(std::string_view text) {
  json::Value v;
  VYR_TRY_ASSIGN(v, parse_stored_json(text));
  // Checks run top-down: array, then each item is an object, then its three text keys, then size.
  // The first failure ends the parse with no partial list. For example,
  // [{"id":"a","filename":"f","mime":"m","size":-1}] fails on size, because a negative number is
  // not held as unsigned.
  if (!v.is_array()) return std::unexpected(json_error("invalid type: expected a sequence"));
  std::vector<OutgoingAttachment> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_object()) return std::unexpected(json_error("invalid type: expected struct OutgoingAttachment"));
    OutgoingAttachment a;
    // All three keys are checked before any get below, so those get calls never meet a missing key
    // or a non-string value.
    for (const char* key : {"id", "filename", "mime"}) {
      auto it = item.find(key);
      if (it == item.end()) return std::unexpected(json_error(std::string("missing field `") + key + "`"));
      if (!it->is_string()) return std::unexpected(json_error(std::string("invalid type for `") + key + "`: expected a string"));
    }
    a.id = item["id"].get<std::string>();
    a.filename = item["filename"].get<std::string>();
    a.mime = item["mime"].get<std::string>();
    auto size = item.find("size");
    if (size == item.end()) return std::unexpected(json_error("missing field `size`"));
    if (!size->is_number_unsigned()) {
      return std::unexpected(json_error("invalid type for `size`: expected a non-negative integer"));
    }
    a.size = size->get<std::uint64_t>();
    out.push_back(std::move(a));
  }
  return out;
}

// Columns are read by position and must follow the SELECT in list_local_drafts: 0 id through 9
// updated_at, 10 attachments_json, 11 origin_message_id, the only one read as nullable.
MailResult<LocalDraft> next_local_draft_row(const Row& r) {
  LocalDraft d;
  VYR_TRY_ASSIGN(d.id, r.text(0));
  VYR_TRY_ASSIGN(d.account_id, r.text(1));
  VYR_TRY_ASSIGN(d.to, r.text(2));
  VYR_TRY_ASSIGN(d.cc, r.text(3));
  VYR_TRY_ASSIGN(d.bcc, r.text(4));
  VYR_TRY_ASSIGN(d.subject, r.text(5));
  VYR_TRY_ASSIGN(d.body, r.text(6));
  VYR_TRY_ASSIGN(d.html, r.boolean(7));
  VYR_TRY_ASSIGN(d.in_reply_to, r.text(8));
  VYR_TRY_ASSIGN(d.updated_at, r.text(9));
  std::string attachments;
  VYR_TRY_ASSIGN(attachments, r.text(10));
  VYR_TRY_ASSIGN(d.origin_message_id, r.opt_text(11));
  // The JSON is parsed only after every column has converted. Its failure carries the column
  // index, in the same form as a column conversion error.
  auto parsed = parse_outgoing_attachments(attachments);
  if (!parsed) {
    return std::unexpected(storage_error("Conversion error from type Text at index: 10, " + parsed.error().text()));
  }
  d.attachments = std::move(*parsed);
  return d;
}

MailResult<std::vector<LocalDraft>> list_local_drafts(Connection& conn, std::string_view account_id) {
  // Ordering by the updated_at text gives time order because upsert_local_draft always writes it
  // in the fixed-width UTC form of strftime.
  return query_all<LocalDraft>(conn,
                               "SELECT id, account_id, to_addr, cc, bcc, subject, body, html, in_reply_to,\n"
                               "                        updated_at, attachments_json, origin_message_id\n"
                               "                 FROM local_drafts WHERE account_id=?1 ORDER BY updated_at DESC",
                               {account_id}, next_local_draft_row);
}

MailResult<std::optional<std::pair<std::string, std::string>>> local_draft_attachments(Connection& conn,
                                                                                      std::string_view draft_id) {
  // nullopt for an unknown draft id. The attachment JSON is returned as stored text, not parsed.
  return query_optional<std::pair<std::string, std::string>>(
      conn, "SELECT account_id,attachments_json FROM local_drafts WHERE id=?1", {draft_id},
      [](const Row& r) -> MailResult<std::pair<std::string, std::string>> {
        std::pair<std::string, std::string> p;
        VYR_TRY_ASSIGN(p.first, r.text(0));
        VYR_TRY_ASSIGN(p.second, r.text(1));
        return p;
      });
}

// nullopt for an unknown draft id.
MailResult<std::optional<std::string>> local_draft_updated_at(Connection& conn, std::string_view draft_id) {
  return query_optional<std::string>(conn, "SELECT updated_at FROM local_drafts WHERE id=?1", {draft_id},
                                     [](const Row& r) { return r.text(0); });
}

// ?1..?11 follow the braced list below. d.updated_at and d.attachments are not bound: the time
// comes from SQLite's clock and the list from attachments_json. On conflict every column is
// replaced except origin_message_id, which COALESCE keeps once set. A draft first saved with
// origin "m1" keeps "m1" whatever a later save passes.
MailResult<std::int64_t> upsert_local_draft(Connection& conn, const LocalDraft& d, std::string_view attachments_json) {
  return execute(
      conn,
      "INSERT INTO local_drafts (id, account_id, to_addr, cc, bcc, subject, body,\n"
      "                                           html, in_reply_to, attachments_json, origin_message_id, updated_at)\n"
      "                 VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,strftime('%Y-%m-%dT%H:%M:%SZ','now'))\n"
      "                 ON CONFLICT(id) DO UPDATE SET\n"
      "                    account_id=excluded.account_id, to_addr=excluded.to_addr,\n"
      "                    cc=excluded.cc, bcc=excluded.bcc, subject=excluded.subject,\n"
      "                    body=excluded.body, html=excluded.html,\n"
      "                    in_reply_to=excluded.in_reply_to,\n"
      "                    attachments_json=excluded.attachments_json,\n"
      "                    origin_message_id=COALESCE(local_drafts.origin_message_id, excluded.origin_message_id),\n"
      "                    updated_at=strftime('%Y-%m-%dT%H:%M:%SZ','now')",
      {d.id, d.account_id, d.to, d.cc, d.bcc, d.subject, d.body, d.html, d.in_reply_to, attachments_json,
       d.origin_message_id});
}

// Only the draft row goes. Its attachment rows stay until delete_unreferenced_attachment removes
// them. 0 when no draft has the id.
MailResult<std::int64_t> delete_local_draft(Connection& conn, std::string_view draft_id) {
  return execute(conn, "DELETE FROM local_drafts WHERE id=?1", {draft_id});
}

MailResult<std::int64_t> insert_outgoing_attachment(Connection& conn, std::string_view id, std::string_view account_id,
                                                    std::string_view filename, std::string_view mime,
                                                    std::span<const std::uint8_t> content) {
  // The content is bound as a BLOB straight from the span.
  return execute(conn, "INSERT INTO outgoing_attachments (id,account_id,filename,mime,content) VALUES (?1,?2,?3,?4,?5)",
                 {id, account_id, filename, mime, content});
}

MailResult<std::optional<OutgoingAttachmentInfo>> outgoing_attachment_info(Connection& conn, std::string_view id,
                                                                           std::string_view account_id) {
  // length(content) gives the size in bytes without loading the content. The rowid lets the caller
  // read the content in pieces.
  return query_optional<OutgoingAttachmentInfo>(
      conn,
      "SELECT rowid,filename,mime,length(content) FROM outgoing_attachments WHERE id=?1 AND account_id=?2",
      {id, account_id}, [](const Row& r) -> MailResult<OutgoingAttachmentInfo> {
        OutgoingAttachmentInfo a;
        VYR_TRY_ASSIGN(a.rowid, r.i64(0));
        VYR_TRY_ASSIGN(a.filename, r.text(1));
        VYR_TRY_ASSIGN(a.mime, r.text(2));
        std::int64_t size = 0;
        VYR_TRY_ASSIGN(size, r.i64(3));
        // The clamp keeps a negative length from wrapping to a huge unsigned size.
        a.size = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
        return a;
      });
}

MailResult<std::optional<std::tuple<std::string, std::string, Bytes>>> load_outgoing_attachment(
    Connection& conn, std::string_view id, std::string_view account_id) {
  using T = std::tuple<std::string, std::string, Bytes>;
  // Loads the whole content into memory. For large files, outgoing_attachment_info's rowid allows
  // piecewise reading instead.
  return query_optional<T>(conn, "SELECT filename,mime,content FROM outgoing_attachments WHERE id=?1 AND account_id=?2",
                           {id, account_id}, [](const Row& r) -> MailResult<T> {
                             T t;
                             VYR_TRY_ASSIGN(std::get<0>(t), r.text(0));
                             VYR_TRY_ASSIGN(std::get<1>(t), r.text(1));
                             VYR_TRY_ASSIGN(std::get<2>(t), r.bytes(2));
                             return t;
                           });
}

// The delete is limited to the account, but the reference check looks at every account's drafts.
// json_each expands each draft's array and json_extract takes each element's id. Returns 0 when
// the id is still referenced or absent.
MailResult<std::int64_t> delete_unreferenced_attachment(Connection& conn, std::string_view id,
                                                        std::string_view account_id) {
  // The guard runs inside the one DELETE, so a draft committed before it always protects its files.
  return execute(conn,
                 "DELETE FROM outgoing_attachments WHERE id=?1 AND account_id=?2\n"
                 "            AND NOT EXISTS (SELECT 1 FROM local_drafts, json_each(local_drafts.attachments_json)\n"
                 "                WHERE json_extract(json_each.value,'$.id')=?1)",
                 {id, account_id});
}

}  // namespace vyr::store
