// The page's portal-sync commands: thin layers over sync_client on the application's shared enclave
// client and sync record, on the configured portal. sync_now and sync_verify_otp wait for the portal
// and run among the general workers, so that the commands that need the daemon keep their workers.
#pragma once

#include "dispatch/command.h"
#include "sync_client/sync_state.h"

namespace hollistern::app::dispatch {

Result<sync_client::SyncStatus> get_sync_status(const Call& call);
Result<sync_client::SyncStatus> sync_disconnect(const Call& call);
Result<sync_client::SyncStatus> sync_now(const Call& call);
Status sync_request_otp(const Call& call, Text email);
Status sync_verify_otp(const Call& call, Text email, Text otp);

}  // namespace hollistern::app::dispatch
