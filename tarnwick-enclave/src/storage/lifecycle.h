// The daemon's configuration and session lifecycle: set-up, the stored set-up data and self-load,
// unlock with the pepper or the PIN, and clearing everything. Unlocks open the session in the
// storage tier the machine offers: the TPM keeps the master seed sealed, the memory tiers hold it.
#pragma once

#include <string_view>

#include "hollistern/error.h"
#include "storage/enclave_storage.h"
#include "types/records.h"

namespace hollistern::enclave::storage {

inline constexpr char kTpmNotProvisioned[] =
    "TPM_NOT_PROVISIONED: unlock once with the passphrase to seal the master seed";
inline constexpr char kPinNotSetUp[] = "PIN unlock is not set up: unlock once with the passphrase";
inline constexpr char kInvalidPin[] = "Invalid PIN";
inline constexpr char kWrongPassphrase[] = "Wrong passphrase";

// Holds `data` under a new session key and marks the storage configured. Makes the ML-KEM-768 key
// pair of the encrypted stores ("com.corvelle.kyber_pk", and "kyber_sk" under the storage key),
// keeping the existing pair when its secret key opens under these answers' storage key, so a
// repeated set-up does not strand what was stored before. Removes "seed_check", so the next
// pepper unlock records the seed of this set-up. On failure nothing held changes.
Status setup_passphrase(EnclaveStorage& storage, const PassphraseData& data);

// Writes the held set-up data to "passphrase_config_v2" as compact JSON.
Status save_bootstrap_config(EnclaveStorage& storage);

// Holds the set-up data stored in "passphrase_config_v2" under a new session key; false when
// there is none. Fails with the key store's error or "Failed to deserialize passphrase data: {}".
Result<bool> self_load(EnclaveStorage& storage);

// Whether "passphrase_config_v2" exists; a key-store failure reads as false.
bool has_stored_config();

// Derives the master seed from `pepper` and opens the session: in the TPM tier the seed is sealed
// to "master_seed.tpm" and the TPM session starts; in the memory tiers the seed is held. Writes
// "pin-hash" (and outside the TPM tier "master_seed_pin") so the PIN can unlock later. When the
// held set-up data has lapsed it is read again from "passphrase_config_v2". Where there is a key
// store, the seed is checked against "seed_check" first: a seed that does not match fails with
// kWrongPassphrase before anything is written or sealed; without the entry (the first pepper
// unlock after set-up) the check of this seed is stored. Fails with "Pepper must contain at least
// 6 words", kWrongPassphrase, the TPM's or the key store's error; on failure the session is
// unchanged.
Result<StorageTier> unlock_session(EnclaveStorage& storage, std::string_view pepper);

// Checks `pin` against "pin-hash", then restores the seed: unsealed from "master_seed.tpm" in the
// TPM tier (kTpmNotProvisioned when that file is missing), else from "master_seed_pin". Fails with
// kPinNotSetUp, kInvalidPin, or the TPM's or key store's error.
Result<StorageTier> unlock_session_with_pin(EnclaveStorage& storage, std::string_view pin);

// Removes every daemon entry of the key store except "ipc_shared_secret", the files
// "master_seed.tpm", "vault.enc" and "safety_image.bin", and everything held in memory, then gives
// the daemon a new sync identity (a fresh node id, clock 0), stored as at a first start. Runs every
// step even after a failure and reports the first failure.
Status clear_all(EnclaveStorage& storage);

// Removes "site_metadata", "username_registry" and "sso_associations".
Status clear_site_entries();

}  // namespace hollistern::enclave::storage
