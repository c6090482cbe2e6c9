// Where the daemon keeps its root secret on this machine: the TPM, the desktop key store, or
// neither. Asked afresh by every unlock and every password derivation.
#pragma once

#include <string_view>

#include "types/records.h"

namespace hollistern::enclave::storage {

// The kernel's TPM resource manager; its presence means the TPM tier.
inline constexpr char kTpmDevice[] = "/dev/tpmrm0";

// Tpm2 when $TARNWICK_TPM_TCTI is set (how tests reach a software TPM) or kTpmDevice exists; else
// OsKeychain when the key store answers a look-up of "tier-probe-v2" (a missing entry is an
// answer); else SoftwareOnly. Never fails.
StorageTier probe_storage_tier();

// The description the daemon reports with each tier.
std::string_view storage_tier_description(StorageTier tier);

}  // namespace hollistern::enclave::storage
