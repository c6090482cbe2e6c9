// The daemon's key-store entries (all of service "hollistern") and the stored-value format of its
// encrypted stores: standard Base64 of a version-2 blob when the ML-KEM public key is in the key
// store, else of a version-1 blob; values written as plain JSON by older versions still read.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/blob.h"
#include "hollistern/enclave_locations.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"
#include "storage/enclave_storage.h"

namespace hollistern::enclave::storage {

inline constexpr std::string_view kKeyringService = enclave_locations::kKeystoreService;

// Every entry name the daemon writes, in one place, so clear_all can find them all.
namespace entry {
inline constexpr std::string_view kIpcSharedSecret = enclave_locations::kIpcSecretEntry;
inline constexpr char kPassphraseConfig[] = "passphrase_config_v2";
inline constexpr char kSiteMetadata[] = "site_metadata";
inline constexpr char kUsernameRegistry[] = "username_registry";
inline constexpr char kSsoAssociations[] = "sso_associations";
inline constexpr char kKyberPublicKey[] = "com.corvelle.kyber_pk";
inline constexpr char kKyberSecretKey[] = "kyber_sk";
inline constexpr std::string_view kPinHash = enclave_locations::kPinHashEntry;
inline constexpr char kMasterSeedPin[] = "master_seed_pin";
inline constexpr char kTierProbe[] = "tier-probe-v2";
inline constexpr char kSyncNodeId[] = "sync_node_id";
inline constexpr char kSyncLastHlc[] = "sync_last_hlc";
inline constexpr char kSyncKeyHlc[] = "sync_key_hlc";
inline constexpr char kSyncDocVersions[] = "sync_doc_versions";
inline constexpr char kSyncAccessToken[] = "sync_access_token";
inline constexpr char kSyncCredentialId[] = "sync_credential_id";
inline constexpr char kPasskeysIndex[] = "passkeys_index";
inline constexpr char kPasskeysLegacy[] = "passkeys";
inline constexpr char kPasskeyPrefix[] = "passkey::";  // followed by the credential id
inline constexpr char kSafetyImageKey[] = "safety_image_key";
inline constexpr char kSeedCheck[] = "seed_check";
}  // namespace entry

// Whether `name` is one of the daemon's own entries (the list above, passkey records included).
bool is_daemon_entry(std::string_view name);

// "Failed to create keyring entry: {}" around the key store's text.
Error keyring_entry_error(const Error& cause);

// The entry's text, or nothing when it does not exist.
Result<std::optional<SecretBuffer>> read_entry(std::string_view name);
Status write_entry(std::string_view name, std::string_view text);
// True when there was an entry to remove.
Result<bool> remove_entry(std::string_view name);
Result<bool> entry_exists(std::string_view name);
// The names of every entry of the service, sorted, without reading any value.
Result<std::vector<std::string>> entry_names();

// The stored text of `plaintext`: version 2 when "com.corvelle.kyber_pk" holds a public key,
// otherwise version 1 under `storage_key`. Reads the public key from the key store.
Result<std::string> encrypt_for_storage(crypto::ByteView storage_key, crypto::ByteView plaintext);
// As above with the public key `storage` keeps: read at its first use after a set-up or unlock
// and kept until the next, so a save of many values asks the key store once.
Result<std::string> encrypt_for_storage(EnclaveStorage& storage, crypto::ByteView storage_key,
                                        crypto::ByteView plaintext);

// The plaintext of a stored value's bytes (the Base64-decoded text), or nothing for plain JSON;
// reads the ML-KEM secret key from "kyber_sk" for a version-2 blob. Texts as the blob decoder's.
Result<std::optional<SecretBuffer>> decrypt_stored_blob_bytes(crypto::ByteView storage_key, crypto::ByteView bytes);

// Writes `json` to the entry, encrypted under the storage key. Fails with "No passphrase data
// configured" when no storage key is available, and then writes nothing.
Status save_encrypted_entry(EnclaveStorage& storage, std::string_view name, std::string_view json);

// The JSON text of an entry written by save_encrypted_entry (or stored as plain JSON), or nothing
// when the entry does not exist. An encrypted value needs the storage key: without one it fails
// with "No passphrase data configured".
Result<std::optional<SecretBuffer>> load_encrypted_entry(EnclaveStorage& storage, std::string_view name);

// ---- Test seam ---------------------------------------------------------------------------------
// Every call of the entry functions above passes one seam before it reaches the key store, so a
// test can count the daemon's key-store calls, or fail them from some step on as a broken key
// store or a daemon killed at that step would leave things. The daemon never installs one.

enum class KeyringCall { Read, Write, Remove, Exists, List };

class KeyringSeam {
 public:
  virtual ~KeyringSeam() = default;
  // Nothing lets the call through; an error fails it without reaching the key store. `name` is the
  // entry's name (empty for a listing). Called on the calling thread, possibly on several at once.
  virtual std::optional<Error> before(KeyringCall call, std::string_view name) = 0;
};

// Routes every key-store call through `seam` for as long as it lives (one at a time, any thread).
class ScopedKeyringSeam {
 public:
  explicit ScopedKeyringSeam(KeyringSeam& seam);
  ~ScopedKeyringSeam();
  ScopedKeyringSeam(const ScopedKeyringSeam&) = delete;
  ScopedKeyringSeam& operator=(const ScopedKeyringSeam&) = delete;
};

}  // namespace hollistern::enclave::storage
