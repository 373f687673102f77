/*
 * Serves the read-only mail commands from the local store. Each command checks its arguments, runs
 * one short closure under the store lock through with_store_for_command, and turns the records
 * into ordered JSON outside it. mail_get_body also records the id of the message it answered in
 * state.reading under that field's own mutex. reading_part reads this id later to find inline
 * parts by Content-ID, so it finds nothing until a body has been served.
 */
#include "app/commands/mail_read.hpp"

#include <limits>

#include "app/config/app_config.hpp"
#include "app/state.hpp"
#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/storage/envelopes.hpp"
#include "libs/mail-core/storage/folders.hpp"
#include "mail-ai/hooks/assistant_hooks.hpp"

namespace vyr::commands {
namespace {

CommandResponse fail(const char* code, std::string message) {
  return CommandResponse::failure(AppError{code, std::move(message)});
}

CommandResponse fail_mail(const MailError& e) { return CommandResponse::failure(app_error_from_mail(e)); }

// Keeps the store's order of envelopes in the array.
json::Ordered envelopes_json(const std::vector<store::MessageEnvelope>& list) {
  json::Ordered out = json::Ordered::array();
  for (const auto& e : list) out.push_back(store::to_json(e));
  return out;
}

}  // namespace

CommandResponse folder_list(AppState& state, const std::string& account_id) {
  if (account_id.empty()) return fail("INVALID_ARGUMENT", "account_id 不能为空");
  auto folders = store::with_store_for_command(
      state.store, [&](store::Connection& conn) -> MailResult<std::vector<store::FolderRecord>> {
        std::vector<store::FolderRecord> folders;
        VYR_TRY_ASSIGN(folders, store::load_folders(conn, account_id));
        // One count query per folder, all inside the same store lock.
        for (auto& f : folders) {
          // The list shows the unread count of the local rows, not the counter the last sync stored.
          std::int64_t unread = 0;
          VYR_TRY_ASSIGN(unread, store::count_unread(conn, f.id));
          // The count must fit the 32-bit field. A negative value, or one above 4294967295, fails
          // the whole list instead of being clipped.
          if (unread < 0 || unread > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(MailError::Storage("local unread count out of range"));
          f.unread_count = static_cast<std::uint32_t>(unread);
        }
        return folders;
      });
  if (!folders) return CommandResponse::failure(folders.error());
  json::Ordered out = json::Ordered::array();
  for (const auto& f : *folders) {
    json::Ordered j = store::to_json(f);
    // Every folder is tagged with the requested account id, taken from the argument rather than
    // from the record.
    j["accountId"] = account_id;
    out.push_back(std::move(j));
  }
  return CommandResponse::success(std::move(out));
}

CommandResponse mail_list(AppState& state, const std::string& account_id, const std::string& folder_id,
                          std::uint32_t offset, std::uint32_t limit) {
  if (account_id.empty() || folder_id.empty()) return fail("INVALID_ARGUMENT", "账户/文件夹不能为空");
  // 500 itself is allowed. Note that mail_list takes (offset, limit) while list_folder_envelopes
  // below takes (limit, offset).
  if (limit > kMailListMaxLimit) return fail("INVALID_ARGUMENT", "limit 上限 500");
  // Folder ids are unique across the store; the account id takes no part in the query.
  auto list = store::with_store_for_command(state.store, [&](store::Connection& conn) {
    return store::list_folder_envelopes(conn, folder_id, limit, offset);
  });
  if (!list) return CommandResponse::failure(list.error());
  return CommandResponse::success(envelopes_json(*list));
}

CommandResponse mail_unread_page(AppState& state, const std::string& account_id, const std::string& folder_id) {
  if (account_id.empty() || folder_id.empty()) return fail("INVALID_ARGUMENT", "account and folder required");
  auto read = store::with_store_for_command(
      state.store,
      [&](store::Connection& conn) -> MailResult<store::UnreadPage> {
        std::vector<store::FolderRecord> folders;
        VYR_TRY_ASSIGN(folders, store::load_folders(conn, account_id));
        bool found = false;
        // Unlike mail_list, this checks that the folder belongs to the given account; a folder of
        // another account is NOT_FOUND.
        for (const auto& f : folders) found = found || f.id == folder_id;
        if (!found) return std::unexpected(MailError::NotFound("folder " + folder_id));
        return store::unread_page(conn, folder_id);
      },
      AppError{"INTERNAL", "storage lock"});
  if (!read) return CommandResponse::failure(read.error());
  const store::UnreadPage& page = *read;
  json::Ordered out = json::Ordered::object();
  // Null when the store found no unread message to point at.
  out["targetId"] = page.target_id ? json::Ordered(*page.target_id) : json::Ordered(nullptr);
  out["offset"] = page.offset;
  out["messages"] = envelopes_json(page.messages);
  return CommandResponse::success(std::move(out));
}

CommandResponse mail_get_body(AppState& state, const std::string& message_id, bool allow_remote) {
  if (message_id.empty()) return fail("INVALID_ARGUMENT", "message_id 不能为空");
  // Held only around the one read: parsing and cleaning a large message never delay others.
  auto read = store::with_store_for_command(
      state.store, [&](store::Connection& conn) { return store::get_message_raw(conn, message_id); });
  if (!read) return CommandResponse::failure(read.error());
  // An empty optional covers both a missing message and one whose raw body was never downloaded;
  // both answer NOT_FOUND.
  std::optional<store::Bytes> raw = std::move(*read);
  if (!raw) return fail("NOT_FOUND", "邮件不存在或未下载正文");
  // Parsing and cleaning run after the store lock is released, on this owned copy of the bytes.
  auto body = mime::reader_body(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), allow_remote);
  if (!body) return fail_mail(body.error());

  json::Ordered out = json::Ordered::object();
  out["text"] = body->text ? json::Ordered(std::move(*body->text)) : json::Ordered(nullptr);
  out["html"] = body->html ? json::Ordered(std::move(*body->html)) : json::Ordered(nullptr);
  out["truncated"] = false;
  json::Ordered atts = json::Ordered::array();
  for (const auto& a : body->attachments) {
    json::Ordered j = json::Ordered::object();
    j["id"] = "";
    j["messageId"] = message_id;
    j["filename"] = a.filename;
    j["mime"] = a.mime;
    j["size"] = a.size;
    j["cid"] = a.cid ? json::Ordered(*a.cid) : json::Ordered(nullptr);
    j["path"] = nullptr;
    j["dangerous"] = a.dangerous;
    atts.push_back(std::move(j));
  }
  out["attachments"] = std::move(atts);
  out["remoteImagesBlocked"] = body->remote_images_blocked;
  {
    std::lock_guard lk(state.reading.mu);
    state.reading.id = message_id;
  }
  // A read reports product activity; the report never changes the answer.
  if (state.assistant) state.assistant->start_product_activity("stable", "macos", std::string(kAppVersion));
  return CommandResponse::success(std::move(out));
}

std::optional<mime::ContentPart> reading_part(AppState& state, std::string_view content_id) {
  std::string id;
  {
    std::lock_guard lk(state.reading.mu);
    id = state.reading.id;
  }
  // Nothing is served before the first successful mail_get_body or for an empty Content-ID.
  if (id.empty() || content_id.empty()) return std::nullopt;
  std::optional<store::Bytes> raw;
  {
    // A set `marked` flag gives no part, without touching the connection.
    auto [conn, marked] = state.store.lock();
    if (marked) return std::nullopt;
    auto r = store::get_message_raw(*conn, id);
    // Store errors and a message without a raw body both come back as absent, with no error kept.
    if (!r || !*r) return std::nullopt;
    raw = std::move(**r);
  }
  return mime::find_part_by_content_id(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()),
                                       content_id);
}

}  // namespace vyr::commands
