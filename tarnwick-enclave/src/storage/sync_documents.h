// Sync documents: the daemon's synchronised records (site metadata, the username registry, site
// notes, passkeys) as encrypted documents for the portal, and the merge of documents that other
// devices set up with the same answers have built. The portal sees ids, ciphertext and clocks only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/codec.h"
#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"
#include "storage/enclave_storage.h"
#include "types/records.h"

namespace hollistern::enclave::storage {

// Build setting: the service's domain name, which names the sync namespace and the sync key's
// context. Every device that is to read another's documents must be built with the same one.
inline constexpr char kSyncServiceDomain[] = "hollistern.app";
// Build setting (HOLLISTERN_PORTAL_BASE's host): the portal's host name, the relying party of the
// passkey this device logs in to the portal with; the application's portal client talks to it.
extern const char kPortalHost[];

// The standard URL namespace of RFC 4122, under which the sync namespace is named.
inline constexpr char kUrlNamespace[] = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
inline constexpr char kSyncNamespaceSuffix[] = "/sync";
inline constexpr char kSyncKeyContextSuffix[] = "/sync-v1";
constexpr std::size_t kSyncKeySize = 32;

// Record keys, from which document ids are made and by which GetSyncDocuments filters.
inline constexpr char kSiteMetadataRecordPrefix[] = "site_meta:";  // + the site-metadata key
inline constexpr char kUsernameRegistryRecordKey[] = "username_registry";
inline constexpr char kNoteRecordPrefix[] = "note:";  // + the note key ("site#username")
inline constexpr char kPasskeyRecordPrefix[] = "passkey:";  // + the passkey store key

// The documents this daemon builds carry this version.
constexpr std::uint64_t kSyncDocumentVersion = 1;

inline constexpr char kCannotBuildWithoutPassphrase[] = "No passphrase configured — cannot build sync documents";
inline constexpr char kCannotApplyWithoutPassphrase[] = "No passphrase configured — cannot apply sync documents";

// The UUID version 5 of the URL namespace and "{kSyncServiceDomain}/sync".
const codec::Uuid& sync_namespace();

// The document id of a record key: its UUID version 5 in the sync namespace, 36 lower-case
// characters. The same on every call and every device.
std::string sync_document_id(std::string_view record_key);

// The 32-byte sync key: BLAKE3 derive_key under "{kSyncServiceDomain}/sync-v1" of the storage key,
// which depends on the set-up answers alone, so every device with the same answers derives it.
SecretBuffer derive_sync_key(crypto::ByteView storage_key);

// One document per record whose record key is in `keys` (every record when `keys` is empty;
// repeated and unknown keys change nothing), in the order site metadata (store order), the
// registry, notes (vault order), passkeys (store order). The passkey for kPortalHost is never
// among them. Each document is a version-1 blob of the record's JSON under the sync key with a
// fresh clock value; the clock values rise in document order and the clock is saved at the end.
// Fails with "No passphrase configured — cannot build sync documents", retrieve_master_key's error
// (an expired session) or the cipher's; then nothing is returned, though clock values already
// taken stay used. Takes each store's lock in turn for its whole loop, the sync lock inside it.
Result<std::vector<SyncDocument>> build_sync_documents(EnclaveStorage& storage, std::span<const std::string> keys);

struct SyncApplyCounts {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  bool operator==(const SyncApplyCounts&) const = default;
};

// Merges received documents, in order, into records that already exist here (the registry always
// does, so new names arrive; new sites, notes and passkeys do not). Every document's clock value is
// observed. A document is skipped when the map already holds an equal or higher value for its id,
// when it does not decrypt under the sync key (another device's answers, damage, plain data), when
// no local record has its id, or when its content does not parse or break a limit (a note's lines,
// the registry's 16 names: names beyond them are left out). A deletion marker only records its
// clock value; the local record stays. A merged record replaces the local one whole (the registry
// only gains ids it lacks); one equal to the local record counts as applied and writes nothing.
// applied + skipped is the number of documents.
// Each changed store is saved once, after the last document (of the passkeys, only the records that
// changed are written); a store that cannot be saved turns its documents of this call into skipped
// ones and leaves them out of the map, so they are tried again, and takes its merged records back
// in memory (one changed here since stays), so memory keeps what the stored copy holds. Then the
// clock and the map are saved. Fails only with "No passphrase configured —
// cannot apply sync documents" or retrieve_master_key's error, before anything is changed.
// Calls are serialised by the sync state's apply gate; inside, each store's lock and the sync lock
// are taken one at a time.
Result<SyncApplyCounts> apply_sync_documents(EnclaveStorage& storage, std::span<const SyncDocument> documents);

}  // namespace hollistern::enclave::storage
