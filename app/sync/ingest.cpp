#include "app/sync/ingest.hpp"

#include "libs/mail-core/html/html_text.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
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
  return p;
}

MailResult<IngestOutcome> store_prepared_message(store::Connection& conn, std::string_view account_id,
                                                 std::string_view folder_id, const PreparedMessage& prepared) {
  const imap::FetchedMessage& m = prepared.fetched;
  const mime::ParsedMessage& parsed = prepared.message;  // empty values when unparsed

  IngestOutcome out;
  out.message_id = make_message_id(account_id, folder_id, m.uid);
  const std::string& id = out.message_id;
  const std::optional<std::string> message_id_header = parsed.message_id.value_or("");
  const auto size = static_cast<std::int64_t>(m.raw.size());

  bool exists = false;
  VYR_TRY_ASSIGN(exists, store::message_exists(conn, account_id, folder_id, m.uid));
  if (exists) {
    VYR_TRY(store::update_message_from_server(
        conn, {.id = id,
               .message_id = message_id_header,
               .subject = parsed.subject,
               .from_name = parsed.from_name,
               .from_addr = parsed.from_addr,
               .date = parsed.date,
               .seen = m.flags.seen,
               .size = size,
               .preview = parsed.preview,
               .account_id = std::string(account_id),
               .folder_id = std::string(folder_id),
               .uid = m.uid}));
  } else {
    VYR_TRY(store::insert_message(conn, {.id = id,
                                         .account_id = std::string(account_id),
                                         .folder_id = std::string(folder_id),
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
                                         .raw = {}},  // stored from the downloaded buffer
                                  std::span(reinterpret_cast<const std::uint8_t*>(m.raw.data()), m.raw.size())));
    out.inserted = true;
  }

  if (!prepared.parsed) return out;  // stored with its raw bytes, not indexed

  if (!prepared.to.empty()) (void)store::set_message_to_addr(conn, id, prepared.to);

  VYR_TRY(store::delete_attachments(conn, id));
  for (std::size_t i = 0; i < parsed.attachments.size(); ++i) {
    const auto& a = parsed.attachments[i];
    VYR_TRY(store::insert_attachment(conn, {.id = id + "#" + std::to_string(i),
                                            .message_id = id,
                                            .filename = a.filename,
                                            .mime = a.mime,
                                            .size = static_cast<std::int64_t>(a.size),
                                            .cid = a.cid,
                                            .path = std::nullopt,
                                            .dangerous = a.dangerous}));
  }

  // The recipients column comes from the row: a refreshed message keeps the To text it had.
  std::string recipients;
  VYR_TRY_ASSIGN(recipients, store::message_to_addr(conn, id));
  VYR_TRY(store::replace_fts_entry(conn, id,
                                   {prepared.fts_subject, prepared.fts_from, store::fts_indexed_text(recipients),
                                    prepared.fts_body, prepared.fts_preview}));
  return out;
}

MailResult<IngestOutcome> ingest_fetched_message(store::Connection& conn, std::string_view account_id,
                                                 std::string_view folder_id, const imap::FetchedMessage& message) {
  return store_prepared_message(conn, account_id, folder_id, prepare_message(message));
}

}  // namespace vyr::sync
