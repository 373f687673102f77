// The live messages of a folder by sender, for the bulk clean-up: each message's id, sender,
// subject and size, so that protection can be decided per message.
#pragma once

#include <string>
#include <vector>

#include "libs/mail-core/storage/db.hpp"

namespace vyr::store {

struct SenderMessage {
  std::string id;
  std::string from_addr;
  std::string subject;
  std::int64_t size = 0;
  bool operator==(const SenderMessage&) const = default;
};

// Every non-deleted message of the folder with a sender address.
MailResult<std::vector<SenderMessage>> folder_sender_messages(Connection& conn, std::string_view folder_id);
// The non-deleted messages of one sender (matched byte for byte) in the folder.
MailResult<std::vector<SenderMessage>> sender_messages(Connection& conn, std::string_view folder_id,
                                                       std::string_view from_addr);

}  // namespace vyr::store
