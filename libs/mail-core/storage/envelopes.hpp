// Message envelopes (the summary columns of `messages`, without the raw message) and message reads.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

struct MessageFlags {
  bool seen = false;
  bool flagged = false;
  bool deleted = false;
  bool draft = false;
  bool operator==(const MessageFlags&) const = default;
};

struct MessageEnvelope {
  std::string id;
  std::string account_id;
  std::string folder_id;
  std::uint32_t uid = 0;
  std::optional<std::string> message_id;
  std::string subject;
  std::string from_name;
  std::string from_addr;
  std::optional<std::string> to;
  std::optional<std::string> date;  // stored text, unparsed
  MessageFlags flags;
  std::uint64_t size = 0;           // a negative stored size reads as 0
  bool has_attachments = false;
  std::string preview;
  bool oversized = false;           // always false when read from the store
  bool operator==(const MessageEnvelope&) const = default;
};

struct UnreadPage {
  std::vector<MessageEnvelope> messages;
  std::optional<std::string> target_id;  // newest unread message
  std::uint32_t offset = 0;
};

// The fixed head of every envelope query (17 columns, read by position).
inline constexpr std::string_view ENVELOPE_COLUMNS =
    "SELECT id, account_id, folder_id, uid, message_id, subject, from_name, from_addr, to_addr, date, seen, flagged, "
    "deleted, draft, size, has_attachments, preview FROM messages";

// A page of a folder's live envelopes, newest uid first: ?1 folder id, ?2 page size, ?3 offset,
// ?4 a uid the walk starts from (the uid at some position p of the listing; 4294967295 for the
// top), ?3 then counted from p. LIMIT/OFFSET over the envelope index would step over every skipped
// (wide) envelope entry; here the uid at the offset is found by stepping over the narrow
// (folder_id, deleted, uid) index, and the page is read by a seek into the envelope index from
// that uid. A uid occurs once per folder, so the rows are those of
// `ORDER BY uid DESC LIMIT ?2 OFFSET p + ?3`.
inline constexpr std::string_view FOLDER_PAGE_WHERE =
    " INDEXED BY idx_messages_envelope_by_folder WHERE folder_id=?1 AND deleted=0 AND uid <= ("
    "SELECT uid FROM messages INDEXED BY idx_messages_folder_live_uid WHERE folder_id=?1 AND deleted=0 "
    "AND uid <= ?4 ORDER BY uid DESC LIMIT 1 OFFSET ?3) ORDER BY uid DESC LIMIT ?2";

json::Ordered to_json(const MessageFlags& f);
json::Ordered to_json(const MessageEnvelope& e);  // keys "id" ... "oversized"
json::Ordered to_json(const UnreadPage& p);       // {"messages","targetId","offset"}

MailResult<MessageEnvelope> envelope_from_row(const Row& row);
// All-or-nothing collection of an executed envelope statement.
MailResult<std::vector<MessageEnvelope>> collect_envelopes(Statement& st);

// Non-deleted messages of the folder, newest uid first; the same rows as LIMIT/OFFSET. Deep pages start from
// positions of the listing remembered on the connection (every 256th uid), kept while nothing has
// changed the store, so a page anywhere in a large folder costs a seek and a short walk.
MailResult<std::vector<MessageEnvelope>> list_folder_envelopes(Connection& conn, std::string_view folder_id,
                                                               std::int64_t limit, std::int64_t offset);
// The 100-message page (newest uid first) holding the newest unread message; one transaction.
// Deleted messages are neither counted nor listed.
MailResult<UnreadPage> unread_page(Connection& conn, std::string_view folder_id);
// Envelopes of the given ids in order (skipping rows that fail to convert; missing ids give nothing).
MailResult<std::vector<MessageEnvelope>> get_envelopes(Connection& conn, const std::vector<std::string>& ids);
MailResult<std::optional<Bytes>> get_message_raw(Connection& conn, std::string_view id);
MailResult<std::optional<std::pair<std::string, Bytes>>> get_message_account_raw(Connection& conn, std::string_view id);
// to_addr texts of up to 5000 non-deleted messages in the account's "sent" folders.
MailResult<std::vector<std::string>> sent_recipient_addresses(Connection& conn, std::string_view account_id);
MailResult<std::vector<std::string>> message_ids_from_sender(Connection& conn, std::string_view folder_id,
                                                             std::string_view from_addr);

// A message that may belong to a conversation with a contact: its id, sender and recipients text
// ("" for NULL).
struct ThreadCandidate {
  std::string id, from_addr, to_addr;
  bool operator==(const ThreadCandidate&) const = default;
};
// The account's live messages whose subject, trimmed and lower-cased, equals `subject_key`, and whose
// sender (lower-cased) equals `contact` or whose lower-cased recipients text contains it; newest date
// first. Both keys are expected trimmed and lower-cased. The recipients test only narrows the rows
// (LIKE wildcards in `contact` are escaped): callers compare whole addresses.
MailResult<std::vector<ThreadCandidate>> thread_candidates(Connection& conn, std::string_view account_id,
                                                           std::string_view subject_key, std::string_view contact);
// Whether the message's sender is its account's own address (both trimmed, case folded); false for
// an unknown message.
MailResult<bool> sent_by_account_owner(Connection& conn, std::string_view message_id);
// Which of `ids` name messages not marked deleted, in no particular order (a row that cannot be read
// is left out; a failing step ends the list).
MailResult<std::vector<std::string>> live_message_ids(Connection& conn, const std::vector<std::string>& ids);
// (message id, name of its folder; "" when the folder row is gone) for each of `ids` that names a
// message. A row that cannot be read ends the list: the pairs read before it are kept.
std::vector<std::pair<std::string, std::string>> message_folder_names(Connection& conn,
                                                                      const std::vector<std::string>& ids);

}  // namespace vyr::store
