// Building sync documents from the stores and applying received ones: the sync namespace and key,
// document ids, one loop per store for building, and for applying an index of the local records
// by document id, one merge per record kind and one save per changed store.
#include "storage/sync_documents.h"

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "crypto/blob.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/blake3.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/json.h"
#include "hollistern/json_codec.h"
#include "hollistern/log.h"
#include "storage/notes.h"
#include "storage/passkey_store.h"
#include "storage/site_metadata.h"
#include "storage/sync_state.h"
#include "storage/usernames.h"

namespace hollistern::enclave::storage {

const char kPortalHost[] = HOLLISTERN_PORTAL_HOST;

namespace {

constexpr Logger kLog("[Enclave Storage] ");

// The sync key for this call, or the failure of a call that cannot have one.
Result<SecretBuffer> sync_key_for(EnclaveStorage& storage, const char* without_passphrase) {
  auto storage_key = retrieve_master_key(storage);
  if (!storage_key) return std::unexpected(storage_key.error());
  if (!*storage_key) return fail(without_passphrase);
  return derive_sync_key((*storage_key)->span());
}

// Keyed digests of document contents, to tell whether a record still holds the version last built
// or applied here. Keyed by a key derived from the sync key, so the stored digests say nothing about
// the contents to anyone without the set-up answers.
class ContentDigest {
 public:
  explicit ContentDigest(const SecretBuffer& sync_key)
      : key_(crypto::blake3_derive_key(kContentDigestContext, sync_key.span(), kContentDigestKeySize)),
        mac_(key_.span()) {}

  // Hex of the first kContentDigestBytes of the MAC; empty (matching nothing) if the MAC cannot run.
  std::string of(crypto::ByteView plaintext) const {
    auto mac = mac_.mac(plaintext);
    if (!mac) return {};
    return codec::hex_encode(crypto::ByteView(mac->data(), kContentDigestBytes));
  }

 private:
  static constexpr char kContentDigestContext[] = "hollistern 2026 sync document content digest";
  static constexpr std::size_t kContentDigestKeySize = 32;
  // 128 bits: a collision would only make one unchanged-looking record keep its clock value.
  static constexpr std::size_t kContentDigestBytes = 16;
  SecretBuffer key_;
  crypto::HmacSha256Key mac_;
};

// The clock value under which a record with content `digest` goes out: the held version's when the
// content is still that version, else a fresh one that becomes the held version.
std::uint64_t clock_for_content(EnclaveStorage& storage, const std::string& doc_id, const std::string& digest) {
  {
    auto sync = storage.sync.lock();
    auto held = sync->held_versions.find(doc_id);
    if (held != sync->held_versions.end() && !digest.empty() && held->second.digest == digest) {
      return held->second.clock;
    }
  }
  const std::uint64_t fresh = next_sync_clock(storage);
  storage.sync.lock()->held_versions.insert_or_assign(doc_id, HeldVersion{fresh, digest});
  return fresh;
}

// ---- Building ----------------------------------------------------------------------------------

class DocumentBuilder {
 public:
  DocumentBuilder(EnclaveStorage& storage, SecretBuffer key, std::span<const std::string> keys)
      : storage_(storage), key_(std::move(key)), digest_(key_), wanted_(keys.begin(), keys.end()), all_(keys.empty()) {
    node_id_ = storage.sync.lock()->node_id;
  }

  bool wanted(const std::string& record_key) const { return all_ || wanted_.contains(record_key); }

  // Encrypts `plaintext` as the document of `record_key`, under the clock value of the version it
  // holds (a fresh one when the content changed since that version was built or applied).
  Status add(const std::string& record_key, const SecretString& plaintext) {
    auto blob = encrypt_blob(key_.span(), crypto::bytes_of(plaintext));
    if (!blob) return std::unexpected(blob.error());
    std::string doc_id = sync_document_id(record_key);
    const std::uint64_t clock = clock_for_content(storage_, doc_id, digest_.of(crypto::bytes_of(plaintext)));
    documents_.push_back(
        SyncDocument{std::move(doc_id), std::move(*blob), clock, node_id_, kSyncDocumentVersion, false});
    return {};
  }

  std::vector<SyncDocument> take() { return std::move(documents_); }

