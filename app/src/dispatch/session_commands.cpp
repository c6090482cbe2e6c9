// Session commands: each one operation of the session manager.
#include "dispatch/session_commands.h"

namespace hollistern::app::dispatch {

// Passes the page's session commands to the session manager and wraps the plain answers as
// successful results. Locking and activity updates return nothing to check, so they report success
// unconditionally. The startup query reads a separate flag and leaves the session manager alone.
Result<session::SessionState> get_session_state(const Call& call) { return call.app.session->state(); }

Result<std::optional<std::uint64_t>> get_time_until_lock(const Call& call) {
  return call.app.session->get_time_until_lock();
}

Result<bool> is_session_unlocked(const Call& call) { return call.app.session->is_unlocked(); }

Status lock_session(const Call& call) {
  call.app.session->lock();
  return {};
}

Status update_user_activity(const Call& call) {
  call.app.session->update_user_activity();
  return {};
}

Result<bool> is_enclave_startup_done(const Call& call) { return call.app.startup_done->done.load(); }

}  // namespace hollistern::app::dispatch
