// The application's managed state: one context built once at start-up by make_app_context and
// handed to everything that serves the page (the command dispatcher, the tray, the bridge). Each
// member is shared by reference count and carries its own guard; the context itself never changes
// after it is built. It gathers the application's lower modules (the enclave client, the session,
// the PIN check, the passkey and push requests) and the core's own interfaces; nothing above it.
#pragma once

#include <memory>

#include "core/app_events.h"
#include "core/main_window.h"
#include "core/rate_budget.h"
#include "core/state.h"
#include "enclave_client/client.h"
#include "enclave_client/shared_client.h"
#include "passkey_manager/passkey_manager.h"
#include "pin_gate.h"
#include "push_client/push_client.h"
#include "session/session_manager.h"
#include "sync_client/sync_state.h"

namespace hollistern::app {

struct AppContext {
  std::shared_ptr<session::SessionManager> session;
  std::shared_ptr<SharedEnclaveClient> enclave;
  // The one PIN check of the process, over `session`.
  std::shared_ptr<pin::PinGate> pin_gate;
  std::shared_ptr<QuarantineState> quarantine;
  // The passkey requests waiting for the user, shared with the browser bridge.
  std::shared_ptr<passkey_manager::SharedPasskeyManager> passkeys;
  std::shared_ptr<EnclaveStartupDone> startup_done;
  // Made with the context, so no builder of it can leave the launch flags' memory out.
  std::shared_ptr<IdentityCheckDue> identity_check = std::make_shared<IdentityCheckDue>();
  std::shared_ptr<ResetAllowance> reset_allowance = std::make_shared<ResetAllowance>();
  std::shared_ptr<PushApprovalActive> push_approval;
  // The push approval requests, decisions and kept codes, shared with the browser bridge.
  std::shared_ptr<push_client::SharedPushClient> push;
  // The portal sync's record, shared by the sync commands and the start-up sync task.
  std::shared_ptr<sync_client::SyncManagerState> sync = std::make_shared<sync_client::SyncManagerState>();
  // What the browser bridge may still ask of the daemon's password and TOTP commands.
  std::shared_ptr<RateBudget> bridge_daemon_budget =
      std::make_shared<RateBudget>(kBridgeDaemonBudget, kBridgeDaemonWindow);
  // Events to the page, and the window "main".
  std::shared_ptr<AppEvents> events;
  std::shared_ptr<MainWindow> window;
};

// What the builder of the context chooses: the program passes the real session, daemon client,
// page bridge and window; tests and benchmarks pass theirs.
struct AppContextParts {
  // Its clock also times the passkey and push requests; the push service is the configured one.
  std::shared_ptr<session::SessionManager> session;
  EnclaveClient enclave;
  std::shared_ptr<AppEvents> events;
  std::shared_ptr<MainWindow> window;
};

// The one way a context is made: `parts` in place, the PIN check over the session, and every flag and
// request list fresh (no quarantine, start not done, no identity check due, no push approval open, no
// passkey or push request). Never fails.
std::shared_ptr<AppContext> make_app_context(AppContextParts parts);

// Whether the window "main" exists now; window operations and some events are skipped without it.
inline bool main_window_exists(const AppContext& app) { return app.events->has_window(kMainWindow); }

}  // namespace hollistern::app
