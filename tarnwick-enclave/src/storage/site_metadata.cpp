// The site-metadata store and its stored form.
#include "storage/site_metadata.h"

#include <fmt/format.h>

#include "hollistern/json.h"
#include "hollistern/json_codec.h"
#include "hollistern/log.h"
#include "storage/keyring.h"

namespace hollistern::enclave::storage {
namespace {
// Keeps the site records in one locked map and moves that map whole to and from a single encrypted
// key-store entry. Edits change memory only and last once save_site_metadata has run. Loading
// swaps in the stored map, so edits not saved by then are lost.
constexpr Logger kLog("[Enclave Storage] ");
}  // namespace

Result<SiteMetadata> get_site_metadata(EnclaveStorage& storage, std::string_view key) {
  auto store = storage.site_metadata.lock();
  auto found = store->find(std::string(key));
  if (found == store->end()) return fail(fmt::format(kNoMetadataFound, key));
  // Copied out while the lock is held, so the caller's edits never reach the store.
  return found->second;
}

Status set_site_metadata(EnclaveStorage& storage, std::string_view key, SiteMetadata metadata) {
  return update_site_metadata(storage, key, [&](SiteMetadata& stored) {
    // Both rescues must come before the assignment below overwrites the stored record. Only an
    // empty map is rescued, and maps are not merged: with a stored counter ann=3, an incoming
    // empty map keeps it, but an incoming bob=1 drops ann.
    if (metadata.totp_configs.empty()) metadata.totp_configs = std::move(stored.totp_configs);
    if (metadata.password_counters.empty()) metadata.password_counters = std::move(stored.password_counters);
    stored = std::move(metadata);
  });
}

void delete_site_metadata(EnclaveStorage& storage, std::string_view key) {
  storage.site_metadata.lock()->erase(std::string(key));
}

SecretString write_site_metadata_store(const std::map<std::string, SiteMetadata>& store) {
  return json::to_json(store);
}

Result<std::map<std::string, SiteMetadata>> read_site_metadata_store(std::string_view text) {
  return json::from_json_text<std::map<std::string, SiteMetadata>>(text);
}

Status save_site_metadata(EnclaveStorage& storage) {
  std::size_t sites = 0;
  SecretString text;
  {
    // Locked only while the text is built, not during the key-store write; a change made after
    // this block waits for the next save.
    auto store = storage.site_metadata.lock();
    sites = store->size();
    text = write_site_metadata_store(*store);
  }
  kLog.line("SAVE: writing {} site records to {}", sites, entry::kSiteMetadata);
  auto saved = save_encrypted_entry(storage, entry::kSiteMetadata, text);
  if (!saved) {
    kLog.line("SAVE: {} not written: {}", entry::kSiteMetadata, saved.error().message());
    return saved;
  }
  kLog.line("SAVE: {} written", entry::kSiteMetadata);
  return {};
}

Status load_site_metadata(EnclaveStorage& storage) {
  auto text = load_encrypted_entry(storage, entry::kSiteMetadata);
  if (!text) return std::unexpected(text.error());
  // Filled apart from the live store, so a failed read or parse returns with memory untouched.
  std::map<std::string, SiteMetadata> loaded;
  if (*text) {
    auto parsed = read_site_metadata_store((*text)->view());
    if (!parsed) return fail_composed("Failed to parse site_metadata", parsed.error());
    loaded = std::move(*parsed);
  }
  *storage.site_metadata.lock() = std::move(loaded);
  return {};
}

}  // namespace hollistern::enclave::storage
