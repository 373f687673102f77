/*
 * Keeps the composer's drafts as store rows, and keeps outgoing attachment rows only while some
 * draft lists them. draft_from_json turns the client's argument into a LocalDraft.
 * save_local_draft checks and sanitises it outside the lock, then save_draft_rows replaces the row
 * under the store mutex. draft_to_json renders rows for the list and save replies. Save and delete
 * both read the row's previous attachment list inside a savepoint and pass it to drop_unlisted
 * after the row changes, so an attachment no draft names any more goes in the same unit; a lock
 * that cannot be had answers with the store-busy error.
 */
#include "app/compose/drafts.hpp"

#include <atomic>
#include <cstdio>
#include <set>

#include "libs/common/clock.hpp"
#include "libs/mail-core/html/remote_images.hpp"
#include "libs/mail-core/storage/accounts.hpp"

namespace vyr::compose {
namespace {

// Process-wide counter behind generate_draft_id; fetch_add is atomic, so two ids made in the same
// millisecond still differ in their last part.
std::atomic<std::uint64_t> g_draft_sequence{0};

CommandResponse busy() { return CommandResponse::failure(store::store_busy_app_error()); }

// Clamps at UINT64_MAX instead of wrapping, so a huge stored size cannot carry the running total
// back under the limit; e.g. a = UINT64_MAX - 1 and b = 5 give UINT64_MAX, which then exceeds
// kMaxAttachmentTotal.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Removes every attachment of the previous list that no draft lists any more (the guard is inside
// the DELETE, so attachments still listed by this or another draft stay). A previous list that
// cannot be read names nothing to remove: the draft row is replaced or deleted all the same, so a
// damaged row never makes its draft impossible to save or delete; its files stay until the
// account goes.
MailResult<void> drop_unlisted(store::Connection& conn, const std::string& previous_account,
                               const std::string& previous_json) {
  auto previous = store::parse_outgoing_attachments(previous_json);
  if (!previous) {
    std::fprintf(stderr, "[drafts] unreadable attachment list replaced; its files are kept\n");
    return {};
  }
  for (const auto& a : *previous) {
    // The first failing delete ends the loop and its error reaches the caller, which then returns
    // before committing its savepoint.
    auto r = store::delete_unreferenced_attachment(conn, a.id, previous_account);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

json::Ordered attachment_to_json(const store::OutgoingAttachment& a) {
  json::Ordered o = json::Ordered::object();
  o["id"] = a.id;
  o["filename"] = a.filename;
  o["mime"] = a.mime;
  o["size"] = a.size;
  return o;
}

// Every key is written, empty strings included; originMessageId becomes JSON null when the draft
// has none, and each attachment takes the shape of attachment_to_json.
json::Ordered draft_to_json(const store::LocalDraft& d) {
  json::Ordered o = json::Ordered::object();
  o["id"] = d.id;
  o["accountId"] = d.account_id;
  o["to"] = d.to;
  o["cc"] = d.cc;
  o["bcc"] = d.bcc;
  o["subject"] = d.subject;
  o["body"] = d.body;
  o["html"] = d.html;
  json::Ordered list = json::Ordered::array();
  for (const auto& a : d.attachments) list.push_back(attachment_to_json(a));
  o["attachments"] = std::move(list);
  o["inReplyTo"] = d.in_reply_to;
  o["originMessageId"] = d.origin_message_id ? json::Ordered(*d.origin_message_id) : json::Ordered(nullptr);
  o["updatedAt"] = d.updated_at;
  return o;
}

// Lenient for text fields and strict for attachments: a missing or non-string text key reads as
// "", and a non-boolean html keeps the default, but the first malformed attachment entry fails the
// whole read.
std::expected<store::LocalDraft, std::string> draft_from_json(const json::Value& v) {
  auto text = [&](const char* key) -> std::string {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  store::LocalDraft d;
  d.id = text("id");
  d.account_id = text("accountId");
  d.to = text("to");
  d.cc = text("cc");
  d.bcc = text("bcc");
  d.subject = text("subject");
  d.body = text("body");
  if (auto it = v.find("html"); it != v.end() && it->is_boolean()) d.html = it->get<bool>();
  d.in_reply_to = text("inReplyTo");
  d.updated_at = text("updatedAt");
  if (auto it = v.find("originMessageId"); it != v.end() && it->is_string()) d.origin_message_id = it->get<std::string>();
  // An absent or null attachments key leaves the list empty; any other non-array value is refused.
  if (auto it = v.find("attachments"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
    for (const auto& item : *it) {
      store::OutgoingAttachment a;
      if (item.is_array()) {
        // The sequence form of the record: [id, filename, mime, size].
        if (item.size() != 4) return std::unexpected(std::string("invalid length, expected struct OutgoingAttachment with 4 elements"));
        for (int i = 0; i < 3; ++i)
          if (!item[i].is_string()) return std::unexpected(std::string("invalid type: expected a string"));
        if (!item[3].is_number_unsigned()) return std::unexpected(std::string("invalid type: expected u64"));
        a = {item[0].get<std::string>(), item[1].get<std::string>(), item[2].get<std::string>(),
             item[3].get<std::uint64_t>()};
      } else if (item.is_object()) {
        for (const char* key : {"id", "filename", "mime"}) {
          auto f = item.find(key);
          if (f == item.end()) return std::unexpected(std::string("missing field `") + key + "`");
          if (!f->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`: expected a string");
        }
        auto size = item.find("size");
        if (size == item.end()) return std::unexpected(std::string("missing field `size`"));
        if (!size->is_number_unsigned()) return std::unexpected(std::string("invalid type for `size`: expected u64"));
        a = {item["id"].get<std::string>(), item["filename"].get<std::string>(), item["mime"].get<std::string>(),
             size->get<std::uint64_t>()};
      } else {
        return std::unexpected(std::string("invalid type: expected struct OutgoingAttachment"));
      }
      d.attachments.push_back(std::move(a));
    }
  }
  return d;
}

// The millisecond clock separates ids across runs and the sequence separates them within one run;
// e.g. the eighth call of a run gives draft-<millis>-7.
std::string generate_draft_id() {
  std::uint64_t seq = g_draft_sequence.fetch_add(1);
  return "draft-" + std::to_string(Clock::system().now_millis()) + "-" + std::to_string(seq);
}

// Under the store mutex, an HTML draft's body is passed through block_remote_images before
// rendering, and plain-text bodies go out as stored; a store error becomes a failure response.
CommandResponse draft_list(StoreMutex& store, std::string_view account_id) {
  return store.with_lock(
      [&](store::Connection& conn) {
        auto drafts = store::list_local_drafts(conn, account_id);
        if (!drafts) return CommandResponse::failure(app_error_from_mail(drafts.error()));
        json::Ordered list = json::Ordered::array();
        for (auto& d : *drafts) {
          if (d.html) d.body = html::block_remote_images(d.body);
          list.push_back(draft_to_json(d));
        }
        return CommandResponse::success(std::move(list));
      },
      busy);
}

namespace {

// Under the store mutex: the rows of a checked draft and its attachments.
std::expected<store::LocalDraft, AppError> save_draft_rows(store::Connection& conn, const store::LocalDraft& draft) {
  auto fail = [](const MailError& e) { return std::unexpected(app_error_from_mail(e)); };

  if (draft.attachments.size() > kMaxAttachmentCount) return fail(MailError::InvalidArgument("Too many attachments"));
  auto known = store::account_exists(conn, draft.account_id);
  if (!known) return fail(known.error());
  if (!*known) return fail(MailError::NotFound("account"));
  std::set<std::string> seen;
  std::uint64_t total = 0;
  std::vector<store::OutgoingAttachment> kept;
  kept.reserve(draft.attachments.size());
  for (const auto& a : draft.attachments) {
    // Attachments must belong to the draft's account: a row of another account reads as
    // unavailable, the same as a missing one.
    if (!seen.insert(a.id).second) return fail(MailError::InvalidArgument("Duplicate attachment ID"));
    auto info = store::outgoing_attachment_info(conn, a.id, draft.account_id);
    if (!info) return fail(info.error());
    if (!*info) return fail(MailError::NotFound("Attachment unavailable for this account"));
    auto& stored_file = **info;
    // e.g. three stored files of 20 MiB each reach 60 MiB, and the third one fails the whole save.
    total = saturating_add(total, stored_file.size);
    if (total > kMaxAttachmentTotal) return fail(MailError::InvalidArgument("Attachments exceed 50 MiB in total"));
    // The stored description wins over the client's.
    kept.push_back({a.id, std::move(stored_file.filename), std::move(stored_file.mime), stored_file.size});
  }

  // The save and the clean-up of dropped attachments form one unit: a failure anywhere leaves the
  // previous draft and its attachments as they were.
  auto sp = store::Savepoint::begin(conn);
  if (!sp) return fail(sp.error());
  // Read before the upsert, which overwrites the row's attachment list; afterwards the old list
  // could no longer be found.
  auto previous = store::local_draft_attachments(conn, draft.id);
  if (!previous) return fail(previous.error());
  std::string attachments_json = store::outgoing_attachments_json(kept);
  store::LocalDraft stored = draft;
  stored.attachments = kept;
  if (auto r = store::upsert_local_draft(conn, stored, attachments_json); !r) return fail(r.error());
  // The timestamp is read back from the row, so the reply carries the store's value rather than
  // the request's.
  auto updated = store::local_draft_updated_at(conn, draft.id);
  if (!updated) return fail(updated.error());
  if (!*updated) return fail(store::storage_error("Query returned no rows"));
  // A draft saved for the first time has no previous list and nothing to drop.
  if (*previous) {
    // Runs after the upsert so that the guard inside the delete already sees the new list: an
    // attachment this save still lists stays.
    if (auto r = drop_unlisted(conn, (*previous)->first, (*previous)->second); !r) return fail(r.error());
  }
  if (auto r = sp->commit(); !r) return fail(r.error());

  stored.updated_at = std::move(**updated);
  // The reply echoes the request's origin, whatever the store kept.
  return stored;
}

}  // namespace

std::expected<store::LocalDraft, AppError> save_local_draft(StoreMutex& store, store::LocalDraft draft) {
  if (draft.account_id.empty()) return std::unexpected(AppError{"INVALID_ARGUMENT", "account_id 不能为空"});
  // A request without an id creates a new draft; one with an id replaces that draft's row.
  if (draft.id.empty()) draft.id = generate_draft_id();
  // The limit applies to the body as sent, before sanitising.
  if (draft.body.size() > kMaxDraftBody) return std::unexpected(AppError{"INVALID_ARGUMENT", "Draft body exceeds 8 MiB"});
  // Sanitising happens before the lock, so the mutex is held only for the store work.
  if (draft.html) draft.body = html::block_remote_images(draft.body);
  return store.with_lock([&](store::Connection& conn) { return save_draft_rows(conn, draft); },
                         [] { return std::unexpected(store::store_busy_app_error()); });
}

// Runs the same checks and save as save_local_draft, and answers with the draft as stored: the
// store's attachment descriptions and timestamp.
CommandResponse draft_save(StoreMutex& store, store::LocalDraft draft) {
  auto saved = save_local_draft(store, std::move(draft));
  if (!saved) return CommandResponse::failure(saved.error());
  return CommandResponse::success(draft_to_json(*saved));
}

// Deleting an id with no row still commits and answers false; the previous list is read before the
// row goes, for the same reason as in save_draft_rows.
CommandResponse draft_delete(StoreMutex& store, std::string_view draft_id) {
  return store.with_lock(
      [&](store::Connection& conn) {
        auto fail = [](const MailError& e) { return CommandResponse::failure(app_error_from_mail(e)); };
        // Deleting the draft and the attachments only it listed is one unit.
        auto sp = store::Savepoint::begin(conn);
        if (!sp) return fail(sp.error());
        auto previous = store::local_draft_attachments(conn, draft_id);
        if (!previous) return fail(previous.error());
        auto deleted = store::delete_local_draft(conn, draft_id);
        if (!deleted) return fail(deleted.error());
        if (*previous) {
          if (auto r = drop_unlisted(conn, (*previous)->first, (*previous)->second); !r) return fail(r.error());
        }
        if (auto r = sp->commit(); !r) return fail(r.error());
        return CommandResponse::success(*deleted > 0);
      },
      busy);
}

}  // namespace vyr::compose
