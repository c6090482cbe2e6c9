// The page commands over the application's lock state and auto-lock, and the start flag the page
// asks before it listens for "enclave-ready". None fails and none touches the daemon.
#pragma once

#include "dispatch/command.h"

namespace hollistern::app::dispatch {

// "Locked" or "Unlocked".
Result<session::SessionState> get_session_state(const Call& call);
// Whole seconds until the auto-lock; none while locked.
Result<std::optional<std::uint64_t>> get_time_until_lock(const Call& call);
Result<bool> is_session_unlocked(const Call& call);
// Locks; no event and no window change (the page shows its PIN screen itself).
Status lock_session(const Call& call);
// The user did something in the window, whatever the state.
Status update_user_activity(const Call& call);

// False until the enclave start thread has ended, on whichever path.
Result<bool> is_enclave_startup_done(const Call& call);

}  // namespace hollistern::app::dispatch
