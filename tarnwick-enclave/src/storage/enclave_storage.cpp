// The daemon's session: the session key and its expiry, the set-up data held under it, and the
// master seed slot of the memory tiers.
#include "storage/enclave_storage.h"

#include <condition_variable>

#include "crypto/blob.h"
#include "crypto/keys.h"
#include "crypto/session_wrap.h"
#include "hollistern/crypto/random.h"
#include "hollistern/json_codec.h"
#include "hollistern/log.h"

namespace hollistern::enclave {
namespace {

constexpr Logger kLog("[Enclave Storage] ");

void wipe_string(std::string& text) {
  secure_wipe(text.data(), text.size());
  text.clear();
}

}  // namespace

EnclaveStorage::EnclaveStorage(const Clock& clock_in)
    : clock(clock_in), session_key_time(clock_in.now()), master_seed_activity(clock_in.now()) {}

void wipe_passphrase_data(PassphraseData& data) {
  wipe_string(data.isbn);
  wipe_string(data.template1);
  wipe_string(data.template2);
  wipe_string(data.default_username);
  data.page1 = data.page2 = 0;
  data.password_length = 0;
}

PassphraseCopy::~PassphraseCopy() { wipe_passphrase_data(data_); }

namespace storage {

void touch_session_activity(Guarded<TimePoint>& session_key_time, const Clock& clock) {
  *session_key_time.lock() = clock.now();
}

bool expire_idle_session_key(Guarded<std::optional<SecretBuffer>>& session_key,
                             Guarded<TimePoint>& session_key_time, const Clock& clock) {
  auto since = *session_key_time.lock();
  if (clock.now() - since < kSessionTimeout) return false;
  auto key = session_key.lock();
  if (!key->has_value()) return false;
  (*key)->clear();
  key->reset();
  kLog.line("P7: Session key cleared after {} min inactivity",
            std::chrono::duration_cast<std::chrono::minutes>(kSessionTimeout).count());
  return true;
}

void session_key_expiry_thread(Guarded<std::optional<SecretBuffer>>& session_key,
                               Guarded<TimePoint>& session_key_time, const Clock& clock, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  while (!stop.stop_requested()) {
    if (wake.wait_for(lock, stop, kSessionExpiryInterval, [] { return false; })) break;
    if (stop.stop_requested()) break;
    expire_idle_session_key(session_key, session_key_time, clock);
  }
}

Status require_live_session(EnclaveStorage& storage) {
  if (!storage.session_key.lock()->has_value()) return fail(kSessionExpired);
  return {};
}

Result<PassphraseCopy> passphrase_data(EnclaveStorage& storage) {
  std::optional<Bytes> blob = *storage.passphrase_blob.lock();
  if (!blob) return fail(kNoPassphraseData);
  SecretBuffer plain;
  {
    auto key = storage.session_key.lock();
    if (!key->has_value()) return fail(kSessionExpired);
    auto opened = decrypt_blob((*key)->span(), *blob);
    if (!opened) return std::unexpected(opened.error());
    plain = std::move(*opened);
  }
  auto data = json::from_json_text<PassphraseData>(plain.view());
  if (!data) return fail_composed("Failed to deserialize passphrase data", data.error());
  return PassphraseCopy(std::move(*data));
}

Status hold_passphrase_data(EnclaveStorage& storage, const PassphraseData& data) {
  auto key = crypto::random_secret(kSessionKeySize);
  if (!key) return std::unexpected(key.error());
  std::string text = json::to_json(data);
  SecretBuffer json = SecretBuffer::from_text(text);
  wipe_string(text);
  auto blob = encrypt_blob(key->span(), json.span());
  if (!blob) return std::unexpected(blob.error());
  // The key and the data it protects change together, so no reader pairs an old blob with a new key.
  auto held_key = storage.session_key.lock();
  auto held_blob = storage.passphrase_blob.lock();
  *held_key = std::move(*key);
  *held_blob = std::move(*blob);
  touch_session_activity(storage.session_key_time, storage.clock);
  return {};
}

Result<std::optional<SecretBuffer>> retrieve_master_key(EnclaveStorage& storage) {
  if (!storage.passphrase_blob.lock()->has_value()) return std::optional<SecretBuffer>{};
  auto data = passphrase_data(storage);
  if (!data) return std::unexpected(data.error());
  return std::optional<SecretBuffer>(derive_keyring_key_v1(**data));
}

void lock_session(EnclaveStorage& storage) {
  {
    auto seed = storage.master_seed_v2.lock();
    if (seed->has_value()) (*seed)->clear();
    seed->reset();
  }
  storage.tpm_session_time.lock()->reset();
}

bool is_configured(const EnclaveStorage& storage) { return storage.configured.load(); }

}  // namespace storage
}  // namespace hollistern::enclave
