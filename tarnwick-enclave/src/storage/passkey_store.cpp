// The passkey store and its key-store form: one entry per record ("passkey::" + store key, the
// record's JSON through encrypt_for_storage) and the index "passkeys_index" (a plain JSON array of
// store keys), which alone says which records exist; and the migration from the older single entry
// "passkeys". A save writes only the records it changes, then the index.
#include "storage/passkey_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "hollistern/codec.h"
#include "hollistern/json_codec.h"
#include "hollistern/log.h"
#include "hollistern/text.h"
#include "storage/keyring.h"

namespace hollistern::enclave::storage {
namespace {

constexpr Logger kLog("[Enclave Storage] ");

using PasskeyMap = std::map<std::string, PasskeyCredential>;
using StorageKey = std::optional<SecretBuffer>;

std::string record_entry(std::string_view store_key) {
  return std::string(entry::kPasskeyPrefix) + std::string(store_key);
}

std::uint64_t unix_seconds(const EnclaveStorage& storage) { return storage.clock.unix_millis() / 1000; }

Error not_found(std::string_view store_key) { return Error(fmt::format(kPasskeyNotFound, store_key)); }

PasskeyAccount account_of(const PasskeyCredential& record) {
  return PasskeyAccount{record.credential_id, record.rp_id,   record.user_handle, record.username,
                        record.version,       record.counter, record.created_at,  record.last_used_at};
}

// The storage key every write needs; without set-up data there is none, and the store is never
// written in the clear.
Result<SecretBuffer> require_storage_key(EnclaveStorage& storage) {
  auto key = retrieve_master_key(storage);
  if (!key) return std::unexpected(key.error());
  if (!*key) return fail(ErrorKind::NoPassphraseData, kNoPassphraseData);
  return std::move(**key);
}

Status write_record(EnclaveStorage& storage, const SecretBuffer& key, std::string_view store_key,
                    const PasskeyCredential& record) {
  const SecretString json = write_passkey_credential(record);
  auto text = encrypt_for_storage(storage, key.span(), crypto::bytes_of(json));
  if (!text) return std::unexpected(text.error());
  if (auto written = write_entry(record_entry(store_key), *text); !written) {
    return fail_composed("Failed to store passkey", written.error());
  }
  return {};
}

// The index as the key store holds it before a save.
struct StoredIndex {
  std::vector<std::string> keys;
  std::optional<std::string> text;  // nothing: there is no index entry
};

// Reads the stored index for a save. Without one, a save is refused while the older single entry
// waits for its migration (unless this save is that migration): its index would hide those
// records. An index that does not parse is rebuilt from the record entries the key store holds, so
// a save never loses a stored record.
Result<StoredIndex> read_index_for_save(bool migrating) {
  auto text = read_entry(entry::kPasskeysIndex);
  if (!text) return std::unexpected(text.error());
  StoredIndex stored;
  if (!*text) {
    if (migrating) return stored;
    auto legacy = entry_exists(entry::kPasskeysLegacy);
    if (!legacy) return std::unexpected(legacy.error());
    if (*legacy) return fail(kLegacyPasskeysPending);
    return stored;
  }
  stored.text = std::string((*text)->view());
  if (auto keys = json::from_json_text<std::vector<std::string>>(*stored.text)) {
    stored.keys = std::move(*keys);
    return stored;
  }
  kLog.line("SAVE: {} does not parse; rebuilding it from the stored records", entry::kPasskeysIndex);
  auto names = entry_names();
  if (!names) return std::unexpected(names.error());
  const std::string_view prefix = entry::kPasskeyPrefix;
  for (const auto& name : *names) {
    if (name.starts_with(prefix)) stored.keys.push_back(name.substr(prefix.size()));
  }
  return stored;
}

// The index a save leaves: the records in memory, in store order, then every key of the stored
// index that memory lacks (a record that did not load, or a save before any load) while its entry
// is still there. `dropped`, a record just removed, is left out.
std::vector<std::string> next_index(const PasskeyMap& store, const StoredIndex& stored,
                                    const std::optional<std::string>& dropped) {
  std::vector<std::string> index;
  index.reserve(store.size());
  for (const auto& [store_key, record] : store) index.push_back(store_key);
  std::set<std::string> seen(index.begin(), index.end());
  for (const auto& store_key : stored.keys) {
    if (store_key == dropped || !seen.insert(store_key).second) continue;
    auto present = entry_exists(record_entry(store_key));
    // Only a key store that answers "no such entry" drops a key; when in doubt it stays.
    if (present && !*present) {
      kLog.line("SAVE: passkey {} has no entry; dropped from {}", store_key, entry::kPasskeysIndex);
      continue;
    }
    kLog.line("SAVE: keeping unloaded passkey {} in {}", store_key, entry::kPasskeysIndex);
    index.push_back(store_key);
  }
  return index;
}

// What one save changes: the records to write, and a record removed from memory.
struct SaveChange {
  std::vector<std::string> written{};
  std::optional<std::string> dropped{};
  bool migrating = false;  // the one save that turns the older single entry into this form
};

// Writes the changed records (each one that `store` holds), then the index when its keys changed.
// The index is what says which records exist, so it goes last: a save cut short before it leaves
// record entries that no load reads and no later save lists. The caller holds the store's lock.
Status persist(EnclaveStorage& storage, const SecretBuffer& key, const PasskeyMap& store, const SaveChange& change) {
  auto stored = read_index_for_save(change.migrating);
  if (!stored) return std::unexpected(stored.error());
  for (const auto& store_key : change.written) {
    auto found = store.find(store_key);
    if (found == store.end()) continue;
    if (auto written = write_record(storage, key, store_key, found->second); !written) return written;
  }
  const SecretString text = json::to_json(next_index(store, *stored, change.dropped));
  if (stored->text == text) return {};  // the same keys in the same order: nothing to write
  if (auto written = write_entry(entry::kPasskeysIndex, text); !written) {
    return fail_composed("Failed to store passkeys index", written.error());
  }
  return {};
}

// The JSON text of a stored value: the text itself when it is plain JSON (written by an older
// version), else the plaintext of the encrypted blob its Base64 carries. Nothing when the value is
// encrypted and no storage key is held: it can be read once the set-up data is. `what` names the
// value in the UTF-8 failure.
Result<std::optional<SecretBuffer>> stored_json(SecretBuffer text, std::optional<crypto::ByteView> key,
                                                std::string_view what) {
  auto bytes = codec::base64_decode_secret(text.view());
  if (!bytes) return std::optional<SecretBuffer>(std::move(text));
  if (!key) return std::optional<SecretBuffer>{};
  auto plain = decrypt_stored_blob_bytes(*key, bytes->span());
  if (!plain) return std::unexpected(plain.error());
  if (!*plain) return std::optional<SecretBuffer>(std::move(text));
  if (!text::is_valid_utf8((*plain)->view())) {
    return fail_composed(fmt::format("Invalid UTF-8 in {}", what), Error("invalid UTF-8 sequence"));
  }
  return std::move(*plain);
}

// A record as a load found it.
struct LoadedRecord {
  PasskeyCredential record;
  bool plain = false;  // stored as plain JSON by an older version: written back encrypted
};

// One record entry named by the index: the record, nothing when it should be skipped (after a
// warning), or a failure that ends the load: the key store's, or an encrypted record without a
// storage key (every other encrypted record is then unreadable too).
Result<std::optional<LoadedRecord>> load_record(const std::string& store_key, const StorageKey& key) {
  auto text = read_entry(record_entry(store_key));
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    kLog.line("LOAD: passkey {} is listed but has no entry; skipped", store_key);
    return std::optional<LoadedRecord>{};
  }
  // Base64 never starts with "{": such a text is the record's JSON itself.
  const bool plain = (*text)->view().starts_with('{');
  const auto key_bytes = key ? std::optional<crypto::ByteView>(key->span()) : std::nullopt;
  auto json = stored_json(std::move(**text), key_bytes, fmt::format("passkey {}", store_key));
  if (!json) {
    kLog.line("LOAD: passkey {} skipped: {}", store_key, json.error().message());
    return std::optional<LoadedRecord>{};
  }
  if (!*json) return fail(ErrorKind::NoPassphraseData, kNoPassphraseData);
  auto record = read_passkey_credential((*json)->view());
  if (!record) {
    kLog.line("LOAD: passkey {} skipped: {}", store_key,
              compose(fmt::format("Failed to parse passkey {}", store_key), record.error()).message());
    return std::optional<LoadedRecord>{};
  }
  return std::optional<LoadedRecord>(LoadedRecord{std::move(*record), plain});
}

Status load_legacy(EnclaveStorage& storage) {
  auto text = read_entry(entry::kPasskeysLegacy);
  if (!text) return std::unexpected(text.error());
  if (!*text) return {};  // neither form stored: nothing to load
  // The migration ends in a save, which needs the storage key in any case.
  auto key = require_storage_key(storage);
  if (!key) return std::unexpected(key.error());
  auto json = stored_json(std::move(**text), key->span(), "legacy passkeys");
  if (!json) return std::unexpected(json.error());
  auto records = json::from_json_text<PasskeyMap>((**json).view());
  if (!records) return std::unexpected(records.error());
  {
    auto store = storage.passkeys.lock();
    *store = std::move(*records);
    SaveChange migration{{}, std::nullopt, /*migrating=*/true};
    for (const auto& [store_key, record] : *store) migration.written.push_back(store_key);
    if (auto saved = persist(storage, *key, *store, migration); !saved) return saved;
    kLog.line("LOAD: migrated {} passkeys from {}", store->size(), entry::kPasskeysLegacy);
  }
  // The index form now holds every record; a leftover older entry is never read again.
  if (auto removed = remove_entry(entry::kPasskeysLegacy); !removed) {
    kLog.line("LOAD: could not delete {}: {}", entry::kPasskeysLegacy, removed.error().message());
  }
  return {};
}

// Replaces `store` (whose lock the caller holds) by the records the index names; a record entry
// the index does not name is never read. Records an older version wrote in the clear are written
// back encrypted when a storage key is held.
Status load_indexed(EnclaveStorage& storage, PasskeyMap& store, std::string_view index_text) {
  auto index = json::from_json_text<std::vector<std::string>>(index_text);
  if (!index) return fail_composed("Failed to parse passkeys_index", index.error());
  auto key = retrieve_master_key(storage);
  if (!key) return std::unexpected(key.error());

  PasskeyMap loaded;
  std::vector<std::string> plain;
  for (const auto& store_key : *index) {
    auto record = load_record(store_key, *key);
    if (!record) return std::unexpected(record.error());
    if (!*record) continue;
    if ((*record)->plain) plain.push_back(store_key);
    loaded.insert_or_assign(store_key, std::move((*record)->record));
  }
  store = std::move(loaded);
  if (!*key) return {};
  for (const auto& store_key : plain) {
    if (auto sealed = write_record(storage, **key, store_key, store.at(store_key)); !sealed) {
      kLog.line("LOAD: passkey {} stays in the clear for now: {}", store_key, sealed.error().message());
    }
  }
  return {};
}

std::vector<PasskeyAccount> sorted_accounts(const PasskeyMap& store, const std::string_view* rp_id) {
  std::vector<PasskeyAccount> accounts;
  for (const auto& [store_key, record] : store) {
    if (rp_id == nullptr || record.rp_id == *rp_id) accounts.push_back(account_of(record));
  }
  // std::string compares as unsigned bytes, so this is byte order with prefixes first.
  std::sort(accounts.begin(), accounts.end(), [](const PasskeyAccount& a, const PasskeyAccount& b) {
    if (a.rp_id != b.rp_id) return a.rp_id < b.rp_id;
    return a.username < b.username;
  });
  return accounts;
}

}  // namespace

