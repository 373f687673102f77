// Storing one downloaded message: the message row (inserted or refreshed), its recipient text,
// attachment rows and full-text row. No transaction: each statement commits by itself. The caller
// holds the store mutex.
#pragma once

#include <string>
#include <string_view>

#include "libs/mail-core/storage/db.hpp"
#include "libs/mail-imap/operations.hpp"

namespace vyr::sync {

struct IngestOutcome {
  std::string message_id;
  bool inserted = false;
};

// Characters of each full-text column that are indexed.
inline constexpr std::size_t kFtsColumnChars = 1000;

std::string make_message_id(std::string_view account_id, std::string_view folder_id, std::uint32_t uid);

MailResult<IngestOutcome> ingest_fetched_message(store::Connection& conn, std::string_view account_id,
                                                 std::string_view folder_id, const imap::FetchedMessage& message);

}  // namespace vyr::sync
