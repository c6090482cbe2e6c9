// `handle_request`: one Request in, one Response out. Nineteen actions are answered inside the host
// (key store, sync tracker, session store, the local push trigger); fifteen go to the desktop
// application. Every failure of an action comes back as a failure envelope; the host serves on.
#pragma once

#include <optional>
#include <string>

#include "messaging/request.h"
#include "messaging/response.h"
#include "messaging/utc_time.h"
#include "session/manager.h"
#include "sync_tracker/sync_tracker.h"

namespace hollistern::host {

// The host's long-lived state, built at start-up and lent to every request.
struct HostState {
  KeyStore& key_store;
  std::string user_name;  // the key-store accounts' user
  // Empty until the first message that needs it (see sync_tracker): start-up never waits for the
  // key store.
  std::optional<SyncTracker> tracker;
  SessionManager sessions;
  const WallClock& clock;
};

// The tracker, read with load_sync_tracker at its first use.
SyncTracker& sync_tracker(HostState& state);

// Consumes `request`; runs on the loop's thread with exclusive use of `state`.
Response handle_request(Request request, HostState& state);

}  // namespace hollistern::host
