// The passkey store: the daemon's passkey records (public parts and the inputs that recompute a
// private key), by store key, in memory and persisted one key-store entry per record plus an index
// of store keys. The index is the commit point of every change: a record exists once the index
// names it, so a save cut short leaves the store as it was. Records are encrypted under the
// storage key; an older single-entry form migrates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"
#include "storage/enclave_storage.h"
#include "types/records.h"

namespace hollistern::enclave::storage {

// Keeps the key store's passkey entries, and every listing, to a bounded size.
constexpr std::size_t kMaxPasskeys = 50;

inline constexpr char kPasskeyLimitReached[] = "Passkey limit reached ({})";
inline constexpr char kPasskeyNotFound[] = "Passkey not found: {}";
// A counter below or equal to the stored one: another signing already used it.
inline constexpr char kPasskeyCounterStale[] = "Passkey counter out of date";
// A save before the older single-entry form was read would write an index without its records.
inline constexpr char kLegacyPasskeysPending[] = "Older passkeys are not migrated yet";

// The store key of a credential id: lower-case hex, two digits per byte.
std::string passkey_store_key(crypto::ByteView credential_id);

// Inserts `credential` under its store key, replacing a record with the same key, and saves it:
// its record entry, then the index. A new key is refused with "Passkey limit reached (50)" once 50
// records exist; replacing one is allowed. On any failure the store and the index are as before.
// Takes the store's lock for the insertion and the save together.
Status store_passkey(EnclaveStorage& storage, PasskeyCredential credential);

// A copy of the record of `credential_id`, or nothing when there is none. Takes the store's lock.
std::optional<PasskeyCredential> find_passkey(EnclaveStorage& storage, crypto::ByteView credential_id);

// The listing entries of every record, sorted by rp_id, then username, byte by byte.
std::vector<PasskeyAccount> list_passkeys(EnclaveStorage& storage);

// The listing entries whose rp_id equals `rp_id` byte for byte, sorted by username.
std::vector<PasskeyAccount> passkeys_for_rp(EnclaveStorage& storage, std::string_view rp_id);

// Removes the record and writes the index without it, then deletes its entry (a failure to delete
// is only logged: no load reads an entry the index does not name). Fails with "Passkey not found:
// {store key}" for an unknown id, or with the index write's failure; either changes nothing.
Status remove_passkey(EnclaveStorage& storage, crypto::ByteView credential_id);

// Sets the record's counter to `counter` and its last use to now (whole seconds), then writes that
// record, all under the store's lock, so no other save can write an older counter in between.
// Fails with "Passkey not found: {store key}", or with "Passkey counter out of date" when `counter`
// does not exceed the stored one; a failed save leaves the new counter in memory.
Status bump_passkey_counter(EnclaveStorage& storage, crypto::ByteView credential_id, std::uint32_t counter);

// Writes the records of `changed` (store keys; one that memory lacks is passed over) to
// "passkey::{store key}", encrypted, then "passkeys_index" when its keys change. The index also
// keeps each key the stored index names that memory lacks while its entry exists (a record that did
// not load, or a save before any load), so a save never loses a stored record; it never gains a
// record entry it did not name. Fails with "No passphrase data configured" (writing nothing)
// without a storage key, with "Older passkeys are not migrated yet" while only the older
// "passkeys" entry exists, or with the first write's failure. Holds the store's lock throughout.
Status save_passkeys(EnclaveStorage& storage, std::span<const std::string> changed);

// Replaces the store by the records that "passkeys_index" names; a record entry it does not name (a
// save cut short) is ignored. Without an index, migrates the older "passkeys" entry (and deletes it
// once the new form is written; a failed write keeps the migrated records in memory and the older
// entry in place). A record entry that is missing, cannot be decrypted or does not parse is
// skipped with a warning; plain-JSON records are read with or without a storage key, and written
// back encrypted when one is held. Fails, leaving the store as it was, on a key-store error, an
// index that does not parse, or with "No passphrase data configured" when a record (or the older
// entry) is encrypted and no set-up data is held. Holds the store's lock while it reads the index
// form.
Status load_passkeys(EnclaveStorage& storage);

}  // namespace hollistern::enclave::storage