 private:
  EnclaveStorage& storage_;
  SecretBuffer key_;
  ContentDigest digest_;
  std::set<std::string> wanted_;
  bool all_;
  std::string node_id_;
  std::vector<SyncDocument> documents_;
};

Status build_site_metadata(EnclaveStorage& storage, DocumentBuilder& builder) {
  auto store = storage.site_metadata.lock();
  for (const auto& [key, record] : *store) {
    const std::string record_key = kSiteMetadataRecordPrefix + key;
    if (!builder.wanted(record_key)) continue;
    const SecretString json = write_site_metadata(record);
    if (auto added = builder.add(record_key, json); !added) return added;
  }
  return {};
}

Status build_username_registry(EnclaveStorage& storage, DocumentBuilder& builder) {
  const std::string record_key = kUsernameRegistryRecordKey;
  if (!builder.wanted(record_key)) return {};
  auto registry = storage.username_registry.lock();
  const SecretString json = write_username_registry(*registry);
  return builder.add(record_key, json);
}

Status build_notes(EnclaveStorage& storage, DocumentBuilder& builder) {
  auto notes = storage.notes.lock();
  for (const auto& [key, text] : *notes) {
    const std::string record_key = kNoteRecordPrefix + key;
    if (!builder.wanted(record_key)) continue;
    SecretString json;
    json::append_string(json, text);
    if (auto added = builder.add(record_key, json); !added) return added;
  }
  return {};
}

Status build_passkeys(EnclaveStorage& storage, DocumentBuilder& builder) {
  auto store = storage.passkeys.lock();
  for (const auto& [key, credential] : *store) {
    // The portal login passkey stays on the device that registered it.
    if (credential.rp_id == kPortalHost) continue;
    const std::string record_key = kPasskeyRecordPrefix + key;
    if (!builder.wanted(record_key)) continue;
    const SecretString json = write_passkey_credential(credential);
    if (auto added = builder.add(record_key, json); !added) return added;
  }
  return {};
}

// ---- Applying ----------------------------------------------------------------------------------

enum class StoreKind : std::size_t { SiteMetadata, UsernameRegistry, Notes, Passkeys };
constexpr std::size_t kStoreKinds = 4;
constexpr std::array<std::string_view, kStoreKinds> kStoreNames{"site metadata", "username registry", "notes",
                                                                "passkeys"};

struct RecordRef {
  StoreKind kind;
  std::string key;  // the key in its store; empty for the registry
};

// Every local record by its document id, so each received document is found in one look-up.
// Made once per apply; a record created meanwhile is found at the next apply.
using RecordIndex = std::map<std::string, RecordRef, std::less<>>;

void index_keys(RecordIndex& index, StoreKind kind, std::string_view prefix, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    // emplace keeps the first: the kinds are entered in the order in which they are tried.
    index.emplace(sync_document_id(std::string(prefix) + key), RecordRef{kind, key});
  }
}

RecordIndex index_local_records(EnclaveStorage& storage) {
  RecordIndex index;
  index_keys(index, StoreKind::SiteMetadata, kSiteMetadataRecordPrefix,
             collect_map_keys(*storage.site_metadata.lock()));
  index.emplace(sync_document_id(kUsernameRegistryRecordKey), RecordRef{StoreKind::UsernameRegistry, {}});
  index_keys(index, StoreKind::Notes, kNoteRecordPrefix, collect_map_keys(*storage.notes.lock()));
  index_keys(index, StoreKind::Passkeys, kPasskeyRecordPrefix, collect_map_keys(*storage.passkeys.lock()));
  return index;
}

// What a merge did to the local record.
enum class Merge {
  Changed,  // the record took the received content: its store must be saved
  Unchanged,  // the received content is what the record holds already: nothing to write
  NoRecord,  // the record no longer exists here
};

// A merge's outcome and, for a change, how to take it back when its store cannot be saved, so
// that memory keeps what the stored copy holds and the document is merged again next time. An undo
// leaves a record alone that changed here since the merge.
struct Merged {
  Merge merge;
  std::function<void()> undo{};
};

// Each merge: what it did, or the reason the content cannot be taken.

// Puts `received` in place of the record under `key` in `store`, as a whole.
template <class Record>
Merged replace_record(Guarded<std::map<std::string, Record>>& store, const std::string& key, Record received) {
  auto records = store.lock();
  auto found = records->find(key);
  if (found == records->end()) return Merged{Merge::NoRecord};
  if (found->second == received) return Merged{Merge::Unchanged};
  Record previous = std::exchange(found->second, received);
  return Merged{Merge::Changed, [&store, key, previous = std::move(previous), merged = std::move(received)] {
                  auto now = store.lock();
                  auto record = now->find(key);
                  if (record != now->end() && record->second == merged) record->second = previous;
                }};
}

Result<Merged> merge_site_metadata(EnclaveStorage& storage, const std::string& key, std::string_view plaintext) {
  auto received = json::from_json_text<SiteMetadata>(plaintext);
  if (!received) return fail_composed("Failed to parse SiteMetadata", received.error());
  return replace_record(storage.site_metadata, key, std::move(*received));
}

Result<Merged> merge_username_registry(EnclaveStorage& storage, std::string_view plaintext) {
  auto received = json::from_json_text<UsernameRegistry>(plaintext);
  if (!received) return fail_composed("Failed to parse UsernameRegistry", received.error());
  std::map<std::uint8_t, std::string> added;
  std::size_t left_out = 0;
  {
    auto registry = storage.username_registry.lock();
    for (auto& [id, name] : received->usernames) {
      if (registry->contains(id)) continue;  // a known id keeps its local name
      // Ids past the registry's range, or a full registry, would break the 16-name limit.
      if (id >= kMaxUsernames || registry->size() >= kMaxUsernames) {
        ++left_out;
        continue;
      }
      registry->emplace(id, name);
      added.emplace(id, std::move(name));
    }
  }
  if (left_out > 0) kLog.line("SYNC: {} received usernames left out: the registry holds {}", left_out, kMaxUsernames);
  if (added.empty()) return Merged{Merge::Unchanged};
  return Merged{Merge::Changed, [&storage, added = std::move(added)] {
                  auto registry = storage.username_registry.lock();
                  for (const auto& [id, name] : added) {
                    auto entry = registry->find(id);
                    if (entry != registry->end() && entry->second == name) registry->erase(entry);
                  }
                }};
}

Result<Merged> merge_note(EnclaveStorage& storage, const std::string& key, std::string_view plaintext) {
  auto text = json::from_json_text<SecretString>(plaintext);
  if (!text) return fail_composed("Failed to parse note text", text.error());
  auto notes = storage.notes.lock();
  auto found = notes->find(key);
  // A key without "#" names no username; such a note is left as it is.
  if (found == notes->end() || key.find('#') == std::string::npos || found->second == *text) {
    return Merged{found == notes->end() ? Merge::NoRecord : Merge::Unchanged};
  }
  SecretString previous = found->second;
  if (Status put = put_note(*notes, key, *text); !put) return std::unexpected(put.error());
  // An empty text removes the note; the undo then finds it gone and puts it back.
  return Merged{Merge::Changed, [&storage, key, previous = std::move(previous), merged = std::move(*text)]() mutable {
                  auto now = storage.notes.lock();
                  auto note = now->find(key);
                  const bool gone = note == now->end();
                  if (merged.empty() ? gone : !gone && note->second == merged) (*now)[key] = previous;
                }};
}

Result<Merged> merge_passkey(EnclaveStorage& storage, const std::string& key, std::string_view plaintext) {
  auto received = read_passkey_credential(plaintext);
  if (!received) return fail_composed("Failed to parse PasskeyCredential", received.error());
  // Look-ups go by the credential id, so a record must sit under its own id's key.
  if (passkey_store_key(received->credential_id) != key) return fail("PasskeyCredential of another credential id");
  return replace_record(storage.passkeys, key, std::move(*received));
}

Result<Merged> merge_record(EnclaveStorage& storage, const RecordRef& record, std::string_view plaintext) {
  switch (record.kind) {
    case StoreKind::SiteMetadata: return merge_site_metadata(storage, record.key, plaintext);
    case StoreKind::UsernameRegistry: return merge_username_registry(storage, plaintext);
    case StoreKind::Notes: return merge_note(storage, record.key, plaintext);
    case StoreKind::Passkeys: return merge_passkey(storage, record.key, plaintext);
  }
  return Merged{Merge::NoRecord};
}

// Saves one store after merges; `records` are the store keys of the records that changed, which
// is all the passkey store writes (the other stores are written whole).
Status save_store(EnclaveStorage& storage, StoreKind kind, std::span<const std::string> records) {
  switch (kind) {
    case StoreKind::SiteMetadata: return save_site_metadata(storage);
    case StoreKind::UsernameRegistry: return save_username_registry(storage);
    case StoreKind::Notes: return save_notes_or_fail(storage);
    case StoreKind::Passkeys: return save_passkeys(storage, records);
  }
  return {};
}

// One apply call: the counts, and the documents merged into memory whose store is not saved yet.
class ApplyRun {
 public:
  ApplyRun(EnclaveStorage& storage, SecretBuffer key) : storage_(storage), key_(std::move(key)), digest_(key_) {}

