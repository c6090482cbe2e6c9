// How the application's two front ends, the page's commands and the browser bridge, reach the
// daemon: under the enclave client's lock, and, for a vault operation, following the daemon when it
// answers that its own session is locked or has expired. The application session is then locked too
// and the page told, so that the next PIN unlock reopens both sides instead of leaving the
// application open in front of a closed daemon.
#pragma once

#include <type_traits>
#include <utility>

#include "core/app_context.h"
#include "enclave_client/methods.h"
#include "session/session_manager.h"

namespace hollistern::app::vault {

inline constexpr std::string_view kDaemonSessionLockedReason = "Enclave session locked";

// Takes the enclave client's lock, waiting for as long as another holder keeps it, and runs
// `operation` on the client while holding it. A poisoned lock fails with its text and the daemon is
// not contacted. The lock is released before the result is returned.
template <class Operation>
auto with_enclave_client(const AppContext& app, Operation&& operation)
    -> std::invoke_result_t<Operation, EnclaveClient&> {
  auto client = app.enclave->lock();
  if (!client) return std::unexpected(std::move(client.error()));
  return std::forward<Operation>(operation)(client->client());
}

// The application's side of a daemon failure: one of kind SessionLocked locks the application session
// and sends "session-locked"; any other failure changes nothing.
inline void follow_daemon_session_lock(const AppContext& app, const Error& error) {
  if (!error.is(ErrorKind::SessionLocked)) return;
  app.session->lock();
  session::report_session_locked(*app.events, kDaemonSessionLockedReason);
}

// with_enclave_client for a vault operation: `operation` runs on the client under its lock; an answer
// of kind SessionLocked then locks the application session and sends "session-locked" before it is
// passed on. Every other answer is passed on untouched.
template <class Operation>
auto with_vault_client(const AppContext& app, Operation&& operation)
    -> std::invoke_result_t<Operation, EnclaveClient&> {
  auto result = with_enclave_client(app, std::forward<Operation>(operation));
  if (!result) follow_daemon_session_lock(app, result.error());
  return result;
}

}  // namespace hollistern::app::vault
