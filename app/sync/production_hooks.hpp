// The SyncHooks every sync pass of the application runs with (background loops and the
// sync_account command alike).
#pragma once

#include "app/state.hpp"
#include "app/sync/sync_pass.hpp"

namespace vyr::sync {

// access_token: the OAuth token cache; update_notify_cursor: the stored notification cursors.
// read_credential stays unset (the pass reads the state's secret store).
SyncHooks production_sync_hooks(AppState& state);

}  // namespace vyr::sync
