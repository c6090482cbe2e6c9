// The site-metadata store: per-site password rules, usernames, TOTP configurations and password
// counters, by site-metadata key. Held in memory; saved whole to the key-store entry
// "site_metadata" as an encrypted JSON object from key to record.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "hollistern/error.h"
#include "storage/enclave_storage.h"
#include "types/records.h"

namespace hollistern::enclave::storage {

// Keeps the store, and the key-store value it is saved in, to a bounded size.
constexpr std::size_t kMaxSites = 500;

// The key's record. Fails with "No metadata found for site: {key}" when none is stored (callers
// tell a site without rules from one whose rules are all empty). Takes the store's lock.
Result<SiteMetadata> get_site_metadata(EnclaveStorage& storage, std::string_view key);

// Stores `metadata` as the key's record. The application's copy of a record carries no TOTP
// configurations or password counters, so an empty map in `metadata` keeps the stored one. A new
// key is refused with "Site limit reached (500)" once 500 records exist.
Status set_site_metadata(EnclaveStorage& storage, std::string_view key, SiteMetadata metadata);

// Whether creating a record counts against kMaxSites. TOTP configurations may create records past
// it; every other change may not.
enum class SiteLimit { Enforced, NotApplied };

// Runs `change` on the key's record under the store's lock, creating an empty record for a new key
// (refused at the limit as above unless `limit` says otherwise). For the generators that change one
// part of a record.
template <class Change>
auto update_site_metadata(EnclaveStorage& storage, std::string_view key, Change&& change,
                          SiteLimit limit = SiteLimit::Enforced)
    -> Result<decltype(change(std::declval<SiteMetadata&>()))>;

void delete_site_metadata(EnclaveStorage& storage, std::string_view key);

// The whole store as its stored JSON text (a JSON object from key to record).
SecretString write_site_metadata_store(const std::map<std::string, SiteMetadata>& store);
Result<std::map<std::string, SiteMetadata>> read_site_metadata_store(std::string_view json);

// Writes the whole store to "site_metadata", encrypted. Fails with "No passphrase data configured"
// (and writes nothing) without a storage key, or with the key store's error. Takes the store's lock
// while it copies the store.
Status save_site_metadata(EnclaveStorage& storage);

// Replaces the in-memory store with the stored one; a missing entry leaves an empty store.
Status load_site_metadata(EnclaveStorage& storage);

inline constexpr char kSiteLimitReached[] = "Site limit reached ({})";
inline constexpr char kNoMetadataFound[] = "No metadata found for site: {}";

template <class Change>
auto update_site_metadata(EnclaveStorage& storage, std::string_view key, Change&& change, SiteLimit limit)
    -> Result<decltype(change(std::declval<SiteMetadata&>()))> {
  auto store = storage.site_metadata.lock();
  auto found = store->find(std::string(key));
  if (found == store->end()) {
    if (limit == SiteLimit::Enforced && store->size() >= kMaxSites)
      return fail(fmt::format(kSiteLimitReached, kMaxSites));
    found = store->emplace(std::string(key), SiteMetadata{}).first;
  }
  if constexpr (std::is_void_v<decltype(change(found->second))>) {
    change(found->second);
    return {};
  } else {
    return change(found->second);
  }
}

}  // namespace hollistern::enclave::storage
