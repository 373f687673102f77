// The command bodies of the reply-recipient and sent-archive commands, installed into the
// dispatcher by the setup code: register_compose_bodies(dispatcher).
#pragma once

#include "app/dispatch/dispatcher.hpp"

namespace vyr {

// compose_reply {messageId, replyAll} and sent_archive_status {accountId}, both synchronous on the
// state's store. Returns false when a name is missing from the command table.
bool register_compose_bodies(Dispatcher& dispatcher);

}  // namespace vyr
