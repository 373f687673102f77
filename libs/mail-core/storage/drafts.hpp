// Local drafts and the files attached while composing.
#pragma once

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

struct OutgoingAttachment {
  std::string id;
  std::string filename;
  std::string mime;
  std::uint64_t size = 0;
  bool operator==(const OutgoingAttachment&) const = default;
};

struct LocalDraft {
  std::string id;
  std::string account_id;
  std::string to;
  std::string cc;
  std::string bcc;
  std::string subject;
  std::string body;
  bool html = false;
  std::string in_reply_to;
  std::string updated_at;  // "%Y-%m-%dT%H:%M:%SZ", written by SQLite
  std::vector<OutgoingAttachment> attachments;
  std::optional<std::string> origin_message_id;
  bool operator==(const LocalDraft&) const = default;
};

// Compact [{"id","filename","mime","size"},...].
std::string outgoing_attachments_json(const std::vector<OutgoingAttachment>& list);
// Accepts any key order and white space; unknown keys skipped; a missing or repeated key, a wrong
// type (size: non-negative integer) or trailing content fails (Storage through json_error).
MailResult<std::vector<OutgoingAttachment>> parse_outgoing_attachments(std::string_view text);

MailResult<LocalDraft> next_local_draft_row(const Row& row);
// The account's drafts, newest change first; all-or-nothing.
MailResult<std::vector<LocalDraft>> list_local_drafts(Connection& conn, std::string_view account_id);
// (account id, attachments_json) of a draft.
MailResult<std::optional<std::pair<std::string, std::string>>> local_draft_attachments(Connection& conn,
                                                                                      std::string_view draft_id);
MailResult<std::optional<std::string>> local_draft_updated_at(Connection& conn, std::string_view draft_id);
// Insert or replace (origin_message_id set once); updated_at = now. `attachments_json` as written
// by outgoing_attachments_json.
MailResult<std::int64_t> upsert_local_draft(Connection& conn, const LocalDraft& draft, std::string_view attachments_json);
MailResult<std::int64_t> delete_local_draft(Connection& conn, std::string_view draft_id);
MailResult<std::int64_t> insert_outgoing_attachment(Connection& conn, std::string_view id, std::string_view account_id,
                                                    std::string_view filename, std::string_view mime,
                                                    std::span<const std::uint8_t> content);
// The account's attachment without its content: file name, MIME type, content length, and the
// rowid by which its content is read in pieces (store::Blob on "outgoing_attachments"."content").
struct OutgoingAttachmentInfo {
  std::int64_t rowid = 0;
  std::string filename;
  std::string mime;
  std::uint64_t size = 0;
};
MailResult<std::optional<OutgoingAttachmentInfo>> outgoing_attachment_info(Connection& conn, std::string_view id,
                                                                           std::string_view account_id);
MailResult<std::optional<std::tuple<std::string, std::string, Bytes>>> load_outgoing_attachment(
    Connection& conn, std::string_view id, std::string_view account_id);
// Deletes the account's attachment unless any draft (of any account) still lists its id.
MailResult<std::int64_t> delete_unreferenced_attachment(Connection& conn, std::string_view id,
                                                        std::string_view account_id);

}  // namespace vyr::store
