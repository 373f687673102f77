// Message rows written by synchronisation: new rows, server refreshes, recipients, attachments.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

// The kind of a queued flag change in pending_ops (the one spelling of it).
inline constexpr std::string_view kSetFlagsKind = "set_flags_v1";

// The 17 values of a new `messages` row (to_addr is written separately).
struct NewMessage {
  std::string id;
  std::string account_id;
  std::string folder_id;
  std::uint32_t uid = 0;
  std::optional<std::string> message_id;
  std::string subject;
  std::string from_name;
  std::string from_addr;
  std::optional<std::string> date;
  bool seen = false;
  bool flagged = false;
  bool deleted = false;
  bool draft = false;
  std::int64_t size = 0;
  bool has_attachments = false;
  std::string preview;
  Bytes raw;
  std::optional<std::string> to_addr;  // the recipients text (NULL when absent)
};

// The server-side fields refreshed for a stored message (row found by account, folder, uid).
struct ServerMessageUpdate {
  std::string id;  // not used to find the row
  std::optional<std::string> message_id;
  std::string subject;
  std::string from_name;
  std::string from_addr;
  std::optional<std::string> date;
  bool seen = false;
  std::int64_t size = 0;
  std::string preview;
  std::string account_id;
  std::string folder_id;
  std::uint32_t uid = 0;
};

struct NewAttachment {
  std::string id;
  std::string message_id;  // the messages row id
  std::string filename;
  std::string mime;
  std::int64_t size = 0;
  std::optional<std::string> cid;
  std::optional<std::string> path;
  bool dangerous = false;
};

MailResult<std::vector<std::uint32_t>> list_folder_uids(Connection& conn, std::string_view folder_id);
MailResult<bool> message_exists(Connection& conn, std::string_view account_id, std::string_view folder_id,
                                std::uint32_t uid);
// Which of `uids` the folder holds (one query for a group of downloaded messages), ascending.
MailResult<std::vector<std::uint32_t>> stored_uids_among(Connection& conn, std::string_view account_id,
                                                         std::string_view folder_id,
                                                         std::span<const std::uint32_t> uids);
MailResult<void> insert_message(Connection& conn, const NewMessage& m);
// The same row with its raw bytes read from `raw` in place of m.raw, so that a downloaded message
// is stored from the buffer it arrived in.
MailResult<void> insert_message(Connection& conn, const NewMessage& m, std::span<const std::uint8_t> raw);
// Replaces header fields, size and preview; `seen` only while no "set_flags_v1" op is queued.
MailResult<void> update_message_from_server(Connection& conn, const ServerMessageUpdate& u);
// The account a stored message belongs to; none for an unknown id.
MailResult<std::optional<std::string>> message_account_id(Connection& conn, std::string_view id);
MailResult<std::string> message_to_addr(Connection& conn, std::string_view id);  // NULL reads as ""
MailResult<void> set_message_to_addr(Connection& conn, std::string_view id, std::string_view to_addr);
MailResult<void> delete_attachments(Connection& conn, std::string_view message_id);
MailResult<void> insert_attachment(Connection& conn, const NewAttachment& a);

}  // namespace vyr::store
