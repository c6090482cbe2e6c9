// The state that sync documents need on this device: the node id, the hybrid logical clock and the
// clock values of the documents already applied (EnclaveStorage::sync, mirrored in three key-store
// entries), and the two portal login tokens, which live in the key store alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"
#include "storage/enclave_storage.h"
#include "storage/keyring.h"

namespace hollistern::enclave::storage {

// A node id is 16 random bytes written as 32 lower-case hex digits; a stored text of 32
// characters is used as it is, whatever they are.
constexpr std::size_t kSyncNodeIdBytes = 16;
constexpr std::size_t kSyncNodeIdLength = 2 * kSyncNodeIdBytes;

// "Keyring entry error ({entry name})", put in front of a key-store failure on a sync entry.
inline constexpr char kSyncEntryError[] = "Keyring entry error ({})";
inline constexpr char kStoreAccessTokenFailed[] = "Failed to store sync access token";
inline constexpr char kStoreCredentialIdFailed[] = "Failed to store sync credential ID";

// ---- Start-up ----------------------------------------------------------------------------------

// Fills storage.sync from "sync_node_id", "sync_last_hlc", "sync_key_hlc" and "sync_doc_versions". A missing node id,
// or one that is not 32 characters long, is replaced by a fresh one, which is then stored (a
// failure to store it is ignored: the next start makes another). A missing or unreadable clock
// value is 0, a missing or unreadable clock map empty. Fails with "Keyring entry error ({name}):
// {cause}" when an entry cannot be read at all, so that stored values are never replaced by ones
// made up while the key store was out of reach; fails with the random source's error. On failure
// storage.sync is unchanged. Takes the sync lock once, at the end.
Status load_sync_state(EnclaveStorage& storage);

// Gives the daemon a new sync identity, as at a first start after its entries were removed: a
// fresh node id, clock 0 and an empty document clock map, all three stored (a failure to store one
// is ignored, as at start-up). Fails only with the random source's error, and then leaves
// storage.sync unchanged. Takes the sync lock once.
Status reset_sync_state(EnclaveStorage& storage);

// The text of "sync_last_hlc": an optional "+" and decimal digits that fit 64 bits. Anything else
// reads as 0.
std::uint64_t read_last_hlc(std::string_view text);
// The text of "sync_key_hlc": one JSON object of unsigned 64-bit numbers, blanks around it
// allowed. Anything else reads as an empty map.
std::map<std::string, std::uint64_t> read_doc_clocks(std::string_view text);
// The compact JSON object of the map ("{}" when empty), in the map's order.
std::string write_doc_clocks(const std::map<std::string, std::uint64_t>& clocks);
// The text of "sync_doc_versions": one JSON object of [clock value, digest text] pairs. Anything
// else reads as an empty map, after which every record is sent once more under a fresh value.
std::map<std::string, HeldVersion> read_held_versions(std::string_view text);
std::string write_held_versions(const std::map<std::string, HeldVersion>& versions);

// ---- GetSyncState ------------------------------------------------------------------------------

struct SyncStateReport {
  std::string node_id;
  std::uint64_t last_hlc = 0;  // the value in memory, which may be ahead of the stored one
  bool operator==(const SyncStateReport&) const = default;
};

// Cannot fail. Takes the sync lock.
SyncStateReport sync_state(EnclaveStorage& storage);

// ---- The hybrid logical clock ------------------------------------------------------------------
// A clock value is the wall clock in milliseconds since the Unix epoch, pushed up where needed so
// that the values one daemon issues rise; there is no counter part, and values compare as plain
// numbers. At the top of the range values stay at the top instead of wrapping to the past.
// Each operation takes the sync lock and nothing else, so it may be called while a store's lock is
// held (the sync lock is always the innermost).

// A fresh value for a document built now: the larger of the wall clock and last + 1, which then
// becomes the last value.
std::uint64_t next_sync_clock(EnclaveStorage& storage);

// Takes a received document's value into account: last becomes at least received + 1.
void observe_sync_clock(EnclaveStorage& storage, std::uint64_t received);

// Writes the last value to "sync_last_hlc" as decimal text. A key-store failure is ignored (what is
// lost comes back from the wall clock or the next received document). Reads the value under the
// sync lock and writes with no lock held.
void save_sync_clock(EnclaveStorage& storage);

// Writes the document clock map to "sync_key_hlc"; a key-store failure is ignored. Copies the map
// under the sync lock and writes with no lock held, so it relies on applies being serialised.
void save_doc_clocks(EnclaveStorage& storage);

// Writes the held versions to "sync_doc_versions"; a key-store failure is ignored (a record whose
// version is lost is sent again under a fresh value). Copies the map under the sync lock.
void save_held_versions(EnclaveStorage& storage);

// ---- Portal login tokens -----------------------------------------------------------------------

// How the token handler writes an entry; the key store's writer unless a test must make one write
// fail.
using EntryWriter = Status (*)(std::string_view name, std::string_view text);

// Stores both tokens ("sync_access_token", then "sync_credential_id"), or neither: when the second
// write fails the first entry is put back as it was (rewritten, or removed when it did not exist;
// should that fail too, it is logged and the error stays the same).
// Fails with "Keyring entry error (sync_access_token): {cause}" when the old access token cannot be
// read, "Failed to store sync access token: {cause}" or "Failed to store sync credential ID:
// {cause}". Takes no lock.
Status set_sync_auth_token(std::string_view access_token, std::string_view credential_id,
                           EntryWriter write = write_entry);

struct SyncAuthTokens {
  std::optional<SecretBuffer> access_token;
  std::optional<SecretBuffer> credential_id;
};

// Each token's text, or nothing when its entry is missing or cannot be read; the two are read
// independently. Cannot fail.
SyncAuthTokens sync_auth_tokens();

// Deletes both entries; every failure, a missing entry included, is ignored.
void clear_sync_auth_tokens();

}  // namespace hollistern::enclave::storage