  void apply(const SyncDocument& document) {
    observe_sync_clock(storage_, document.hlc_timestamp);
    if (already_applied(document)) return skip();
    if (document.deleted) {
      // A deletion elsewhere is remembered, never carried out here; the record that stays goes out
      // again under a fresh value.
      record_clock(document);
      storage_.sync.lock()->held_versions.erase(document.doc_uuid);
      ++counts_.applied;
      return;
    }
    auto plaintext = decrypt_blob(key_.span(), document.encrypted_data);
    if (!plaintext) {
      if (!plaintext.error().is(ErrorKind::NotEncrypted)) ++undecryptable_;
      return skip();
    }
    if (!index_) index_ = index_local_records(storage_);
    auto found = index_->find(document.doc_uuid);
    if (found == index_->end()) return skip();
    auto merged = merge_record(storage_, found->second, plaintext->view());
    if (!merged) {
      kLog.line("SYNC: document {} skipped: {}", document.doc_uuid, merged.error().message());
      return skip();
    }
    if (merged->merge == Merge::NoRecord) return skip();
    const std::optional<std::uint64_t> previous = record_clock(document);
    HeldVersion held{document.hlc_timestamp, digest_.of(plaintext->span())};
    std::optional<HeldVersion> previous_held = hold_version(document.doc_uuid, held);
    // A record that already held the received content is applied with nothing to write.
    if (merged->merge == Merge::Changed) {
      pending_.push_back(Pending{found->second.kind, found->second.key, document.doc_uuid, document.hlc_timestamp,
                                 previous, std::move(held), std::move(previous_held), std::move(merged->undo)});
    }
    ++counts_.applied;
  }

