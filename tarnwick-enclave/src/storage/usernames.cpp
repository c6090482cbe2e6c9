// The username registry, its maintenance over the site records, and its stored form.
#include "storage/usernames.h"

#include <algorithm>
#include <set>

#include "hollistern/json_codec.h"
#include "hollistern/text.h"
#include "storage/keyring.h"
#include "types/records.h"

namespace hollistern::enclave::storage {
namespace {

// The lowest id from 0 to 15 that `registry` does not use.
std::optional<std::uint8_t> lowest_free_id(const UsernameMap& registry) {
  // Ids freed by removal or deduplication are handed out again: with 0, 1 and 3 in use the result
  // is 2.
  for (std::size_t id = 0; id < kMaxUsernames; ++id) {
    if (!registry.contains(static_cast<std::uint8_t>(id))) return static_cast<std::uint8_t>(id);
  }
  return std::nullopt;
}

// Compares bytes exactly, unlike duplicate_key, so "Alice" and "alice" can hold two ids until
// deduplicate_usernames merges them.
std::optional<std::uint8_t> id_of(const UsernameMap& registry, std::string_view username) {
  for (const auto& [id, name] : registry) {
    if (name == username) return id;
  }
  return std::nullopt;
}

// The form in which two names count as duplicates: trimmed of Unicode white space at both ends,
// then lower-cased. Malformed bytes are kept as they are, so they stay distinct from characters.
std::string duplicate_key(std::string_view name) { return text::to_lower_unicode(text::trim_white_space(name)); }

bool belongs_to_site(std::string_view key, std::string_view site) {
  // For site "example.com" this accepts "example.com" and "example.com#2" but not
  // "example.com.au". The prefix and size tests come first, which keeps the index inside the key.
  return key.starts_with(site) && (key.size() == site.size() || key[site.size()] == '#');
}

// Removes later repeats of an id, keeping each id's first place.
void drop_repeated_ids(Bytes& ids) {
  std::set<std::uint8_t> seen;
  // insert reports false for an id already seen, so 3, 1, 3 becomes 3, 1.
  std::erase_if(ids, [&](std::uint8_t id) { return !seen.insert(id).second; });
}

}  // namespace

UsernameMap username_registry(EnclaveStorage& storage) { return *storage.username_registry.lock(); }

// One lock covers the search, the choice of id and the insertion, so two callers cannot pick the
// same free id. The change is in memory only; save_username_registry writes it out.
Result<std::uint8_t> register_username(EnclaveStorage& storage, std::string_view username) {
  auto registry = storage.username_registry.lock();
  if (auto id = id_of(*registry, username)) return *id;
  auto id = lowest_free_id(*registry);
  if (!id) return fail(kUsernameRegistryFull);
  registry->emplace(*id, std::string(username));
  return *id;
}

// Gathers ids under the store's lock, then resolves them under the registry's, never holding both.
// The sets make the result free of repeats and sorted by name in byte order.
std::vector<std::string> site_usernames(EnclaveStorage& storage, std::string_view site) {
  std::set<std::uint8_t> ids;
  {
    auto store = storage.site_metadata.lock();
    for (const auto& [key, record] : *store) {
      if (belongs_to_site(key, site)) ids.insert(record.username_ids.begin(), record.username_ids.end());
    }
  }
  std::set<std::string> names;
  {
    auto registry = storage.username_registry.lock();
    for (std::uint8_t id : ids) {
      // An id without a registry entry, such as one left in a record after remove_username, is
      // skipped.
      if (auto found = registry->find(id); found != registry->end()) names.insert(found->second);
    }
  }
  return {names.begin(), names.end()};
}

DeduplicationCounts deduplicate_usernames(EnclaveStorage& storage) {
  // Both locks are held throughout, so that no other thread sees names erased while records still
  // carry the old ids. Code that needs both must take them in this order, store first, or it can
  // deadlock.
  auto store = storage.site_metadata.lock();
  auto registry = storage.username_registry.lock();
  // The map is in id order, so the first id seen with a key is the lowest and survives.
  std::map<std::string, std::uint8_t> survivor_of_key;
  std::map<std::uint8_t, std::uint8_t> replaced_by;
  for (const auto& [id, name] : *registry) {
    // emplace keeps an existing entry, so 0 "Alice" and 2 " alice " share one key and 2 is mapped
    // to 0. A survivor is never itself replaced, so one look-up per id is enough later.
    auto [survivor, inserted] = survivor_of_key.emplace(duplicate_key(name), id);
    if (!inserted) replaced_by.emplace(id, survivor->second);
  }
  // Erased only after the scan, since erasing the current entry would invalidate the loop's
  // iterator.
  for (const auto& [id, survivor] : replaced_by) registry->erase(id);
  if (!replaced_by.empty()) {
    for (auto& [key, record] : *store) {
      for (std::uint8_t& id : record.username_ids) {
        if (auto found = replaced_by.find(id); found != replaced_by.end()) id = found->second;
      }
      // Rewriting can create repeats: ids 0, 2 become 0, 0 when 2 maps to 0.
      drop_repeated_ids(record.username_ids);
    }
  }
  return {replaced_by.size(), registry->size()};
}

std::optional<std::string> remove_username(EnclaveStorage& storage, std::uint8_t id) {
  auto registry = storage.username_registry.lock();
  auto found = registry->find(id);
  if (found == registry->end()) return std::nullopt;
  // The name is moved out first because erase destroys the entry.
  std::string name = std::move(found->second);
  registry->erase(found);
  return name;
}

Result<std::size_t> rebuild_username_registry(EnclaveStorage& storage) {
  std::vector<std::string> listed;
  {
    auto store = storage.site_metadata.lock();
    for (const auto& [key, record] : *store)
      listed.insert(listed.end(), record.usernames.begin(), record.usernames.end());
  }
  auto registry = storage.username_registry.lock();
  // Works on a copy, so running out of ids midway leaves the live registry as it was: with 15
  // names and two new ones, the first fits, the second fails, and neither is kept.
  UsernameMap rebuilt = *registry;
  std::size_t added = 0;
  for (const std::string& name : listed) {
    // Tests whether an id was found, not its value, so id 0 counts as present.
    if (id_of(rebuilt, name)) continue;
    auto id = lowest_free_id(rebuilt);
    if (!id) return fail(kUsernameRegistryFull);
    rebuilt.emplace(*id, name);
    ++added;
  }
  *registry = std::move(rebuilt);
  return added;
}

Status save_username_registry(EnclaveStorage& storage) {
  // The registry is copied under its lock, which is released before serialising and saving.
  const SecretString json = write_username_registry(username_registry(storage));
  return save_encrypted_entry(storage, entry::kUsernameRegistry, json);
}

Status load_username_registry(EnclaveStorage& storage) {
  auto text = load_encrypted_entry(storage, entry::kUsernameRegistry);
  if (!text) return std::unexpected(text.error());
  UsernameMap loaded;
  // A missing entry leaves the map empty, and that empty map then replaces the one in memory. A
  // read or parse error returns earlier and keeps the current registry.
  if (*text) {
    auto parsed = json::from_json_text<UsernameRegistry>((*text)->view());
    if (!parsed) return fail_composed("Failed to parse username_registry", parsed.error());
    loaded = std::move(parsed->usernames);
  }
  *storage.username_registry.lock() = std::move(loaded);
  return {};
}

}  // namespace hollistern::enclave::storage
