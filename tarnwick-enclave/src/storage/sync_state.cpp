// The sync state: its start-up load, the hybrid logical clock, the stored forms of the clock and of
// the document clock map, and the portal tokens in the key store.
#include "storage/sync_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "hollistern/codec.h"
#include "hollistern/crypto/random.h"
#include "hollistern/json.h"
#include "hollistern/log.h"
#include "hollistern/text.h"

namespace hollistern::enclave::storage {
namespace {

// Keeps the device's sync identity and clocks in storage.sync, guarded by its lock, and mirrors
// them as text in the key store. Loading reads every entry before it parses or changes anything,
// and fills the shared state in one step at the end. Issuing and observing clock values changes
// memory only, so a caller has to run the save functions afterwards for the values to outlast the
// process. Those saves log a failed write instead of returning it. The portal tokens bypass the
// shared state and go straight to and from the key store.
constexpr Logger kLog("[Enclave Storage] ");

constexpr std::uint64_t kTopClock = std::numeric_limits<std::uint64_t>::max();
constexpr char kLastHlcSign = '+';

// Adds one but stops at the top: 41 gives 42, while the largest 64-bit value gives itself. A plain
// increment would wrap to 0 there, and the std::max in the clock functions would then lose the
// step.
std::uint64_t one_after(std::uint64_t value) { return value == kTopClock ? kTopClock : value + 1; }

Error entry_error(std::string_view name, const Error& cause) {
  return compose(fmt::format(kSyncEntryError, name), cause);
}

// The entry's text, nothing when it does not exist, or the entry error when it cannot be read.
Result<std::optional<std::string>> read_text(std::string_view name) {
  auto stored = read_entry(name);
  if (!stored) return std::unexpected(entry_error(name, stored.error()));
  if (!*stored) return std::optional<std::string>{};
  // Copies the text into an ordinary string, which suits clocks and ids; the login tokens are read
  // by token_or_nothing instead, which keeps them in a SecretBuffer.
  return std::optional<std::string>(std::string((*stored)->view()));
}

// Counts decoded UTF-8 characters rather than bytes, so a stored node id of 32 two-byte
// characters, 64 bytes long, still passes the length test.
std::size_t character_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += text::next_utf8(s, i).size) ++count;
  return count;
}

// Passing nullopt forces a fresh id, which is how reset_sync_state uses it. The 16 random bytes
// become 32 hex digits, so the stored result passes the length test at the next start.
Result<std::string> usable_node_id(const std::optional<std::string>& stored) {
  if (stored && character_count(*stored) == kSyncNodeIdLength) return *stored;
  auto bytes = crypto::random_bytes(kSyncNodeIdBytes);
  if (!bytes) return fail_composed("Failed to generate sync node ID", bytes.error());
  std::string fresh = codec::hex_encode(*bytes);
  if (auto stored_now = write_entry(entry::kSyncNodeId, fresh); !stored_now) {
    // The id is still good for this run; the next start makes another, and peers never compare it.
    kLog.line("Warning: could not store {}: {}", entry::kSyncNodeId, stored_now.error().message());
  }
  return fresh;
}

// Puts the access token back as it was before a failed pair of writes.
void restore_access_token(const std::optional<SecretBuffer>& previous, EntryWriter write) {
  // Collected for the log only, because the caller reports the failed credential write. Rewriting
  // goes through the caller's writer, whereas removal calls the key store directly.
  std::optional<Error> failure;
  if (previous) {
    if (auto restored = write(entry::kSyncAccessToken, previous->view()); !restored) failure = restored.error();
  } else if (auto removed = remove_entry(entry::kSyncAccessToken); !removed) {
    failure = removed.error();
  }
  if (failure) kLog.line("Warning: could not restore {}: {}", entry::kSyncAccessToken, failure->message());
}

// Folds a missing entry and a failed read into the same empty answer, so callers cannot tell them
// apart.
std::optional<SecretBuffer> token_or_nothing(std::string_view name) {
  auto stored = read_entry(name);
  if (!stored || !*stored) return std::nullopt;
  return std::move(**stored);
}

}  // namespace

// ---- Start-up ----------------------------------------------------------------------------------

