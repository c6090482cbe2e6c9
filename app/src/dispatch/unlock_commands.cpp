// Unlock and PIN commands. The enclave client's lock is held only around the one daemon exchange.
#include "dispatch/unlock_commands.h"

#include "enclave_client/methods.h"
#include "pin.h"
#include "vault/pin_unlock.h"

namespace hollistern::app::dispatch {
namespace {

bool daemon_holds_set_up(const AppContext& app) {
  auto configured = vault::with_enclave_client(app, [](EnclaveClient& client) { return is_configured(client); });
  return !configured || *configured;
}

}  // namespace

Result<json::Value> unlock_session(const Call& call, SecretText pepper) {
  const AppContext& app = call.app;
  auto tier = vault::with_enclave_client(
      app, [&](EnclaveClient& client) { return app::unlock_session(client, pepper.view()); });
  if (!tier) return std::unexpected(std::move(tier.error()));
  // The daemon refuses a pepper that does not match its seed check, so this is the user's passphrase:
  // it lifts a PIN cooldown or block and opens the application as a right PIN would.
  if (auto cleared = app.pin_gate->clear_failures(); !cleared) return std::unexpected(std::move(cleared.error()));
  app.session->unlock();
  return json::Value::object({{"tier", json::Value::string(std::string(storage_tier_display(*tier)))}});
}

Result<bool> validate_pin(const Call& call, SecretText pin) { return vault::unlock_with_pin(call.app, pin); }

Status may_replace_set_up(const AppContext& app) {
  if (app.session->is_unlocked()) return {};
  auto pin_set_up = pin::is_pin_setup();
  if (!pin_set_up) return std::unexpected(pin_set_up.error().to_error());
  if (!*pin_set_up) return {};
  if (!daemon_holds_set_up(app)) return {};
  return fail(std::string(kSessionLockedRefusal));
}

Status setup_pin(const Call& call, U32 page1, U32 page2) {
  if (auto allowed = may_replace_set_up(call.app); !allowed) return allowed;
  if (auto set_up = pin::setup_pin(page1, page2); !set_up) return std::unexpected(set_up.error().to_error());
  return {};
}

Result<bool> is_pin_setup(const Call&) {
  auto set_up = pin::is_pin_setup();
  if (!set_up) return std::unexpected(set_up.error().to_error());
  return *set_up;
}

}  // namespace hollistern::app::dispatch
