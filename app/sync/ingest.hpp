// Storing one downloaded message: the message row (inserted or refreshed), its recipient text,
// attachment rows and full-text row. The caller holds the store mutex; the sync pass wraps the
// messages of one download batch in one transaction.
//
// Ingest is split in two so that the expensive part runs without the store: `prepare_message`
// parses the bytes and builds the full-text texts (no database), `store_prepared_message` writes
// the rows.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mail-core/mime/parsed_message.hpp"
#include "libs/mail-core/storage/db.hpp"
#include "libs/mail-imap/operations.hpp"

namespace vyr::sync {

struct IngestOutcome {
  std::string message_id;
  bool inserted = false;
};

// One fetched message with everything derived from its bytes.
struct PreparedMessage {
  imap::FetchedMessage fetched;
  bool parsed = false;  // false: stored with its raw bytes only, not indexed
  mime::ParsedMessage message;
  std::string to;  // the To text, trimmed
  // Full-text columns, cut and segmented by store::fts_indexed_text (the recipients column is read
  // from the row when stored).
  std::string fts_subject, fts_from, fts_body, fts_preview;
};

std::string make_message_id(std::string_view account_id, std::string_view folder_id, std::uint32_t uid);

PreparedMessage prepare_message(imap::FetchedMessage message);

// Stores the messages of one group, in order, inside the caller's transaction: one outcome per
// message. A uid that comes twice is inserted the first time and refreshed the second.
MailResult<std::vector<IngestOutcome>> store_prepared_group(store::Connection& conn, std::string_view account_id,
                                                            std::string_view folder_id,
                                                            std::span<const PreparedMessage> group);
// A group of one.
MailResult<IngestOutcome> store_prepared_message(store::Connection& conn, std::string_view account_id,
                                                 std::string_view folder_id, const PreparedMessage& prepared);

// A folder's unread and live counters while a download stores its messages group by group. The
// first write counts the folder's rows (as does any write after a group that refreshed a message
// already stored, or when asked); later writes move the counters by the rows the group inserted,
// so that a group costs the same in a folder of any size. The other writers of a folder's rows
// move the counters by their own changes, so the result is the count of the rows either way.
class FolderCounter {
 public:
  // One message stored by store_prepared_message, with the flags it was stored with.
  void stored(const MessageFlags& flags, bool inserted);
  // Writes the counters (inside the group's transaction); `recount` counts the rows.
  MailResult<void> write(store::Connection& conn, std::string_view folder_id, bool recount = false);

 private:
  std::int64_t unread_ = 0, live_ = 0;
  bool refreshed_ = false;  // a stored message was updated: its old flags are not known here
  bool counted_ = false;    // the counters were counted from the rows once
};

// prepare_message and store_prepared_message in one call.
MailResult<IngestOutcome> ingest_fetched_message(store::Connection& conn, std::string_view account_id,
                                                 std::string_view folder_id, const imap::FetchedMessage& message);

}  // namespace vyr::sync
