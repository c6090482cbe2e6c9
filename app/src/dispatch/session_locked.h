// What a vault command does when the daemon answers that its own session is locked or has expired: the
// application session is locked too and the page is told, so that the next PIN unlock reopens both sides
// instead of leaving the application open in front of a closed daemon.
#pragma once

#include <utility>

#include "dispatch/command.h"
#include "enclave_client/methods.h"
#include "session/session_manager.h"

namespace hollistern::app::dispatch {

inline constexpr std::string_view kDaemonSessionLockedReason = "Enclave session locked";

// The application's side of a daemon failure: one of kind SessionLocked locks the application session
// and sends "session-locked"; any other failure changes nothing.
inline void follow_daemon_session_lock(const AppContext& app, const Error& error) {
  if (!error.is(ErrorKind::SessionLocked)) return;
  app.session->lock();
  session::report_session_locked(*app.events, kDaemonSessionLockedReason);
}

// The frame's lock step (with_enclave_client) for a vault command: `operation` runs on the client under
// its lock; an answer of kind SessionLocked then locks the application session and sends "session-locked"
// before it is passed on. Every other answer is passed on untouched.
template <class Operation>
auto with_vault_client(const AppContext& app, Operation&& operation)
    -> std::invoke_result_t<Operation, EnclaveClient&> {
  auto result = with_enclave_client(app, std::forward<Operation>(operation));
  if (!result) follow_daemon_session_lock(app, result.error());
  return result;
}

}  // namespace hollistern::app::dispatch
