// Site metadata and SSO commands: one daemon exchange each under the enclave client's lock.
#include "dispatch/site_data_commands.h"

#include "enclave_client/methods.h"
#include "vault/vault_client.h"

namespace hollistern::app::dispatch {

Result<SiteMetadata> get_site_metadata(const Call& call, Text site) {
  return vault::with_vault_client(call.app,
                                  [&](EnclaveClient& client) { return app::get_site_metadata(client, site); });
}

Status set_site_metadata(const Call& call, Text site, SiteMetadata metadata) {
  return vault::with_vault_client(
      call.app, [&](EnclaveClient& client) { return app::set_site_metadata(client, site, metadata); });
}

Status delete_site_metadata(const Call& call, Text site) {
  return vault::with_vault_client(call.app,
                                  [&](EnclaveClient& client) { return app::delete_site_metadata(client, site); });
}

Result<std::optional<std::string>> get_sso_association(const Call& call, Text origin) {
  return vault::with_vault_client(call.app,
                                  [&](EnclaveClient& client) { return app::get_sso_association(client, origin); });
}

Status set_sso_association(const Call& call, Text origin, Text provider) {
  return vault::with_vault_client(
      call.app, [&](EnclaveClient& client) { return app::set_sso_association(client, origin, provider); });
}

Status clear_sso_association(const Call& call, Text origin) {
  return vault::with_vault_client(call.app,
                                  [&](EnclaveClient& client) { return app::clear_sso_association(client, origin); });
}

}  // namespace hollistern::app::dispatch
