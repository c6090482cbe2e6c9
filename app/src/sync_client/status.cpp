// The sync status and the disconnect.
#include "sync_client/status.h"

#include <fmt/format.h>

#include "enclave_client/methods.h"

namespace hollistern::app::sync_client {

Result<SyncStatus> get_sync_status(SharedEnclaveClient& enclave, const SyncManagerState& state) {
  bool logged_in = false;
  {
    auto guard = enclave.lock();
    if (!guard) return fail(fmt::format("Lock error: {}", guard.error().message()));
    // A daemon that does not answer cannot hold a login for the page: logged out, not an error.
    const auto tokens = get_sync_auth_tokens(guard->client());
    logged_in = tokens && tokens->credential_id.has_value();
  }
  return SyncStatus{logged_in, state.last_synced_text(), state.pending(), state.last_error()};
}

Result<SyncStatus> sync_disconnect(SharedEnclaveClient& enclave, SyncManagerState& state) {
  auto guard = enclave.lock();
  if (!guard) return fail(fmt::format("Lock error: {}", guard.error().message()));
  if (auto cleared = clear_sync_auth_tokens(guard->client()); !cleared) return fail(cleared.error().message());
  state.disconnect();
  return SyncStatus{};
}

}  // namespace hollistern::app::sync_client
