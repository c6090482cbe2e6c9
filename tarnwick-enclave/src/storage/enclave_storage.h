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
#include "hollistern/secret_buffer.h"
#include "types/records.h"

namespace hollistern::enclave {

// A value behind a mutex of its own. lock() hands out access for as long as the guard lives.
// Mutexes here do not poison: a holder that fails cannot leave the value unusable.
template <class T>
class Guarded {
 public:
  class Locked {
   public:
    Locked(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    T& operator*() { return *value_; }
    T* operator->() { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_{};
};

// After this long without an unlock, set-up or (memory tiers) password generation, the session
// key and the master seed lapse and the user must unlock again.
constexpr std::chrono::seconds kSessionTimeout{900};
// How often the expiry thread looks at the session key's age.
constexpr std::chrono::seconds kSessionExpiryInterval{60};

using TimePoint = Clock::time_point;

// The sync identity and the hybrid logical clock of this device.
struct SyncClockState {
  std::string node_id;
  std::uint64_t last_hlc = 0;
  std::map<std::string, std::uint64_t> doc_clocks;  // document id to the clock value last applied
};

struct EnclaveStorage {
  explicit EnclaveStorage(const Clock& clock = system_clock());

  const Clock& clock;

  // 32 random bytes, made at set-up and at every unlock; the set-up data is held under it.
  Guarded<std::optional<SecretBuffer>> session_key;
  // When the session key was made or last touched.
  Guarded<TimePoint> session_key_time;
  // The compact JSON of the set-up data as a version-1 blob under the session key.
  Guarded<std::optional<Bytes>> passphrase_blob;
  // The memory tiers' master seed after an unlock; never set in the TPM tier.
  Guarded<std::optional<SecretBuffer>> master_seed_v2;
  // The last unlock or password generation (the start time at start-up).
  Guarded<TimePoint> master_seed_activity;
  Guarded<std::chrono::seconds> session_timeout{kSessionTimeout};
  // Set by an unlock in the TPM tier; the TPM session lasts session_timeout from it.
  Guarded<std::optional<TimePoint>> tpm_session_time;

  Guarded<std::map<std::string, SiteMetadata>> site_metadata;        // by site-metadata key
  Guarded<std::map<std::uint8_t, std::string>> username_registry;    // id to name
  Guarded<std::map<std::string, std::string>> sso_associations;      // origin to provider
  Guarded<std::map<std::string, std::string>> notes;                 // "site#username" to note text
  Guarded<std::map<std::string, PasskeyCredential>> passkeys;        // by store key
  Guarded<SyncClockState> sync;
  // Lets one ApplySyncDocuments run at a time. The outermost lock: taken with no other lock held,
  // and kept while the apply takes the stores' locks and the sync lock one at a time.
  std::mutex sync_apply_gate;

  // True once set-up data is held (set-up or a successful self-load); cleared by clear_all.
  std::atomic<bool> configured{false};
};

// A private copy of the set-up data whose texts are wiped when it is released.
class PassphraseCopy {
 public:
  explicit PassphraseCopy(PassphraseData data) : data_(std::move(data)) {}
  PassphraseCopy(PassphraseCopy&& other) noexcept : data_(std::move(other.data_)) {}
  PassphraseCopy& operator=(PassphraseCopy&&) = delete;
  PassphraseCopy(const PassphraseCopy&) = delete;
  ~PassphraseCopy();

  const PassphraseData& operator*() const { return data_; }
  const PassphraseData* operator->() const { return &data_; }

 private:
  PassphraseData data_;
};

// Overwrites every text of `data` with zeros and empties it.
void wipe_passphrase_data(PassphraseData& data);

namespace storage {

inline constexpr char kSessionExpired[] = "SESSION_EXPIRED";
inline constexpr char kNoPassphraseData[] = "No passphrase data configured";

// Restarts the session key's 900 s from now. Takes only the time's lock.
void touch_session_activity(Guarded<TimePoint>& session_key_time, const Clock& clock);

// One round of the expiry thread: when the key is at least kSessionTimeout old, wipes and removes
// it and logs that it did; true when it removed a key. Takes the time's lock, then the key's.
bool expire_idle_session_key(Guarded<std::optional<SecretBuffer>>& session_key,
                             Guarded<TimePoint>& session_key_time, const Clock& clock);

// Runs expire_idle_session_key every kSessionExpiryInterval until `stop` is requested (the daemon
// never requests it; tests do). Meant for a thread of its own.
void session_key_expiry_thread(Guarded<std::optional<SecretBuffer>>& session_key,
                               Guarded<TimePoint>& session_key_time, const Clock& clock, std::stop_token stop);

// Succeeds while the session key is present, else "SESSION_EXPIRED".
Status require_live_session(EnclaveStorage& storage);

// The held set-up data. Fails with "No passphrase data configured" when none is held,
// "SESSION_EXPIRED" when the session key has lapsed, the cipher's text, or
// "Failed to deserialize passphrase data: {}".
Result<PassphraseCopy> passphrase_data(EnclaveStorage& storage);

// Holds `data` under a new session key and restarts the session time. Fails only when the random
// source or the cipher fails.
Status hold_passphrase_data(EnclaveStorage& storage, const PassphraseData& data);

// The storage key derived from the held set-up data, or nothing when none is held. Fails as
// passphrase_data does when data is held but cannot be read.
Result<std::optional<SecretBuffer>> retrieve_master_key(EnclaveStorage& storage);

// Wipes the held master seed and ends the TPM session. Takes each lock in turn.
void lock_session(EnclaveStorage& storage);

bool is_configured(const EnclaveStorage& storage);

}  // namespace storage
}  // namespace hollistern::enclave
