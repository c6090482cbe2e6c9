// The storage-tier probe.
#include "storage/tier.h"

#include <sys/stat.h>

#include "hollistern/paths.h"
#include "storage/keyring.h"
#include "storage/tpm.h"

namespace hollistern::enclave::storage {

StorageTier probe_storage_tier() {
  struct stat status {};
  if (paths::env(kTctiVariable) || ::stat(kTpmDevice, &status) == 0) return StorageTier::Tpm2;
  if (entry_exists(entry::kTierProbe)) return StorageTier::OsKeychain;
  return StorageTier::SoftwareOnly;
}

std::string_view storage_tier_description(StorageTier tier) {
  switch (tier) {
    case StorageTier::Tpm2:
      return "TPM 2.0 (Intel PTT) — wrap key never leaves chip, per-call unwrap";
    case StorageTier::OsKeychain:
      return "OS Keychain (libsecret) — session-cached";
    case StorageTier::SoftwareOnly:
      break;
  }
  return "Software-only storage";
}

}  // namespace hollistern::enclave::storage
