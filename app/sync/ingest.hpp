// Storing one downloaded message: the message row (inserted or refreshed), its recipient text,
// attachment rows and full-text row. The caller holds the store mutex; the sync pass wraps the
// messages of one download batch in one transaction.
//
// Ingest is split in two so that the expensive part runs without the store: `prepare_message`
// parses the bytes and builds the full-text texts (no database), `store_prepared_message` writes
// the rows.
#pragma once

#include <optional>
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

MailResult<IngestOutcome> store_prepared_message(store::Connection& conn, std::string_view account_id,
                                                 std::string_view folder_id, const PreparedMessage& prepared);

// prepare_message and store_prepared_message in one call.
MailResult<IngestOutcome> ingest_fetched_message(store::Connection& conn, std::string_view account_id,
                                                 std::string_view folder_id, const imap::FetchedMessage& message);

}  // namespace vyr::sync