Status load_sync_state(EnclaveStorage& storage) {
  // All four reads come before usable_node_id, which may write a new id. An entry that cannot be
  // read therefore ends the load before the key store is changed.
  auto node_text = read_text(entry::kSyncNodeId);
  if (!node_text) return std::unexpected(node_text.error());
  auto last_text = read_text(entry::kSyncLastHlc);
  if (!last_text) return std::unexpected(last_text.error());
  auto clocks_text = read_text(entry::kSyncKeyHlc);
  if (!clocks_text) return std::unexpected(clocks_text.error());
  auto versions_text = read_text(entry::kSyncDocVersions);
  if (!versions_text) return std::unexpected(versions_text.error());

  auto node_id = usable_node_id(*node_text);
  if (!node_id) return std::unexpected(node_id.error());
  const std::uint64_t last_hlc = read_last_hlc(last_text->value_or(""));
  auto doc_clocks = read_doc_clocks(clocks_text->value_or(""));
  auto held_versions = read_held_versions(versions_text->value_or(""));

  // Taken only once nothing can fail any more, so other threads see either the old state or all
  // four new fields.
  auto sync = storage.sync.lock();
  sync->node_id = std::move(*node_id);
  sync->last_hlc = last_hlc;
  sync->doc_clocks = std::move(doc_clocks);
  sync->held_versions = std::move(held_versions);
  return {};
}

Status reset_sync_state(EnclaveStorage& storage) {
  auto node_id = usable_node_id(std::nullopt);
  if (!node_id) return std::unexpected(node_id.error());
  *storage.sync.lock() = SyncClockState{std::move(*node_id), 0, {}, {}};
  // The lock taken for the assignment ended with that statement, and each save takes it again for
  // itself. The node id needs no save here because usable_node_id has already tried to store it.
  save_sync_clock(storage);
  save_doc_clocks(storage);
  save_held_versions(storage);
  return {};
}

// Accepts "42" and "+42" as 42; "++42", "-1" and blanks before the digits give 0.
std::uint64_t read_last_hlc(std::string_view text) {
  if (text.starts_with(kLastHlcSign)) text.remove_prefix(1);
  // from_chars would take a sign of its own; only the one "+" above is allowed.
  if (text.empty() || text.front() < '0' || text.front() > '9') return 0;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The error covers numbers beyond 64 bits, and the end test covers trailing characters: "12x"
  // parses as 12 but stops early, so it gives 0.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// One unsuitable value discards the whole map: {"a":5,"b":-1} gives an empty map, not one holding
// only a.
std::map<std::string, std::uint64_t> read_doc_clocks(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || parsed->kind() != json::Kind::Object) return {};
  std::map<std::string, std::uint64_t> clocks;
  for (const json::Member& member : parsed->as_object()) {
    if (member.value.kind() != json::Kind::Unsigned) return {};
    clocks.insert_or_assign(member.key, member.value.as_unsigned());
  }
  return clocks;
}

std::string write_doc_clocks(const std::map<std::string, std::uint64_t>& clocks) {
  json::Writer writer;
  writer.begin_object();
  for (const auto& [doc_id, value] : clocks) writer.key(doc_id).unsigned_integer(value);
  writer.end_object();
  return std::string(writer.text().view());
}

// An entry such as "d1":[7,"ab"] becomes clock 7 with digest "ab". As with the clocks, a single
// malformed pair empties the result.
std::map<std::string, HeldVersion> read_held_versions(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || parsed->kind() != json::Kind::Object) return {};
  std::map<std::string, HeldVersion> versions;
  for (const json::Member& member : parsed->as_object()) {
    const json::Value& pair = member.value;
    // The order of the tests matters: the kind is checked before the value is used as an array,
    // and the size before elements 0 and 1 are read.
    if (pair.kind() != json::Kind::Array || pair.as_array().size() != 2) return {};
    const json::Value& clock = pair.as_array()[0];
    const json::Value& digest = pair.as_array()[1];
    if (clock.kind() != json::Kind::Unsigned || digest.kind() != json::Kind::String) return {};
    versions.insert_or_assign(member.key, HeldVersion{clock.as_unsigned(), std::string(digest.as_string().view())});
  }
  return versions;
}

