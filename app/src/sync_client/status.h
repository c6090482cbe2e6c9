// The two sync commands that run no cycle: the status as the page shows it, and the disconnect that
// makes the daemon forget its portal tokens.
#pragma once

#include "enclave_client/shared_client.h"
#include "hollistern/error.h"
#include "sync_client/sync_state.h"

namespace hollistern::app::sync_client {

// Logged in when the daemon gives a credential id (a daemon that cannot answer reads as logged out);
// the last sync, pending and the last failure from `state`. Fails only with "Lock error: {}".
Result<SyncStatus> get_sync_status(SharedEnclaveClient& enclave, const SyncManagerState& state);

// Has the daemon delete its portal tokens, then forgets the last sync and failure and starts a new
// epoch, both under the enclave client's lock so that no running cycle can store its token after it.
// Fails with "Lock error: {}" or the daemon call's own text, changing nothing. The portal is not told.
Result<SyncStatus> sync_disconnect(SharedEnclaveClient& enclave, SyncManagerState& state);

}  // namespace hollistern::app::sync_client
