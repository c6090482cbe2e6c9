// The application's managed state: one context built once at start-up and handed to everything
// that serves the page (the command dispatcher, the tray, the bridge). Each member is shared by
// reference count and carries its own guard; the context itself never changes after it is built.
#pragma once

#include <memory>

#include "enclave_client/shared_client.h"
#include "passkey_manager/passkey_manager.h"
#include "pin_gate.h"
#include "push_client/push_client.h"
#include "session/session_manager.h"
#include "startup/app_events.h"
#include "startup/main_window.h"
#include "startup/state.h"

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
  std::shared_ptr<PushApprovalActive> push_approval;
  // The push approval requests, decisions and kept codes, shared with the browser bridge.
  std::shared_ptr<push_client::SharedPushClient> push;
  // Events to the page, and the window "main".
  std::shared_ptr<AppEvents> events;
  std::shared_ptr<MainWindow> window;
};

}  // namespace hollistern::app
