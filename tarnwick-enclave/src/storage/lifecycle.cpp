// Set-up, self-load, unlocks and clearing of the daemon's configuration.
#include "storage/lifecycle.h"

#include <string>
#include <vector>

#include "crypto/blob.h"
#include "crypto/keys.h"
#include "crypto/pin.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/argon2.h"
#include "hollistern/crypto/mlkem768.h"
#include "hollistern/crypto/random.h"
#include "hollistern/file_io.h"
#include "hollistern/json_codec.h"
#include "hollistern/keystore.h"
#include "hollistern/pin_pages.h"
#include "storage/files.h"
#include "storage/keyring.h"
#include "storage/sync_state.h"
#include "storage/tier.h"
#include "storage/tpm.h"
#include "storage/verification_image.h"

namespace hollistern::enclave::storage {
namespace {

// Keeps the first failure of a sequence that runs every step regardless.
class FirstFailure {
 public:
  void note(const Status& step) {
    if (!step && !first_) first_ = step.error();
  }
  template <class T>
  void note(const Result<T>& step) {
    if (!step && !first_) first_ = step.error();
  }
  Status result() const {
    if (first_) return std::unexpected(*first_);
    return {};
  }

 private:
  std::optional<Error> first_;
};

Result<PassphraseData> parse_passphrase_data(std::string_view json) {
  auto data = json::from_json_text<PassphraseData>(json);
  if (!data) return fail_composed("Failed to deserialize passphrase data", data.error());
  return data;
}

// The stored set-up data, or nothing when "passphrase_config_v2" does not exist.
Result<std::optional<PassphraseData>> stored_passphrase_data() {
  auto stored = read_entry(entry::kPassphraseConfig);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<PassphraseData>{};
  auto data = parse_passphrase_data((*stored)->view());
  if (!data) return std::unexpected(data.error());
  return std::optional<PassphraseData>(std::move(*data));
}

// The held set-up data; when it has lapsed with the session key (or was never loaded), the copy
// stored at set-up, so an unlock also restores the session after a long pause.
Result<PassphraseData> held_or_stored_passphrase_data(EnclaveStorage& storage) {
  auto held = passphrase_data(storage);
  if (held) return held;
  if (!held.error().is(ErrorKind::SessionExpired) && !held.error().is(ErrorKind::NoPassphraseData)) return held;
  auto stored = stored_passphrase_data();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return held;
  return std::move(**stored);
}

// True when the stored key pair can serve these answers: its public key is there and its secret
// key opens under their storage key.
bool key_pair_usable(crypto::ByteView storage_key) {
  auto pk = read_entry(entry::kKyberPublicKey);
  auto sk = read_entry(entry::kKyberSecretKey);
  if (!pk || !*pk || !sk || !*sk) return false;
  return unwrap_kem_secret_key(storage_key, (*sk)->view()).has_value();
}

Status ensure_kem_key_pair(const PassphraseData& data) {
  SecretBuffer storage_key = derive_keyring_key_v1(data);
  if (key_pair_usable(storage_key.span())) return {};
  auto pair = crypto::mlkem768::keygen();
  if (!pair) return fail("Failed to create the ML-KEM-768 key pair", pair.error());
  auto wrapped = wrap_kem_secret_key(storage_key.span(), pair->secret_key.span());
  if (!wrapped) return std::unexpected(wrapped.error());
  // The secret key first: a public key without its secret key would make unreadable stores.
  if (auto w = write_entry(entry::kKyberSecretKey, *wrapped); !w) return w;
  return write_entry(entry::kKyberPublicKey, codec::base64_encode(pair->public_key));
}

// The PIN's verifier and, outside the TPM tier, the seed sealed under the PIN. Answers whose pages
// cannot form a PIN get no PIN unlock, and any earlier PIN entries go, so an old PIN cannot open
// the new session.
Status write_pin_entries(const PassphraseData& data, crypto::ByteView seed, StorageTier tier) {
  auto pin = pin_from_pages(data.page1, data.page2);
  if (!pin) {
    if (auto r = remove_entry(entry::kPinHash); !r) return std::unexpected(r.error());
    if (auto r = remove_entry(entry::kMasterSeedPin); !r) return std::unexpected(r.error());
    return {};
  }
  auto salt = crypto::random_bytes(crypto::kPinArgon2SaltSize);
  if (!salt) return std::unexpected(salt.error());
  auto verifier = crypto::argon2id_encode(pin->span(), *salt, crypto::kPinArgon2Params);
  if (!verifier) return std::unexpected(verifier.error());
  if (tier == StorageTier::Tpm2) {
    // In the TPM tier no copy of the seed may exist outside the TPM's protection.
    if (auto r = remove_entry(entry::kMasterSeedPin); !r) return std::unexpected(r.error());
  } else {
    auto sealed = seal_master_seed_pin(seed, pin->view());
    if (!sealed) return std::unexpected(sealed.error());
    if (auto w = write_entry(entry::kMasterSeedPin, *sealed); !w) return w;
  }
  return write_entry(entry::kPinHash, *verifier);
}

// Refuses a seed other than the one recorded at the first pepper unlock after set-up; with nothing
// recorded yet, records this one. Reads, and writes only the record, so a refusal changes nothing.
Status check_or_record_seed(crypto::ByteView seed) {
  const std::string check = seed_check(seed);
  auto recorded = read_entry(entry::kSeedCheck);
  if (!recorded) return std::unexpected(recorded.error());
  if (!*recorded) return write_entry(entry::kSeedCheck, check);
  if (!(*recorded)->equals(crypto::bytes_of(check))) return fail(kWrongPassphrase);
  return {};
}

}  // namespace

Status setup_passphrase(EnclaveStorage& storage, const PassphraseData& data) {
  if (auto pair = ensure_kem_key_pair(data); !pair) return pair;
  // A new set-up may come with a new pepper: its first unlock records the seed anew.
  if (auto forgotten = remove_entry(entry::kSeedCheck); !forgotten) return std::unexpected(forgotten.error());
  if (auto held = hold_passphrase_data(storage, data); !held) return held;
  storage.configured = true;
  return {};
}

Status save_bootstrap_config(EnclaveStorage& storage) {
  auto data = passphrase_data(storage);
  if (!data) return std::unexpected(data.error());
  return write_entry(entry::kPassphraseConfig, json::to_json(*data));
}

Result<bool> self_load(EnclaveStorage& storage) {
  auto stored = stored_passphrase_data();
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return false;
  if (auto held = hold_passphrase_data(storage, **stored); !held) return std::unexpected(held.error());
  storage.configured = true;
  return true;
}

bool has_stored_config() {
  auto found = entry_exists(entry::kPassphraseConfig);
  return found && *found;
}

Result<StorageTier> unlock_session(EnclaveStorage& storage, std::string_view pepper) {
  auto data = held_or_stored_passphrase_data(storage);
  if (!data) return std::unexpected(data.error());
  auto seed = derive_master_seed(pepper, *data);
  if (!seed) return std::unexpected(seed.error());
  const StorageTier tier = probe_storage_tier();
  // Without a key store there is nowhere to keep the seed check or a PIN verifier: such a machine
  // unlocks with the pepper only.
  const bool has_key_store = tier != StorageTier::SoftwareOnly;
  if (has_key_store) {
    if (auto checked = check_or_record_seed(seed->span()); !checked) return std::unexpected(checked.error());
  }
  if (tier == StorageTier::Tpm2) {
    if (auto sealed = seal_master_seed(seed->span()); !sealed) return std::unexpected(sealed.error());
  }
  if (has_key_store) {
    if (auto pin = write_pin_entries(*data, seed->span(), tier); !pin) return std::unexpected(pin.error());
  }
  if (auto opened = open_session(storage, *data, tier, std::move(*seed)); !opened) {
    return std::unexpected(opened.error());
  }
  return tier;
}

Result<StorageTier> unlock_session_with_pin(EnclaveStorage& storage, std::string_view pin) {
  auto verifier = read_entry(entry::kPinHash);
  if (!verifier) return std::unexpected(verifier.error());
  if (!*verifier) return fail(kPinNotSetUp);
  auto matches = crypto::argon2id_verify((*verifier)->view(), crypto::bytes_of(pin));
  if (!matches) return fail("Cannot check the PIN", matches.error());
  if (!*matches) return fail(kInvalidPin);

  auto data = held_or_stored_passphrase_data(storage);
  if (!data) return std::unexpected(data.error());
  const StorageTier tier = probe_storage_tier();
  SecretBuffer seed;
  if (tier == StorageTier::Tpm2) {
    auto path = master_seed_tpm_path();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return fail(kTpmNotProvisioned);
    // Unsealing once proves that this TPM still holds the key the seed was sealed to.
    auto unsealed = unseal_master_seed();
    if (!unsealed) return std::unexpected(unsealed.error());
  } else {
    auto stored = read_entry(entry::kMasterSeedPin);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return fail(kPinNotSetUp);
    auto opened = open_master_seed_pin((*stored)->view(), pin);
    if (!opened) return std::unexpected(opened.error());
    seed = std::move(*opened);
  }
  if (auto opened = open_session(storage, *data, tier, std::move(seed)); !opened) {
    return std::unexpected(opened.error());
  }
  return tier;
}

Status clear_all(EnclaveStorage& storage) {
  FirstFailure outcome;
  auto names = keystore::accounts(kKeyringService);
  outcome.note(names);
  if (names) {
    for (const auto& name : *names) {
      // The daemon's identity towards the application survives a reset of the configuration.
      if (name == entry::kIpcSharedSecret || !is_daemon_entry(name)) continue;
      outcome.note(remove_entry(name));
    }
  }
  for (auto path : {data_file(kMasterSeedTpmFile), config_file(kVaultFile)}) {
    outcome.note(path);
    if (path) outcome.note(file_io::remove_if_present(*path));
  }
  outcome.note(delete_verification_image());

  {
    auto session = storage.session.lock();
    if (session->session_key) session->session_key->clear();
    session->session_key.reset();
    session->passphrase_blob.reset();
  }
  lock_session(storage);
  storage.site_metadata.lock()->clear();
  storage.username_registry.lock()->clear();
  storage.sso_associations.lock()->clear();
  storage.notes.lock()->clear();
  storage.passkeys.lock()->clear();
  *storage.store_public_key.lock() = StorePublicKey{};
  // Documents built after a reset carry a valid identity of their own, never an empty node id.
  outcome.note(reset_sync_state(storage));
  storage.configured = false;
  return outcome.result();
}

Status clear_site_entries() {
  FirstFailure outcome;
  for (const char* name : {entry::kSiteMetadata, entry::kUsernameRegistry, entry::kSsoAssociations}) {
    outcome.note(remove_entry(name));
  }
  return outcome.result();
}

}  // namespace hollistern::enclave::storage
