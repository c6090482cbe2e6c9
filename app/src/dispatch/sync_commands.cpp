// The portal-sync commands.
#include "dispatch/sync_commands.h"

#include "sync_client/email_login.h"
#include "sync_client/status.h"
#include "sync_client/sync_cycle.h"

namespace hollistern::app::dispatch {

// Forwards the page's portal-sync commands to the sync client, handing over the shared enclave
// client and sync state without locking either here. Commands that contact the portal look up its
// configured address on each call.
Result<sync_client::SyncStatus> get_sync_status(const Call& call) {
  return sync_client::get_sync_status(*call.app.enclave, *call.app.sync);
}

Result<sync_client::SyncStatus> sync_disconnect(const Call& call) {
  return sync_client::sync_disconnect(*call.app.enclave, *call.app.sync);
}

Result<sync_client::SyncStatus> sync_now(const Call& call) {
  return sync_client::sync_now(*call.app.enclave, *call.app.sync, sync_client::configured_portal());
}

// Needs only the portal and the email; the enclave client and sync state come in with the
// verification.
Status sync_request_otp(const Call&, Text email) {
  return sync_client::sync_request_otp(sync_client::configured_portal(), email);
}

Status sync_verify_otp(const Call& call, Text email, Text otp) {
  return sync_client::sync_verify_otp(*call.app.enclave, *call.app.sync, sync_client::configured_portal(), email, otp);
}

}  // namespace hollistern::app::dispatch
