// Dropping a folder's local copy when the server reports a new UIDVALIDITY.
#pragma once

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

// Records the reported UIDVALIDITY; when a known, different value was stored, first drops the
// folder's messages, their full-text rows and queued flag changes and zeroes its counters and
// last seen uid (one transaction). True when messages were dropped. 0 is refused (Protocol).
MailResult<bool> reset_folder_for_uid_validity(Connection& conn, std::string_view folder_id, std::uint32_t uid_validity);

}  // namespace vyr::store
