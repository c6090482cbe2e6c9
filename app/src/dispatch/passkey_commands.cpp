// Passkey commands: each daemon-backed one is one enclave-client call under the client's lock; the
// active-credential commands are one manager call under the manager's lock.
#include "dispatch/passkey_commands.h"

#include "enclave_client/methods.h"
#include "vault/vault_client.h"

namespace hollistern::app::dispatch {

Result<json::Value> create_passkey(const Call& call, Text site, Text rp_id, ByteString user_id, Text user_name, Text,
                                   ByteString, OptionalU8 version) {
  return vault::with_vault_client(call.app, [&](EnclaveClient& client) {
    return app::create_passkey(client, site, rp_id, user_name, user_id, version);
  });
}

Result<json::Value> sign_passkey_challenge(const Call& call, ByteString credential_id, Text rp_id,
                                           ByteString challenge) {
  return vault::with_vault_client(call.app, [&](EnclaveClient& client) {
    return app::sign_passkey_challenge(client, credential_id, challenge, rp_id);
  });
}

Result<std::vector<json::Value>> list_passkeys(const Call& call) {
  return vault::with_vault_client(call.app, [](EnclaveClient& client) { return app::list_passkeys(client); });
}

Result<std::vector<PasskeyAccount>> get_passkeys_for_rp(const Call& call, Text rp_id) {
  return vault::with_vault_client(call.app,
                                  [&](EnclaveClient& client) { return app::get_passkeys_for_rp(client, rp_id); });
}

Status remove_passkey(const Call& call, ByteString credential_id) {
  auto removed = vault::with_vault_client(
      call.app, [&](EnclaveClient& client) { return app::remove_passkey(client, credential_id); });
  if (!removed) return removed;
  // A choice that names a passkey which no longer exists would be offered to the browser as the default
  // and then fail to sign.
  call.app.passkeys->lock()->clear_active_passkey(credential_id);
  return {};
}

Result<std::optional<Bytes>> get_active_passkey_for_rp(const Call& call, Text rp_id) {
  return call.app.passkeys->lock()->get_active_passkey(rp_id);
}

Status set_active_passkey_for_rp(const Call& call, Text rp_id, ByteString credential_id) {
  call.app.passkeys->lock()->set_active_passkey(std::move(rp_id), std::move(credential_id));
  return {};
}

}  // namespace hollistern::app::dispatch