std::string passkey_store_key(crypto::ByteView credential_id) { return codec::hex_encode(credential_id); }

Status store_passkey(EnclaveStorage& storage, PasskeyCredential credential) {
  auto key = require_storage_key(storage);
  if (!key) return std::unexpected(key.error());
  const std::string store_key = passkey_store_key(credential.credential_id);
  auto store = storage.passkeys.lock();
  auto found = store->find(store_key);
  std::optional<PasskeyCredential> previous;
  if (found != store->end()) {
    previous = std::move(found->second);
  } else if (store->size() >= kMaxPasskeys) {
    return fail(fmt::format(kPasskeyLimitReached, kMaxPasskeys));
  }
  (*store)[store_key] = std::move(credential);
  auto saved = persist(storage, *key, *store, SaveChange{.written = {store_key}});
  if (saved) return {};

  // Undo: the caller reports the failure, so nothing of the new record may remain. A new record's
  // entry that stays behind is harmless: the index does not name it.
  if (previous) {
    (*store)[store_key] = std::move(*previous);
    if (auto restored = write_record(storage, *key, store_key, store->at(store_key)); !restored) {
      kLog.line("SAVE: could not restore passkey {}: {}", store_key, restored.error().message());
    }
  } else {
    store->erase(store_key);
    if (auto removed = remove_entry(record_entry(store_key)); !removed) {
      kLog.line("SAVE: could not delete passkey {}: {}", store_key, removed.error().message());
    }
  }
  return saved;
}

