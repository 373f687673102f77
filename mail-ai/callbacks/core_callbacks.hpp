// Answers the core's callbacks while a request of the host waits for its reply:
// "product/transport@send" (one provider request, performed by a transport worker on a thread of
// its own) and "product/tool@dispatch" (one mailbox tool, run by the call's dispatcher). Both are
// checked against the connection's binding and booked in the journal before anything happens;
// whatever the host refuses or cannot tell is answered "pending_unknown", never why.
#pragma once

#include <chrono>

#include "libs/common/json.hpp"
#include "mail-ai/corehost/core_connection.hpp"

namespace vyr::corehost {

// How often the wait for a transport worker looks at the cancel flag.
inline constexpr std::chrono::milliseconds kWorkerWaitSlice{20};

// Writes exactly one reply frame for `frame` (an object with "id" and "method").
void handle_core_callback(CoreConnection& connection, const json::Value& frame, const DomainDispatcher& dispatcher);

// Makes `handle_core_callback` the connection's callback handler.
void install_core_callbacks(CoreConnection& connection);

}  // namespace vyr::corehost
