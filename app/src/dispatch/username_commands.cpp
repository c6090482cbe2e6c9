// Username registry commands: each one daemon exchange under the enclave client's lock.
#include "dispatch/username_commands.h"

#include "enclave_client/methods.h"
#include "vault/vault_client.h"

namespace hollistern::app::dispatch {

// The id is a single byte, so it lies between 0 and 255. The lambda borrows username by reference,
// which is enough because its result is what with_vault_client returns.
Result<std::uint8_t> register_username(const Call& call, Text username) {
  return vault::with_vault_client(call.app,
                                  [&](EnclaveClient& client) { return app::register_username(client, username); });
}

// An empty optional is a success, distinct from an error: a caller that tests only the outer
// result would take an id that was not held for a removed one.
Result<std::optional<std::string>> remove_username(const Call& call, U8 id) {
  return vault::with_vault_client(call.app, [&](EnclaveClient& client) { return app::remove_username(client, id); });
}

Result<UsernameRegistry> get_username_registry(const Call& call) {
  return vault::with_vault_client(call.app, [](EnclaveClient& client) { return app::get_username_registry(client); });
}

// The counts come from this one exchange; a username registered by a later command is not
// reflected in them.
Result<response::DeduplicationComplete> deduplicate_usernames(const Call& call) {
  return vault::with_vault_client(call.app, [](EnclaveClient& client) { return app::deduplicate_usernames(client); });
}

Result<response::RegistryRebuilt> rebuild_username_registry(const Call& call) {
  return vault::with_vault_client(call.app,
                                  [](EnclaveClient& client) { return app::rebuild_username_registry(client); });
}

Result<std::vector<std::string>> get_site_usernames(const Call& call, Text site) {
  return vault::with_vault_client(call.app,
                                  [&](EnclaveClient& client) { return app::get_site_usernames(client, site); });
}

}  // namespace hollistern::app::dispatch
