// The table of store loads, one row per moment.
#include "storage/store_loads.h"

#include <array>
#include <span>
#include <string_view>

#include "hollistern/log.h"
#include "storage/notes.h"
#include "storage/passkey_store.h"
#include "storage/site_metadata.h"
#include "storage/sso.h"
#include "storage/usernames.h"

namespace hollistern::enclave::storage {
namespace {

constexpr Logger kLog("[Enclave] ");

struct Loader {
  Status (*load)(EnclaveStorage&);
  // Logged with the failure's text ("{warning}: {text}") when the load fails; empty: dropped silently.
  std::string_view warning = {};
};

// An empty registry is filled from the site metadata, and saved when that added a name.
Status rebuild_empty_username_registry(EnclaveStorage& storage) {
  if (!username_registry(storage).empty()) return {};
  auto added = rebuild_username_registry(storage);
  if (!added) return std::unexpected(added.error());
  if (*added == 0) return {};
  return save_username_registry(storage);
}

// The stored registry; one that cannot be read is rebuilt from the site metadata and saved.
Status load_or_rebuild_username_registry(EnclaveStorage& storage) {
  if (load_username_registry(storage)) return {};
  auto added = rebuild_username_registry(storage);
  if (!added) return std::unexpected(added.error());
  return save_username_registry(storage);
}

constexpr Loader kAtStartup[] = {
    {load_site_metadata},
    {load_username_registry},
    {load_sso_associations, "Warning: Failed to load sso_associations from keyring"},
    {rebuild_empty_username_registry},
    {load_passkeys},
};
constexpr Loader kAfterSetup[] = {
    {load_site_metadata},
    {load_sso_associations, "Warning: Failed to reload sso_associations"},
    {load_or_rebuild_username_registry},
    {load_passkeys},
    {load_notes_vault},
};
constexpr Loader kAfterSelfLoad[] = {
    {load_site_metadata}, {load_username_registry}, {load_sso_associations}, {load_passkeys}, {load_notes_vault},
};
constexpr Loader kAfterUnlock[] = {
    {load_site_metadata},
    {load_username_registry},
    {load_sso_associations},
};

// By StoreLoad.
constexpr std::array<std::span<const Loader>, 4> kLoads{kAtStartup, kAfterSetup, kAfterSelfLoad, kAfterUnlock};
static_assert(static_cast<std::size_t>(StoreLoad::AfterUnlock) + 1 == kLoads.size(), "one row for each moment");

}  // namespace

void load_stores(EnclaveStorage& storage, StoreLoad moment) {
  for (const Loader& loader : kLoads[static_cast<std::size_t>(moment)]) {
    // A failure is dropped after its line: the store keeps what it holds in memory and is read again
    // at the next set-up, self-load or unlock.
    const Status loaded = loader.load(storage);
    if (!loaded && !loader.warning.empty()) kLog.line("{}: {}", loader.warning, loaded.error().message());
  }
}

}  // namespace hollistern::enclave::storage