  // Saves each store that took a merge. The documents of a store that cannot be saved count as
  // skipped after all, and their clock values leave the map again, so they are tried next time.
  void save_changed_stores() {
    std::array<bool, kStoreKinds> changed{};
    std::set<std::string> changed_passkeys;
    for (const Pending& p : pending_) {
      changed[static_cast<std::size_t>(p.kind)] = true;
      if (p.kind == StoreKind::Passkeys) changed_passkeys.insert(p.record_key);
    }
    const std::vector<std::string> passkeys(changed_passkeys.begin(), changed_passkeys.end());
    for (std::size_t kind = 0; kind < kStoreKinds; ++kind) {
      if (!changed[kind]) continue;
      if (auto saved = save_store(storage_, static_cast<StoreKind>(kind), passkeys); !saved) {
        kLog.line("SYNC: could not save {}: {}; its documents stay unapplied", kStoreNames[kind],
                  saved.error().message());
        undo_pending(static_cast<StoreKind>(kind));
      }
    }
    pending_.clear();
  }

  SyncApplyCounts counts() const { return counts_; }
  std::uint64_t undecryptable() const { return undecryptable_; }

 private:
  struct Pending {
    StoreKind kind;
    std::string record_key;  // the record's key in its store
    std::string doc_id;
    std::uint64_t recorded;
    std::optional<std::uint64_t> previous;  // the map's value before this document
    HeldVersion held;  // the version the record took
    std::optional<HeldVersion> previous_held;  // the one it held before
    std::function<void()> undo;  // takes the merge back
  };

  void skip() { ++counts_.skipped; }

  bool already_applied(const SyncDocument& document) {
    auto sync = storage_.sync.lock();
    auto found = sync->doc_clocks.find(document.doc_uuid);
    return found != sync->doc_clocks.end() && found->second >= document.hlc_timestamp;
  }

