// The single-sign-on associations and their stored form.
#include "storage/sso.h"

#include <map>

#include "hollistern/json_codec.h"
#include "storage/keyring.h"
#include "storage/notes.h"

namespace hollistern::enclave::storage {

// The temporary lock lasts until the return statement ends, so the look-up runs under it and the
// caller gets its own string.
std::optional<std::string> get_sso_association(EnclaveStorage& storage, std::string_view origin) {
  return lookup_string_entry(*storage.sso_associations.lock(), origin);
}

void set_sso_association(EnclaveStorage& storage, std::string_view origin, std::string_view provider) {
  storage.sso_associations.lock()->insert_or_assign(std::string(origin), std::string(provider));
}

void clear_sso_association(EnclaveStorage& storage, std::string_view origin) {
  storage.sso_associations.lock()->erase(std::string(origin));
}

// The lock is released once the JSON text is made, so encrypting and writing run without it; an
// association changed after that point is not in this save.
Status save_sso_associations(EnclaveStorage& storage) {
  const SecretString json = json::to_json(*storage.sso_associations.lock());
  return save_encrypted_entry(storage, entry::kSsoAssociations, json);
}

// Parses into a local map and takes the lock only for the final move, so each early return leaves
// memory untouched. Success replaces the whole map, dropping associations set but not yet saved.
Status load_sso_associations(EnclaveStorage& storage) {
  auto text = load_encrypted_entry(storage, entry::kSsoAssociations);
  if (!text) return std::unexpected(text.error());
  std::map<std::string, std::string> loaded;
  if (*text) {
    auto parsed = json::from_json_text<std::map<std::string, std::string>>((*text)->view());
    if (!parsed) return fail_composed("Failed to parse sso_associations", parsed.error());
    loaded = std::move(*parsed);
  }
  *storage.sso_associations.lock() = std::move(loaded);
  return {};
}

}  // namespace hollistern::enclave::storage
