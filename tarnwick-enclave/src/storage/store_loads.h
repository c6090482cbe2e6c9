// Reading the stores that live in the key store back into memory at the moments that can read them:
// start-up, set-up, self-load and unlock. One table says which stores each moment reads, in order.
#pragma once

#include "storage/enclave_storage.h"

namespace hollistern::enclave::storage {

enum class StoreLoad {
  // Site metadata, the username registry, the SSO associations (a failure logged as "Warning:
  // Failed to load sso_associations from keyring: {}"), an empty registry filled from the site
  // metadata and saved when that added a name, the passkeys.
  AtStartup,
  // Site metadata, the SSO associations (logged as "Warning: Failed to reload sso_associations:
  // {}"), the username registry (when it cannot be read: rebuilt from the site metadata and saved),
  // the passkeys, the notes vault.
  AfterSetup,
  // Site metadata, the username registry, the SSO associations, the passkeys, the notes vault.
  AfterSelfLoad,
  // Site metadata, the username registry, the SSO associations.
  AfterUnlock,
};

// Runs the loads of `moment` in order; each failure is dropped, after its log line where it has
// one: a store that cannot be read now keeps what it holds in memory and is read again at the next
// set-up, self-load or unlock (at start-up no set-up data is held yet, so the encrypted stores
// cannot be read at all). Takes each store's lock in turn through the loads.
void load_stores(EnclaveStorage& storage, StoreLoad moment);

}  // namespace hollistern::enclave::storage
