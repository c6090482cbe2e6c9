// Site metadata and SSO commands: one daemon exchange each under the enclave client's lock.
#include "dispatch/site_data_commands.h"

#include "enclave_client/methods.h"
#include "vault/vault_client.h"

namespace hollistern::app::dispatch {

namespace {

// The client's context for a failed read, which the daemon's own text already starts with.
constexpr std::string_view kMetadataReadFailed = "Failed to get metadata: ";

}  // namespace

Result<SiteMetadata> get_site_metadata(const Call& call, Text site) {
  auto metadata =
      vault::with_vault_client(call.app, [&](EnclaveClient& client) { return app::get_site_metadata(client, site); });
  if (metadata) return metadata;
  // The phrase said twice is said once; the kind stays for callers that decide on it.
  const std::string& text = metadata.error().message();
  const std::string twice = std::string(kMetadataReadFailed) + std::string(kMetadataReadFailed);
  if (!text.starts_with(twice)) return metadata;
  return fail(metadata.error().kind(), text.substr(kMetadataReadFailed.size()));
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