std::optional<PasskeyCredential> find_passkey(EnclaveStorage& storage, crypto::ByteView credential_id) {
  auto store = storage.passkeys.lock();
  auto found = store->find(passkey_store_key(credential_id));
  if (found == store->end()) return std::nullopt;
  return clone_passkey_credential(found->second);
}

std::vector<PasskeyAccount> list_passkeys(EnclaveStorage& storage) {
  return sorted_accounts(*storage.passkeys.lock(), nullptr);
}

std::vector<PasskeyAccount> passkeys_for_rp(EnclaveStorage& storage, std::string_view rp_id) {
  return sorted_accounts(*storage.passkeys.lock(), &rp_id);
}

Status remove_passkey(EnclaveStorage& storage, crypto::ByteView credential_id) {
  const std::string store_key = passkey_store_key(credential_id);
  // An unknown id fails as such, whatever the state of the session.
  if (!storage.passkeys.lock()->contains(store_key)) return std::unexpected(not_found(store_key));
  auto key = require_storage_key(storage);
  if (!key) return std::unexpected(key.error());
  auto store = storage.passkeys.lock();
  auto found = store->find(store_key);
  if (found == store->end()) return std::unexpected(not_found(store_key));
  // The index goes first: once it no longer names the record, the record is gone, and an entry
  // left behind is never read again.
  PasskeyCredential removed = std::move(found->second);
  store->erase(found);
  if (auto saved = persist(storage, *key, *store, SaveChange{.dropped = store_key}); !saved) {
    store->emplace(store_key, std::move(removed));
    return saved;
  }
  if (auto deleted = remove_entry(record_entry(store_key)); !deleted) {
    kLog.line("SAVE: could not delete the entry of removed passkey {}: {}", store_key, deleted.error().message());
  }
  return {};
}

