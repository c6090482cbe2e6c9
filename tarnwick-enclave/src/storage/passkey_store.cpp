// The passkey store and its key-store form: one entry per record ("passkey::" + store key, the
// record's JSON through encrypt_for_storage), then the index "passkeys_index" (a plain JSON array of
// store keys), and the migration from the older single entry "passkeys".
#include "storage/passkey_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "hollistern/codec.h"
#include "hollistern/json_codec.h"
#include "hollistern/keystore.h"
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
  if (!*key) return fail(kNoPassphraseData);
  return std::move(**key);
}

// What the key store holds of the passkey store, read from the entry names alone.
struct StoredEntries {
  std::set<std::string> record_keys;
  bool has_index = false;
  bool has_legacy = false;
};

Result<StoredEntries> stored_entries() {
  auto names = keystore::accounts(kKeyringService);
  if (!names) return std::unexpected(names.error());
  StoredEntries stored;
  const std::string_view prefix = entry::kPasskeyPrefix;
  for (const auto& name : *names) {
    if (name.starts_with(prefix)) stored.record_keys.insert(name.substr(prefix.size()));
    if (name == entry::kPasskeysIndex) stored.has_index = true;
    if (name == entry::kPasskeysLegacy) stored.has_legacy = true;
  }
  return stored;
}

Status write_record(const SecretBuffer& key, std::string_view store_key, const PasskeyCredential& record) {
  std::string json = write_passkey_credential(record);
  auto text = encrypt_for_storage(key.span(), crypto::bytes_of(json));
  secure_wipe(json.data(), json.size());
  if (!text) return std::unexpected(text.error());
  if (auto written = write_entry(record_entry(store_key), *text); !written) {
    return fail_composed("Failed to store passkey", written.error());
  }
  return {};
}

// Writes `store` whole while the caller holds the store's lock. `migrating` allows the one save that
// turns the older single entry into the index form.
Status persist(const SecretBuffer& key, const PasskeyMap& store, bool migrating = false) {
  auto stored = stored_entries();
  if (!stored) return std::unexpected(stored.error());
  if (!migrating && !stored->has_index && stored->has_legacy) return fail(kLegacyPasskeysPending);

  std::vector<std::string> index;
  index.reserve(store.size());
  for (const auto& [store_key, record] : store) {
    if (auto written = write_record(key, store_key, record); !written) return written;
    index.push_back(store_key);
  }
  // A record that is in the key store but not in memory (it did not load) stays listed.
  for (const auto& store_key : stored->record_keys) {
    if (store.contains(store_key)) continue;
    kLog.line("SAVE: keeping unloaded passkey {} in {}", store_key, entry::kPasskeysIndex);
    index.push_back(store_key);
  }
  if (auto written = write_entry(entry::kPasskeysIndex, json::to_json(index)); !written) {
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

// One record entry named by the index: the record, nothing when it should be skipped (after a
// warning), or a failure that ends the load: the key store's, or an encrypted record without a
// storage key (every other encrypted record is then unreadable too).
Result<std::optional<PasskeyCredential>> load_record(const std::string& store_key, const StorageKey& key) {
  auto text = read_entry(record_entry(store_key));
  if (!text) return std::unexpected(text.error());
  if (!*text) {
    kLog.line("LOAD: passkey {} is listed but has no entry; skipped", store_key);
    return std::optional<PasskeyCredential>{};
  }
  const auto key_bytes = key ? std::optional<crypto::ByteView>(key->span()) : std::nullopt;
  auto json = stored_json(std::move(**text), key_bytes, fmt::format("passkey {}", store_key));
  if (!json) {
    kLog.line("LOAD: passkey {} skipped: {}", store_key, json.error().message());
    return std::optional<PasskeyCredential>{};
  }
  if (!*json) return fail(kNoPassphraseData);
  auto record = read_passkey_credential((*json)->view());
  if (!record) {
    kLog.line("LOAD: passkey {} skipped: {}", store_key,
              compose(fmt::format("Failed to parse passkey {}", store_key), record.error()).message());
    return std::optional<PasskeyCredential>{};
  }
  return std::optional<PasskeyCredential>(std::move(*record));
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
    if (auto saved = persist(*key, *store, /*migrating=*/true); !saved) return saved;
    kLog.line("LOAD: migrated {} passkeys from {}", store->size(), entry::kPasskeysLegacy);
  }
  // The index form now holds every record; a leftover older entry is never read again.
  if (auto removed = remove_entry(entry::kPasskeysLegacy); !removed) {
    kLog.line("LOAD: could not delete {}: {}", entry::kPasskeysLegacy, removed.error().message());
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
  auto saved = persist(*key, *store);
  if (saved) return {};

  // Undo: the caller reports the failure, so nothing of the new record may remain.
  if (previous) {
    (*store)[store_key] = std::move(*previous);
    if (auto restored = write_record(*key, store_key, store->at(store_key)); !restored) {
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
  if (!store->contains(store_key)) return std::unexpected(not_found(store_key));
  // The entry goes first: a save keeps every record entry it finds, so one left behind would return.
  if (auto removed = remove_entry(record_entry(store_key)); !removed) return std::unexpected(removed.error());
  store->erase(store_key);
  return persist(*key, *store);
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
  return persist(*key, *store);
}

Status save_passkeys(EnclaveStorage& storage) {
  auto key = require_storage_key(storage);
  if (!key) return std::unexpected(key.error());
  auto store = storage.passkeys.lock();
  return persist(*key, *store);
}

Status load_passkeys(EnclaveStorage& storage) {
  auto index_text = read_entry(entry::kPasskeysIndex);
  if (!index_text) return std::unexpected(index_text.error());
  if (!*index_text) return load_legacy(storage);
  auto index = json::from_json_text<std::vector<std::string>>((*index_text)->view());
  if (!index) return fail_composed("Failed to parse passkeys_index", index.error());
  auto key = retrieve_master_key(storage);
  if (!key) return std::unexpected(key.error());

  PasskeyMap loaded;
  for (const auto& store_key : *index) {
    auto record = load_record(store_key, *key);
    if (!record) return std::unexpected(record.error());
    if (*record) loaded.insert_or_assign(store_key, std::move(**record));
  }
  *storage.passkeys.lock() = std::move(loaded);
  return {};
}

}  // namespace hollistern::enclave::storage
