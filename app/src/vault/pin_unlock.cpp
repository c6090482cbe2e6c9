// The PIN unlock of both sessions: the one PIN check, then the daemon under the client's lock.
#include "vault/pin_unlock.h"

#include <utility>

#include "enclave_client/methods.h"
#include "vault/vault_client.h"

namespace hollistern::app::vault {

Result<bool> unlock_with_pin(const AppContext& app, const SecretBuffer& pin) {
  auto right = app.pin_gate->check(pin.view());
  if (!right) return std::unexpected(std::move(right.error()));
  if (!*right) return false;
  app.session->unlock();
  auto daemon =
      with_enclave_client(app, [&](EnclaveClient& client) { return unlock_session_with_pin(client, pin.view()); });
  if (!daemon) {
    // Half unlocked is no state the page can show: the daemon's text tells the user what to do.
    app.session->lock();
    return std::unexpected(std::move(daemon.error()));
  }
  return true;
}

}  // namespace hollistern::app::vault