  std::optional<HeldVersion> hold_version(const std::string& doc_id, HeldVersion held) {
    auto sync = storage_.sync.lock();
    auto [slot, inserted] = sync->held_versions.try_emplace(doc_id, held);
    if (inserted) return std::nullopt;
    return std::exchange(slot->second, std::move(held));
  }

  std::optional<std::uint64_t> record_clock(const SyncDocument& document) {
    auto sync = storage_.sync.lock();
    auto [slot, inserted] = sync->doc_clocks.try_emplace(document.doc_uuid, document.hlc_timestamp);
    if (inserted) return std::nullopt;
    return std::exchange(slot->second, document.hlc_timestamp);
  }

  // Latest first, so a record or a document merged twice returns to its value before the first; a
  // map entry that a later document of this call replaced (a deletion marker) stays. The records go
  // back first, each under its store's lock, then the map under the sync lock.
  void undo_pending(StoreKind kind) {
    for (auto p = pending_.rbegin(); p != pending_.rend(); ++p) {
      if (p->kind == kind) p->undo();
    }
    auto sync = storage_.sync.lock();
    for (auto p = pending_.rbegin(); p != pending_.rend(); ++p) {
      if (p->kind != kind) continue;
      --counts_.applied;
      ++counts_.skipped;
      if (auto held = sync->held_versions.find(p->doc_id);
          held != sync->held_versions.end() && held->second == p->held) {
        if (p->previous_held) {
          held->second = *p->previous_held;
        } else {
          sync->held_versions.erase(held);
        }
      }
      auto slot = sync->doc_clocks.find(p->doc_id);
      if (slot == sync->doc_clocks.end() || slot->second != p->recorded) continue;
      if (p->previous) {
        slot->second = *p->previous;
      } else {
        sync->doc_clocks.erase(slot);
      }
    }
  }

  EnclaveStorage& storage_;
  SecretBuffer key_;
  ContentDigest digest_;
  std::optional<RecordIndex> index_;
  std::vector<Pending> pending_;
  SyncApplyCounts counts_;
  std::uint64_t undecryptable_ = 0;
};

}  // namespace

const codec::Uuid& sync_namespace() {
  static const codec::Uuid space = [] {
    const std::string name = std::string(kSyncServiceDomain) + kSyncNamespaceSuffix;
    return codec::uuid_from_text(codec::uuid_v5(codec::uuid_from_text(kUrlNamespace).value(), name)).value();
  }();
  return space;
}

std::string sync_document_id(std::string_view record_key) { return codec::uuid_v5(sync_namespace(), record_key); }

SecretBuffer derive_sync_key(crypto::ByteView storage_key) {
  const std::string context = std::string(kSyncServiceDomain) + kSyncKeyContextSuffix;
  return crypto::blake3_derive_key(context, storage_key, kSyncKeySize);
}

Result<std::vector<SyncDocument>> build_sync_documents(EnclaveStorage& storage, std::span<const std::string> keys) {
  auto key = sync_key_for(storage, kCannotBuildWithoutPassphrase);
  if (!key) return std::unexpected(key.error());
  DocumentBuilder builder(storage, std::move(*key), keys);
  for (auto step : {build_site_metadata, build_username_registry, build_notes, build_passkeys}) {
    if (auto built = step(storage, builder); !built) return std::unexpected(built.error());
  }
  save_sync_clock(storage);
  save_held_versions(storage);
  return builder.take();
}

Result<SyncApplyCounts> apply_sync_documents(EnclaveStorage& storage, std::span<const SyncDocument> documents) {
  std::lock_guard one_apply_at_a_time(storage.sync_apply_gate);

  auto key = sync_key_for(storage, kCannotApplyWithoutPassphrase);
  if (!key) return std::unexpected(key.error());
  ApplyRun run(storage, std::move(*key));
  for (const SyncDocument& document : documents) run.apply(document);
  run.save_changed_stores();
  save_sync_clock(storage);
  save_doc_clocks(storage);
  save_held_versions(storage);

  const SyncApplyCounts counts = run.counts();
  if (run.undecryptable() > 0) {
    kLog.line("SYNC: {} of {} documents do not open with this device's sync key (other set-up answers?)",
              run.undecryptable(), documents.size());
  }
  return counts;
}

}  // namespace hollistern::enclave::storage
