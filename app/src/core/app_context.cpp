// The application context's one factory.
#include "core/app_context.h"

#include <utility>

#include "push_client/service.h"

namespace hollistern::app {

// Moves the caller's parts into a new context and builds the other shared members around them,
// leaving those with default initialisers as AppContext made them. The session must not be null,
// because its clock is read first.
std::shared_ptr<AppContext> make_app_context(AppContextParts parts) {
  auto app = std::make_shared<AppContext>();
  // Read before the move below, which leaves parts.session null.
  const Clock& clock = parts.session->clock();
  app->session = std::move(parts.session);
  app->enclave = std::make_shared<SharedEnclaveClient>(std::move(parts.enclave));
  app->pin_gate = std::make_shared<pin::PinGate>(app->session);
  app->quarantine = std::make_shared<QuarantineState>();
  app->passkeys = std::make_shared<passkey_manager::SharedPasskeyManager>(clock);
  app->startup_done = std::make_shared<EnclaveStartupDone>();
  app->push_approval = std::make_shared<PushApprovalActive>();
  app->push = std::make_shared<push_client::SharedPushClient>(clock, push_client::configured_push_service());
  app->events = std::move(parts.events);
  app->window = std::move(parts.window);
  return app;
}

}  // namespace hollistern::app
