// Reading JSON stored in store columns: strict (duplicate members refused, depth capped), never
// throwing; failures are MailError::Storage through json_error.
#pragma once

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

MailResult<json::Value> parse_stored_json(std::string_view text);

}  // namespace vyr::store