std::string write_held_versions(const std::map<std::string, HeldVersion>& versions) {
  json::Writer writer;
  writer.begin_object();
  for (const auto& [doc_id, version] : versions) {
    // Clock first, digest second: read_held_versions relies on these positions.
    writer.key(doc_id).begin_array().unsigned_integer(version.clock).string(version.digest).end_array();
  }
  writer.end_object();
  return std::string(writer.text().view());
}

// ---- GetSyncState ------------------------------------------------------------------------------

SyncStateReport sync_state(EnclaveStorage& storage) {
  auto sync = storage.sync.lock();
  return SyncStateReport{sync->node_id, sync->last_hlc};
}

// ---- The hybrid logical clock ------------------------------------------------------------------

std::uint64_t next_sync_clock(EnclaveStorage& storage) {
  // Read before locking, which is harmless even if another thread issues a value in between, since
  // last + 1 still wins. With last at 1005, a wall clock of 1000 gives 1006 and one of 2000 gives
  // 2000.
  const std::uint64_t now = storage.clock.unix_millis();
  auto sync = storage.sync.lock();
  sync->last_hlc = std::max(now, one_after(sync->last_hlc));
  return sync->last_hlc;
}

void observe_sync_clock(EnclaveStorage& storage, std::uint64_t received) {
  auto sync = storage.sync.lock();
  // With last at 80, receiving 50 leaves 80 and receiving 80 gives 81, so the next value issued
  // here lies above both.
  sync->last_hlc = std::max(sync->last_hlc, one_after(received));
}

void save_sync_clock(EnclaveStorage& storage) {
  const std::uint64_t last = storage.sync.lock()->last_hlc;
  if (auto saved = write_entry(entry::kSyncLastHlc, fmt::format("{}", last)); !saved) {
    kLog.line("Warning: could not save {}: {}", entry::kSyncLastHlc, saved.error().message());
  }
}

void save_doc_clocks(EnclaveStorage& storage) {
  // The temporary lock lasts until the end of this statement, so the map is turned into text while
  // still guarded. Binding the map to a reference first and converting it in a later statement
  // would read it unguarded.
  const std::string text = write_doc_clocks(storage.sync.lock()->doc_clocks);
  if (auto saved = write_entry(entry::kSyncKeyHlc, text); !saved) {
    kLog.line("Warning: could not save {}: {}", entry::kSyncKeyHlc, saved.error().message());
  }
}

void save_held_versions(EnclaveStorage& storage) {
  const std::string text = write_held_versions(storage.sync.lock()->held_versions);
  if (auto saved = write_entry(entry::kSyncDocVersions, text); !saved) {
    kLog.line("Warning: could not save {}: {}", entry::kSyncDocVersions, saved.error().message());
  }
}

// ---- Portal login tokens -----------------------------------------------------------------------

Status set_sync_auth_token(std::string_view access_token, std::string_view credential_id, EntryWriter write) {
  // The old token is fetched before anything is written, since it is what a failed second write is
  // rolled back to. If it cannot be read, neither entry is touched.
  auto previous = read_entry(entry::kSyncAccessToken);
  if (!previous) return std::unexpected(entry_error(entry::kSyncAccessToken, previous.error()));
  if (auto written = write(entry::kSyncAccessToken, access_token); !written) {
    return fail_composed(kStoreAccessTokenFailed, written.error());
  }
  if (auto written = write(entry::kSyncCredentialId, credential_id); !written) {
    // A token must never be paired with the credential of another login.
    restore_access_token(*previous, write);
    return fail_composed(kStoreCredentialIdFailed, written.error());
  }
  return {};
}

SyncAuthTokens sync_auth_tokens() {
  return SyncAuthTokens{token_or_nothing(entry::kSyncAccessToken), token_or_nothing(entry::kSyncCredentialId)};
}

void clear_sync_auth_tokens() {
  for (const char* name : {entry::kSyncAccessToken, entry::kSyncCredentialId}) {
    (void)remove_entry(name);  // ignored: a token that stays behind is replaced at the next login
  }
}

}  // namespace hollistern::enclave::storage
