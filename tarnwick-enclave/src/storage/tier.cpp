// The storage-tier probe. It runs at every password, so its look-up in the key store goes through
// one probe kept for the daemon's life: one D-Bus round trip a call, no connection or arguments
// made anew.
#include "storage/tier.h"

#include <sys/stat.h>

#include "hollistern/keystore.h"
#include "hollistern/paths.h"
#include "storage/keyring.h"
#include "storage/tpm.h"

namespace hollistern::enclave::storage {
namespace {

// Whether the key store answers a look-up of the probe entry (a missing entry is an answer).
bool key_store_answers() {
  static const Result<keystore::EntryProbe> probe = keystore::EntryProbe::of(kKeyringService, entry::kTierProbe);
  return probe && probe->exists().has_value();
}

}  // namespace

StorageTier probe_storage_tier() {
  struct stat status {};
  if (paths::env(kTctiVariable) || ::stat(kTpmDevice, &status) == 0) return StorageTier::Tpm2;
  if (key_store_answers()) return StorageTier::OsKeychain;
  return StorageTier::SoftwareOnly;
}

std::string_view storage_tier_description(StorageTier tier) {
  switch (tier) {
    case StorageTier::Tpm2: return "TPM 2.0 (Intel PTT) — wrap key never leaves chip, per-call unwrap";
    case StorageTier::OsKeychain: return "OS Keychain (libsecret) — session-cached";
    case StorageTier::SoftwareOnly: break;
  }
  return "Software-only storage";
}

}  // namespace hollistern::enclave::storage
