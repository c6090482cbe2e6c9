// The daemon's shared secure-storage state and its session: the session key that protects the
// set-up data held in memory, the master seed of the memory tiers, and the in-memory stores. One
// EnclaveStorage is made at start-up and shared by reference with every connection task.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "hollistern/clock.h"
#include "hollistern/error.h"
#include "hollistern/guarded.h"
#include "hollistern/secret_buffer.h"
#include "hollistern/secret_string.h"
#include "types/records.h"

namespace hollistern::enclave {

// After this long without an unlock, set-up or (memory tiers) password generation, the session
// key and the master seed lapse and the user must unlock again.
constexpr std::chrono::seconds kSessionTimeout{900};
// How often the expiry thread looks at the session key's age.
constexpr std::chrono::seconds kSessionExpiryInterval{60};

using TimePoint = Clock::time_point;

// The sync identity and the hybrid logical clock of this device.
// The version of a document that the local record holds: its clock value and a keyed digest of its
// content (hex). A build whose content still has that digest sends it under the same clock value, so
// a device that merely carries a record again never outdates a newer change made elsewhere.
struct HeldVersion {
  std::uint64_t clock = 0;
  std::string digest;
  bool operator==(const HeldVersion&) const = default;
};

struct SyncClockState {
  std::string node_id;
  std::uint64_t last_hlc = 0;
  std::map<std::string, std::uint64_t> doc_clocks;  // document id to the clock value last applied
  std::map<std::string, HeldVersion> held_versions;  // document id to the version last built or applied
};

// The session: the key that protects the set-up data held in memory, its time and that data. They
// change together under one lock, so no reader pairs a blob with another key and no expiry removes
// a key that an unlock has just made.
struct SessionState {
  // 32 random bytes, made at start-up and anew whenever set-up data is held; the data is under it.
  std::optional<SecretBuffer> session_key;
  // When the session key was made or last touched.
  TimePoint session_key_time;
  // The compact JSON of the set-up data as a version-1 blob under the session key.
  std::optional<Bytes> passphrase_blob;
};

// The unlocked master seed and the times that decide whether it may still be used, under one lock
// so the decision and what it allows are never torn apart.
struct MasterSeedState {
  // The memory tiers' master seed after an unlock; never set in the TPM tier.
  std::optional<SecretBuffer> master_seed_v2;
  // The last unlock or password generation (the start time at start-up).
  TimePoint master_seed_activity;
  // Set by an unlock in the TPM tier; the TPM session lasts session_timeout from it.
  std::optional<TimePoint> tpm_session_time;
  std::chrono::seconds session_timeout{kSessionTimeout};
};

// The ML-KEM public key of the encrypted stores, as "com.corvelle.kyber_pk" held it at its first
// use after the last set-up or unlock.
struct StorePublicKey {
  bool known = false;  // false: not read since the last set-up, unlock or clear
  std::optional<Bytes> key;  // nothing: the key store holds none, and values are sealed as version 1
};

struct EnclaveStorage {
  explicit EnclaveStorage(const Clock& clock = system_clock());

  const Clock& clock;

  Guarded<SessionState> session;
  Guarded<MasterSeedState> master_seed;
  // Kept so that a save of many values reads the public key once (storage::encrypt_for_storage).
  Guarded<StorePublicKey> store_public_key;

  Guarded<std::map<std::string, SiteMetadata>> site_metadata;  // by site-metadata key
  Guarded<std::map<std::uint8_t, std::string>> username_registry;  // id to name
  Guarded<std::map<std::string, std::string>> sso_associations;  // origin to provider
  Guarded<std::map<std::string, SecretString>> notes;  // "site#username" to note text
  Guarded<std::map<std::string, PasskeyCredential>> passkeys;  // by store key
  Guarded<SyncClockState> sync;
  // Lets one ApplySyncDocuments run at a time. The outermost lock: taken with no other lock held,
  // and kept while the apply takes the stores' locks and the sync lock one at a time.
  std::mutex sync_apply_gate;

  // True once set-up data is held (set-up or a successful self-load); cleared by clear_all.
  std::atomic<bool> configured{false};
};

namespace storage {

// The texts of the failures of kinds SessionExpired and NoPassphraseData.
inline constexpr char kSessionExpired[] = "SESSION_EXPIRED";
inline constexpr char kNoPassphraseData[] = "No passphrase data configured";
// The context of a failure to read the held set-up data for an operation that needs it.
inline constexpr char kPassphrasesNotConfigured[] = "Passphrases not configured";

// Restarts the session key's 900 s from now. Takes the session lock.
void touch_session_activity(Guarded<SessionState>& session, const Clock& clock);

// One round of the expiry thread: when the key is at least kSessionTimeout old, wipes and removes
// it and logs that it did; true when it removed a key. Decides and removes under the session lock,
// so a key made by an unlock in the meantime is never the one removed.
bool expire_idle_session_key(Guarded<SessionState>& session, const Clock& clock);

// Runs expire_idle_session_key every kSessionExpiryInterval until `stop` is requested (the daemon
// never requests it; tests do). Meant for a thread of its own.
void session_key_expiry_thread(Guarded<SessionState>& session, const Clock& clock, std::stop_token stop);

// Succeeds while the session key is present, else "SESSION_EXPIRED".
Status require_live_session(EnclaveStorage& storage);

// A private copy of the held set-up data (its texts wipe themselves), read under the session lock.
// Fails with "No passphrase data configured" when none is held, "SESSION_EXPIRED" when the session
// key has lapsed, the cipher's text, or
// "Failed to deserialize passphrase data: {}".
Result<PassphraseData> passphrase_data(EnclaveStorage& storage);

// Holds `data` under a new session key and restarts the session time, all under the session lock;
// the stores' public key is read afresh at its next use. Fails only when the random source or the
// cipher fails, and then changes nothing.
Status hold_passphrase_data(EnclaveStorage& storage, const PassphraseData& data);

// What an unlock does to the session: holds `data` under a new session key and, in the memory
// tiers, holds `seed` in place of any earlier one; in the TPM tier the seed stays sealed, any held
// one is wiped, and the TPM session starts. Both groups get one time, so the set-up data never
// lapses before the seed. Fails as hold_passphrase_data does, and then changes nothing.
Status open_session(EnclaveStorage& storage, const PassphraseData& data, StorageTier tier, SecretBuffer seed);

// The storage key derived from the held set-up data, or nothing when none is held. Fails as
// passphrase_data does when data is held but cannot be read.
Result<std::optional<SecretBuffer>> retrieve_master_key(EnclaveStorage& storage);

// Wipes the held master seed and ends the TPM session. The first form takes the master-seed lock;
// the second is for a caller that holds it.
void lock_session(EnclaveStorage& storage);
void lock_session(MasterSeedState& held);

bool is_configured(const EnclaveStorage& storage);

}  // namespace storage
}  // namespace hollistern::enclave
