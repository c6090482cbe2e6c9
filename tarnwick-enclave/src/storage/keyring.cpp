// The daemon's key-store entries and the encrypted stored-value format.
#include "storage/keyring.h"

#include <array>
#include <atomic>
#include <string>

#include "hollistern/codec.h"
#include "hollistern/keystore.h"

namespace hollistern::enclave::storage {
namespace {

// Gives the daemon its access to the key store and seals the values kept there. Each access first
// asks the installed seam, if there is one, which can refuse it. Saving derives the storage key
// from the held set-up data, seals the JSON, with the stores' public key when one exists, and
// writes the text; loading reverses this and also accepts plain JSON. The public key is kept in
// EnclaveStorage after its first read, until that state is reset.
constexpr std::array<std::string_view, 20> kDaemonEntries{
    entry::kIpcSharedSecret, entry::kPassphraseConfig, entry::kSiteMetadata,    entry::kUsernameRegistry,
    entry::kSsoAssociations, entry::kKyberPublicKey,   entry::kKyberSecretKey,  entry::kPinHash,
    entry::kMasterSeedPin,   entry::kTierProbe,        entry::kSyncNodeId,      entry::kSyncLastHlc,
    entry::kSyncKeyHlc,      entry::kSyncDocVersions,  entry::kSyncAccessToken, entry::kSyncCredentialId,
    entry::kPasskeysIndex,   entry::kPasskeysLegacy,   entry::kSafetyImageKey,  entry::kSeedCheck};

// Looks at the first byte only. Base64 text contains neither bracket, so a sealed value is not
// taken for JSON; an empty value counts as plain.
bool looks_like_plain_json(crypto::ByteView bytes) {
  return bytes.empty() || bytes.front() == '{' || bytes.front() == '[';
}

// Not owned: the seam must outlive its installation. The release store pairs with the acquire load
// in seam_refuses, so a thread that sees the pointer also sees the finished object.
std::atomic<KeyringSeam*> installed_seam{nullptr};

// The seam's verdict on a call; nothing when no seam is installed or it lets the call through.
std::optional<Error> seam_refuses(KeyringCall call, std::string_view name) {
  KeyringSeam* seam = installed_seam.load(std::memory_order_acquire);
  if (seam == nullptr) return std::nullopt;
  return seam->before(call, name);
}

// The stored public key as its entry holds it: the decoded key, or nothing without an entry.
Result<std::optional<Bytes>> read_store_public_key() {
  auto stored = read_entry(entry::kKyberPublicKey);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<Bytes>{};
  auto pk = codec::base64_decode((*stored)->view());
  // A damaged entry is an error and not "no key", which would quietly seal new values without the
  // public key.
  if (!pk) return fail("Invalid Kyber PK in keyring", pk.error());
  return std::optional<Bytes>(std::move(*pk));
}

// Both storage overloads end here once they have found the public key; the enclave:: function does
// the sealing.
Result<std::string> encrypt_under(crypto::ByteView storage_key, crypto::ByteView plaintext,
                                  const std::optional<Bytes>& public_key) {
  if (!public_key) return enclave::encrypt_for_storage(storage_key, plaintext, std::nullopt);
  return enclave::encrypt_for_storage(storage_key, plaintext, crypto::ByteView(*public_key));
}

}  // namespace

// There is one slot for the whole process: a second seam replaces the first, and the destructor
// empties the slot without restoring an earlier one, so their lifetimes must not overlap.
ScopedKeyringSeam::ScopedKeyringSeam(KeyringSeam& seam) { installed_seam.store(&seam, std::memory_order_release); }
ScopedKeyringSeam::~ScopedKeyringSeam() { installed_seam.store(nullptr, std::memory_order_release); }

// Passkey entries match by prefix, the fixed entries only by their whole name.
bool is_daemon_entry(std::string_view name) {
  if (name.starts_with(entry::kPasskeyPrefix)) return true;
  for (auto known : kDaemonEntries) {
    if (name == known) return true;
  }
  return false;
}

Error keyring_entry_error(const Error& cause) { return compose("Failed to create keyring entry", cause); }

Result<std::optional<SecretBuffer>> read_entry(std::string_view name) {
  if (auto refused = seam_refuses(KeyringCall::Read, name)) return std::unexpected(*refused);
  return keystore::read(kKeyringService, name);
}
Status write_entry(std::string_view name, std::string_view text) {
  if (auto refused = seam_refuses(KeyringCall::Write, name)) return std::unexpected(*refused);
  return keystore::write(kKeyringService, name, text);
}
Result<bool> remove_entry(std::string_view name) {
  if (auto refused = seam_refuses(KeyringCall::Remove, name)) return std::unexpected(*refused);
  return keystore::remove(kKeyringService, name);
}
Result<bool> entry_exists(std::string_view name) {
  if (auto refused = seam_refuses(KeyringCall::Exists, name)) return std::unexpected(*refused);
  return keystore::exists(kKeyringService, name);
}
Result<std::vector<std::string>> entry_names() {
  // Listing concerns no single entry, so the seam is given an empty name.
  if (auto refused = seam_refuses(KeyringCall::List, {})) return std::unexpected(*refused);
  return keystore::accounts(kKeyringService);
}

// Reads the public key from the key store on every call; the overload taking EnclaveStorage reuses
// the kept one.
Result<std::string> encrypt_for_storage(crypto::ByteView storage_key, crypto::ByteView plaintext) {
  auto public_key = read_store_public_key();
  if (!public_key) return std::unexpected(public_key.error());
  return encrypt_under(storage_key, plaintext, *public_key);
}

Result<std::string> encrypt_for_storage(EnclaveStorage& storage, crypto::ByteView storage_key,
                                        crypto::ByteView plaintext) {
  std::optional<Bytes> public_key;
  bool known = false;
  {
    auto kept = storage.store_public_key.lock();
    known = kept->known;
    public_key = kept->key;
  }
  // Tests `known`, not the key, because "no key" is also an answer worth keeping. A failed read is
  // not kept, so the next call tries again.
  if (!known) {
    // Read with no lock held; two first uses at once read the same entry twice, harmlessly.
    auto read = read_store_public_key();
    if (!read) return std::unexpected(read.error());
    // Has to copy, since the next statement moves the same value into the shared state.
    public_key = *read;
    *storage.store_public_key.lock() = StorePublicKey{true, std::move(*read)};
  }
  return encrypt_under(storage_key, plaintext, public_key);
}

Result<std::optional<SecretBuffer>> decrypt_stored_blob_bytes(crypto::ByteView storage_key, crypto::ByteView bytes) {
  // Only version 2 blobs need the KEM secret key, so other values cost no extra key-store read.
  // The empty test must come first, as front() needs at least one byte.
  if (bytes.empty() || bytes.front() != kBlobVersion2) {
    return enclave::decrypt_stored_blob_bytes(storage_key, bytes, std::nullopt);
  }
  auto stored_sk = read_entry(entry::kKyberSecretKey);
  if (!stored_sk) return std::unexpected(stored_sk.error());
  if (!*stored_sk) return enclave::decrypt_stored_blob_bytes(storage_key, bytes, std::nullopt);
  // The secret key is itself stored wrapped under the same storage key, so that one key opens both
  // layers.
  auto sk = unwrap_kem_secret_key(storage_key, (*stored_sk)->view());
  if (!sk) return std::unexpected(sk.error());
  return enclave::decrypt_stored_blob_bytes(storage_key, bytes, crypto::ByteView(sk->span()));
}

Status save_encrypted_entry(EnclaveStorage& storage, std::string_view name, std::string_view json) {
  // The key store is written last, so an expired session or a failed encryption leaves the old
  // entry in place.
  auto key = retrieve_master_key(storage);
  if (!key) return std::unexpected(key.error());
  // Never fall back to writing the store in the clear.
  if (!*key) return fail(ErrorKind::NoPassphraseData, kNoPassphraseData);
  auto text = encrypt_for_storage(storage, (*key)->span(), crypto::bytes_of(json));
  if (!text) return std::unexpected(text.error());
  return write_entry(name, *text);
}

Result<std::optional<SecretBuffer>> load_encrypted_entry(EnclaveStorage& storage, std::string_view name) {
  auto stored = read_entry(name);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::optional<SecretBuffer>{};
  SecretBuffer& text = **stored;
  // A value written before the stores were encrypted is read as it stands.
  if (looks_like_plain_json(text.span())) return std::optional<SecretBuffer>(std::move(text));
  // Decoded into a secret buffer because the bytes may turn out to be plain JSON.
  auto bytes = codec::base64_decode_secret(text.view());
  if (!bytes) return fail("Invalid stored value in " + std::string(name), bytes.error());
  // Asked for only now, so missing and plain entries load even without a live session.
  auto key = retrieve_master_key(storage);
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail(ErrorKind::NoPassphraseData, kNoPassphraseData);
  auto plain = decrypt_stored_blob_bytes((*key)->span(), bytes->span());
  if (!plain) return std::unexpected(plain.error());
  if (!*plain) return std::optional<SecretBuffer>(std::move(*bytes));  // the decoded bytes were plain JSON
  return std::move(*plain);
}

}  // namespace hollistern::enclave::storage
