// The username registry: a small table that gives each distinct username a one-byte id, so that
// site-metadata keys ("domain#id") and records refer to usernames by id. Held in memory; saved
// whole to the key-store entry "username_registry" in its {"usernames": [[id, name], ...]} form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/error.h"
#include "storage/enclave_storage.h"

namespace hollistern::enclave::storage {

// The registry holds at most 16 names, at ids 0 to 15; the application shows the limit in this text.
constexpr std::size_t kMaxUsernames = 16;
inline constexpr char kUsernameRegistryFull[] = "Username registry full (max 16 unique usernames)";

using UsernameMap = std::map<std::uint8_t, std::string>;

// A copy of the whole registry. Takes the registry's lock.
UsernameMap username_registry(EnclaveStorage& storage);

// The id of `username`, compared byte for byte. A new name takes the lowest free id from 0 to 15;
// when none is free it fails with "Username registry full (max 16 unique usernames)" and changes
// nothing. Takes the registry's lock.
Result<std::uint8_t> register_username(EnclaveStorage& storage, std::string_view username);

// The registry names of the ids listed in the site's records (the key `site` itself and every
// "site#..." key), sorted and without repeats; ids the registry lacks are skipped. Takes the
// site-metadata lock, releases it, then takes the registry's.
std::vector<std::string> site_usernames(EnclaveStorage& storage, std::string_view site);

struct DeduplicationCounts {
  std::uint64_t duplicates_removed = 0;
  std::uint64_t unique_usernames = 0;  // registry entries left
  bool operator==(const DeduplicationCounts&) const = default;
};

// Merges registry names that are equal once trimmed of Unicode white space and lower-cased: the
// lowest id of each group survives with its name as stored, the others are removed, and every
// record's username_ids are rewritten to the survivors (a record that then lists an id twice keeps
// its first place). Record keys are left as they are. In memory only. Takes the site-metadata lock,
// then the registry's, and holds both.
DeduplicationCounts deduplicate_usernames(EnclaveStorage& storage);

// Removes the entry with `id`; its name, or nothing when there was none. Site records are not
// touched. Takes the registry's lock.
std::optional<std::string> remove_username(EnclaveStorage& storage, std::uint8_t id);

// Enters every username listed in the site records that the registry lacks (exact comparison), each
// at the lowest free id; the number added. All or nothing: when they do not all fit it fails with
// "Username registry full (max 16 unique usernames)" and adds none. Takes the site-metadata lock,
// releases it, then takes the registry's.
Result<std::size_t> rebuild_username_registry(EnclaveStorage& storage);

// Writes the whole registry to "username_registry", encrypted. Fails with "No passphrase data
// configured" (and writes nothing) without a storage key, or with the key store's error; memory is
// never changed.
Status save_username_registry(EnclaveStorage& storage);

// Replaces the in-memory registry with the stored one (an encrypted value, or plain JSON written
// by an older version); a missing entry gives an empty registry. On failure memory is unchanged.
Status load_username_registry(EnclaveStorage& storage);

}  // namespace hollistern::enclave::storage