Status bump_passkey_counter(EnclaveStorage& storage, crypto::ByteView credential_id, std::uint32_t counter) {
  const std::string store_key = passkey_store_key(credential_id);
  if (!storage.passkeys.lock()->contains(store_key)) return std::unexpected(not_found(store_key));
  auto key = require_storage_key(storage);
  if (!key) return std::unexpected(key.error());
  auto store = storage.passkeys.lock();
  auto found = store->find(store_key);
  if (found == store->end()) return std::unexpected(not_found(store_key));
  // A relying party reads a counter that does not rise as a cloned authenticator.
  if (counter <= found->second.counter) return fail(kPasskeyCounterStale);
  found->second.counter = counter;
  found->second.last_used_at = unix_seconds(storage);
  return persist(storage, *key, *store, SaveChange{.written = {store_key}});
}

Status save_passkeys(EnclaveStorage& storage, std::span<const std::string> changed) {
  auto key = require_storage_key(storage);
  if (!key) return std::unexpected(key.error());
  auto store = storage.passkeys.lock();
  return persist(storage, *key, *store, SaveChange{.written = {changed.begin(), changed.end()}});
}

Status load_passkeys(EnclaveStorage& storage) {
  {
    // Held throughout, so no save runs between reading the index and replacing the store.
    auto store = storage.passkeys.lock();
    auto index_text = read_entry(entry::kPasskeysIndex);
    if (!index_text) return std::unexpected(index_text.error());
    if (*index_text) return load_indexed(storage, *store, (*index_text)->view());
  }
  return load_legacy(storage);
}

}  // namespace hollistern::enclave::storage
