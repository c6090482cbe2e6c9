// Site password commands: each one daemon exchange under the enclave client's lock.
#include "dispatch/password_commands.h"

#include "enclave_client/methods.h"
#include "vault/vault_client.h"

namespace hollistern::app::dispatch {

// The counter comes from the caller and is not looked up or advanced here; get_password_counter
// reads the current one. The app:: prefix selects the client function over this command of the
// same name.
Result<SecretBuffer> generate_password_v2(const Call& call, Text site, Text username, U32 counter) {
  return vault::with_vault_client(
      call.app, [&](EnclaveClient& client) { return app::generate_password_v2(client, site, username, counter); });
}

Result<std::uint32_t> get_password_counter(const Call& call, Text site, Text username) {
  return vault::with_vault_client(
      call.app, [&](EnclaveClient& client) { return app::get_password_counter(client, site, username); });
}

// Only success or the error is returned, so a page that needs the new counter calls
// get_password_counter.
Status reset_password(const Call& call, Text site, Text username) {
  return vault::with_vault_client(
      call.app, [&](EnclaveClient& client) { return reset_password_counter(client, site, username); });
}

// Returns a counter, not a password: the page passes it to generate_password_v2 to derive the new
// one.
Result<std::uint32_t> rotate_password(const Call& call, Text site, Text username) {
  return vault::with_vault_client(
      call.app, [&](EnclaveClient& client) { return rotate_password_counter(client, site, username); });
}

}  // namespace hollistern::app::dispatch
