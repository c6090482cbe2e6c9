// The single-sign-on associations: which sign-in provider a site (by origin) is entered through.
// Held in memory; saved whole to the key-store entry "sso_associations" as an encrypted JSON object
// from origin to provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "hollistern/error.h"
#include "storage/enclave_storage.h"

namespace hollistern::enclave::storage {

// The provider associated with `origin` (compared byte for byte), or nothing. Takes the store's lock.
std::optional<std::string> get_sso_association(EnclaveStorage& storage, std::string_view origin);

// Associates `origin` with `provider`, replacing an earlier provider. In memory only.
void set_sso_association(EnclaveStorage& storage, std::string_view origin, std::string_view provider);

// Removes the origin's association, if any. In memory only.
void clear_sso_association(EnclaveStorage& storage, std::string_view origin);

// Writes the whole store to "sso_associations", encrypted. Fails with "No passphrase data
// configured" (and writes nothing) without a storage key, or with the key store's error; memory is
// never changed.
Status save_sso_associations(EnclaveStorage& storage);

// Replaces the in-memory store with the stored one (an encrypted value, or plain JSON written by an
// older version); a missing entry gives an empty store. On failure memory is unchanged.
Status load_sso_associations(EnclaveStorage& storage);

}  // namespace hollistern::enclave::storage
