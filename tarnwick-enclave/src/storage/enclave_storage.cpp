// The daemon's session: the session key and its expiry, the set-up data held under it, and the
// master seed slot of the memory tiers.
#include "storage/enclave_storage.h"

#include <condition_variable>

#include "crypto/blob.h"
#include "crypto/keys.h"
#include "hollistern/crypto/random.h"
#include "hollistern/crypto/session_wrap.h"
#include "hollistern/json_codec.h"
#include "hollistern/log.h"

namespace hollistern::enclave {
namespace {

// Keeps the set-up data in memory only as an encrypted blob under a random session key, and
// removes that key once it has been idle too long. Set-up and unlock replace key, blob and time
// together through hold_under_new_key; readers go through held_passphrase_data, which decrypts
// under the session lock and parses after releasing it. Expiry takes the key but leaves the blob,
// so a later read reports an expired session instead of missing set-up data. The master seed has a
// lock of its own, never taken here while the session lock is held.
constexpr Logger kLog("[Enclave Storage] ");

}  // namespace

EnclaveStorage::EnclaveStorage(const Clock& clock_in) : clock(clock_in) {
  const TimePoint start = clock_in.now();
  session.lock()->session_key_time = start;
  master_seed.lock()->master_seed_activity = start;
}

namespace storage {
namespace {

void wipe_secret(std::optional<SecretBuffer>& key) {
  if (key) key->clear();
  key.reset();
}

// Holds `data` under a new session key whose time is `now`.
Status hold_under_new_key(EnclaveStorage& storage, const PassphraseData& data, TimePoint now) {
  // Key, JSON and blob are all made before any shared state changes, so a failure leaves the
  // earlier key and blob usable.
  auto key = crypto::random_secret(crypto::kSessionKeySize);
  if (!key) return std::unexpected(key.error());
  const SecretString json = json::to_json(data);
  auto blob = encrypt_blob(key->span(), crypto::bytes_of(json));
  if (!blob) return std::unexpected(blob.error());
  // A set-up may have made a new key pair; every unlock reads the stores' public key once more.
  *storage.store_public_key.lock() = StorePublicKey{};
  auto session = storage.session.lock();
  session->session_key = std::move(*key);
  session->passphrase_blob = std::move(*blob);
  session->session_key_time = now;
  return {};
}

// The held set-up data, or nothing when none is held; read under the session lock.
Result<std::optional<PassphraseData>> held_passphrase_data(EnclaveStorage& storage) {
  SecretBuffer plain;
  {
    auto session = storage.session.lock();
    // The blob is tested first: no blob means nothing was set up, while a blob without its key
    // means the session lapsed.
    if (!session->passphrase_blob) return std::optional<PassphraseData>{};
    if (!session->session_key) return fail(ErrorKind::SessionExpired, kSessionExpired);
    auto opened = decrypt_blob(session->session_key->span(), *session->passphrase_blob);
    if (!opened) return std::unexpected(opened.error());
    plain = std::move(*opened);
  }
  auto data = json::from_json_text<PassphraseData>(plain.view());
  if (!data) return fail_composed("Failed to deserialize passphrase data", data.error());
  return std::optional<PassphraseData>(std::move(*data));
}

}  // namespace

// Moves the time only; a key that has already expired does not come back.
void touch_session_activity(Guarded<SessionState>& session, const Clock& clock) {
  session.lock()->session_key_time = clock.now();
}

bool expire_idle_session_key(Guarded<SessionState>& session, const Clock& clock) {
  {
    auto held = session.lock();
    // The limit itself counts as idle: with the 900 s timeout a key aged 899 s stays and one aged
    // 900 s goes.
    if (clock.now() - held->session_key_time < kSessionTimeout || !held->session_key) return false;
    wipe_secret(held->session_key);
  }
  kLog.line("P7: Session key cleared after {} min inactivity",
            std::chrono::duration_cast<std::chrono::minutes>(kSessionTimeout).count());
  return true;
}

void session_key_expiry_thread(Guarded<SessionState>& session, const Clock& clock, std::stop_token stop) {
  // Guards no data; the condition variable merely needs a lock to wait on.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    // The predicate is always false, so time-out and stop both return false here; the next test
    // tells them apart and spares a last round after a stop.
    if (wake.wait_for(lock, stop, kSessionExpiryInterval, [] { return false; })) break;
    if (stop.stop_requested()) break;
    expire_idle_session_key(session, clock);
  }
}

// Holds only for the moment of the check, since the key may expire right after; later reads test
// for it again.
Status require_live_session(EnclaveStorage& storage) {
  if (!storage.session.lock()->session_key) return fail(ErrorKind::SessionExpired, kSessionExpired);
  return {};
}

Result<PassphraseData> passphrase_data(EnclaveStorage& storage) {
  auto held = held_passphrase_data(storage);
  if (!held) return std::unexpected(held.error());
  if (!*held) return fail(ErrorKind::NoPassphraseData, kNoPassphraseData);
  return std::move(**held);
}

Status hold_passphrase_data(EnclaveStorage& storage, const PassphraseData& data) {
  return hold_under_new_key(storage, data, storage.clock.now());
}

Status open_session(EnclaveStorage& storage, const PassphraseData& data, StorageTier tier, SecretBuffer seed) {
  const TimePoint now = storage.clock.now();
  if (auto held = hold_under_new_key(storage, data, now); !held) return held;
  auto held = storage.master_seed.lock();
  // The old seed goes in both tiers; in the TPM tier `seed` is not stored and ends with the call.
  wipe_secret(held->master_seed_v2);
  if (tier == StorageTier::Tpm2) {
    held->tpm_session_time = now;
  } else {
    held->master_seed_v2 = std::move(seed);
    held->master_seed_activity = now;
  }
  return {};
}

Result<std::optional<SecretBuffer>> retrieve_master_key(EnclaveStorage& storage) {
  auto data = held_passphrase_data(storage);
  if (!data) return std::unexpected(data.error());
  if (!*data) return std::optional<SecretBuffer>{};
  return std::optional<SecretBuffer>(derive_keyring_key_v1(**data));
}

// Leaves the session key and blob alone, so the set-up data stays readable until that key expires.
void lock_session(MasterSeedState& held) {
  wipe_secret(held.master_seed_v2);
  held.tpm_session_time.reset();
}

void lock_session(EnclaveStorage& storage) { lock_session(*storage.master_seed.lock()); }

bool is_configured(const EnclaveStorage& storage) { return storage.configured.load(); }

}  // namespace storage
}  // namespace hollistern::enclave
