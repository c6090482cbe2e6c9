// The host's three payloads in the desktop key store (service "Hollistern"): the extension's
// configuration, its site data and the sync tracker, each under "<kind>:<user>". A payload of more
// than 100000 bytes is split into chunk entries "<kind>:<user>:chunk-<i>" of 75000 bytes, and the main
// entry then holds a ChunkMetadata record instead of the payload's Base64. Blocking; the host's loop
// thread is the only caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::host {

inline constexpr std::string_view kKeyringService = "Hollistern";
inline constexpr std::string_view kConfigKind = "Hollistern-Config";
inline constexpr std::string_view kSitesKind = "Hollistern-Sites";
inline constexpr std::string_view kSyncTrackerKind = "Hollistern-SyncTracker";

// Larger payloads are chunked; this size itself is stored whole.
inline constexpr std::size_t kChunkThreshold = 100000;
inline constexpr std::size_t kChunkSize = 75000;

// The key-store client's failures as the extension reads them after "Keyring error: ".
inline constexpr std::string_view kNoEntryText = "No matching entry found in secure storage";
inline constexpr std::string_view kNotUtf8Text = "Password cannot be UTF-8 encoded";

// The key store as the host uses it: entries of the service "Hollistern" named by their account.
// One real implementation, on the shared client; tests stand in for it only to make a failure the
// real key store cannot be made to give.
class KeyStore {
 public:
  virtual ~KeyStore() = default;
  // The entry's text, or nothing when there is none.
  virtual Result<std::optional<SecretBuffer>> read(std::string_view account) = 0;
  virtual Status write(std::string_view account, std::string_view text) = 0;
  // True when there was an entry to remove.
  virtual Result<bool> remove(std::string_view account) = 0;
};
// The desktop's Secret Service.
KeyStore& platform_key_store();

// The error of every storage operation; its display text reaches the extension.
struct StorageError {
  enum class Kind { Keyring, Serialization, InvalidChunk, MissingChunk };
  Kind kind = Kind::Keyring;
  std::string text;  // the client's, the reader's or the chunk's text (all but MissingChunk)
  std::uint16_t expected = 0;  // MissingChunk: the chunks the metadata announced
  std::uint16_t got = 0;  // MissingChunk: the whole chunks' worth of bytes found
};
// "Keyring error: {}", "Serialization error: {}", "Invalid chunk: {}", "Missing chunk: expected {}, got {}".
std::string fmt_storage_error(const StorageError& error);

template <class T>
using StorageResult = std::expected<T, StorageError>;

// The main entry's account of a payload kind, and of its chunk `index`.
std::string main_account(std::string_view user, std::string_view kind);
std::string chunk_account(std::string_view user, std::string_view kind, std::size_t index);

// Writes the payload: chunks first, the main entry last, so that an interrupted store never leaves a
// main entry announcing chunks that were not written; then removes chunk entries past the new ones
// (up to the first missing), which an earlier, larger payload left.
StorageResult<void> store_chunked(KeyStore& store, std::string_view user, std::string_view kind,
                                  crypto::ByteView payload);
// The payload, or nothing when the main entry does not exist.
StorageResult<std::optional<SecretBuffer>> retrieve_chunked(KeyStore& store, std::string_view user,
                                                            std::string_view kind);
// Removes the main entry, then every chunk entry from 0 to the first missing. A failure to remove the
// main entry fails the delete and leaves the chunks, so the payload stays whole.
StorageResult<void> delete_chunked(KeyStore& store, std::string_view user, std::string_view kind);

// Standard padded Base64, the form every entry holds.
SecretBuffer encode_chunk_base64(crypto::ByteView bytes);
// Strict standard padded Base64, with the texts the extension reads: "Invalid byte {}, offset {}.",
// "Encoded text cannot have a 6-bit remainder.", "Invalid last symbol {}, offset {}.", "Invalid padding".
Result<SecretBuffer> decode_standard_base64(std::string_view text);

StorageResult<void> delete_config_data(KeyStore& store, std::string_view user);
StorageResult<void> delete_sites_data(KeyStore& store, std::string_view user);
StorageResult<void> store_sync_tracker_blob(KeyStore& store, std::string_view user, std::string_view json);
// The stored tracker as text, invalid UTF-8 replaced by U+FFFD, or nothing.
StorageResult<std::optional<std::string>> load_sync_tracker_blob(KeyStore& store, std::string_view user);

struct PurgeResult {
  bool config_deleted = false;
  bool sites_deleted = false;
  bool sync_tracker_deleted = false;
  std::vector<std::string> errors;  // "Config: {}", "Sites: {}", "Sync tracker: {}"
};
// Deletes the configuration, the site data and the stored tracker, in that order, each whatever
// the others gave.
PurgeResult purge_all_data(KeyStore& store, std::string_view user);

}  // namespace hollistern::host
