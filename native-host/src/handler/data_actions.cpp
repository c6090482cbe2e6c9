// The extension's own payloads in the key store: its configuration (a ConfigData record, checked and
// stored in canonical form), its site data (opaque bytes, standard Base64 in, base64url out), and
// the purge of everything the host keeps there.
#include <fmt/format.h>

#include <string>
#include <utility>

#include "diagnostics/host_log.h"
#include "handler/actions.h"
#include "hollistern/codec.h"
#include "keyring_storage/keyring_storage.h"
#include "messaging/records.h"

namespace hollistern::host {
namespace {

Response storage_failure(std::string_view context, const StorageError& error) {
  return Response::failure(fmt::format("{}: {}", context, fmt_storage_error(error)));
}

// Saves after an action whose reply does not depend on the save: a failure is only written as the
// error record.
void save_quietly(HostState& state) {
  (void)save_sync_tracker(state.key_store, state.user_name,
                          sync_tracker(state));  // failure already logged; the reply stands
}

}  // namespace

Response handle(request::StoreConfig request, HostState& state) {
  auto config = json::from_json<ConfigData>(request.config);
  if (!config) return Response::failure(fmt::format("Invalid config format: {}", config.error().message()));
  const SecretString stored = json::to_json(*config);
  if (auto saved = store_chunked(state.key_store, state.user_name, kConfigKind, crypto::bytes_of(stored)); !saved) {
    return storage_failure("Failed to store config", saved.error());
  }
  mark_config_dirty(sync_tracker(state));
  save_quietly(state);
  return Response::ok();
}

Response handle(request::RetrieveConfig, HostState& state) {
  auto stored = retrieve_chunked(state.key_store, state.user_name, kConfigKind);
  if (!stored) return storage_failure("Failed to retrieve config", stored.error());
  if (!*stored) return Response::ok();
  auto config = read_json_text<ConfigData>((*stored)->view());
  if (!config) {
    return storage_failure("Failed to retrieve config",
                           StorageError{StorageError::Kind::Serialization, config.error().message()});
  }
  // The canonical text always reads back as JSON.
  return Response::ok(*parse_json(json::to_json(*config)));
}

Response handle(request::DeleteConfig, HostState& state) {
  if (auto deleted = delete_config_data(state.key_store, state.user_name); !deleted) {
    return storage_failure("Failed to delete config", deleted.error());
  }
  mark_config_dirty(sync_tracker(state));
  save_quietly(state);
  return Response::ok();
}

Response handle(request::StoreSites request, HostState& state) {
  auto bytes = decode_standard_base64(request.data);
  if (!bytes) return Response::failure(fmt::format("Invalid base64 data: {}", bytes.error().message()));
  if (auto saved = store_chunked(state.key_store, state.user_name, kSitesKind, bytes->span()); !saved) {
    return storage_failure("Failed to store sites", saved.error());
  }
  log_info("Stored {} bytes of site data", bytes->size());
  save_quietly(state);
  return Response::ok();
}

Response handle(request::RetrieveSites, HostState& state) {
  auto stored = retrieve_chunked(state.key_store, state.user_name, kSitesKind);
  if (!stored) return storage_failure("Failed to retrieve sites", stored.error());
  if (!*stored) return Response::ok();
  return Response::ok(data_object({{"data", json::Value::string(codec::base64url_encode((*stored)->span()))}}));
}

Response handle(request::DeleteSites, HostState& state) {
  if (auto deleted = delete_sites_data(state.key_store, state.user_name); !deleted) {
    return storage_failure("Failed to delete sites", deleted.error());
  }
  clear_site_bits(sync_tracker(state));
  save_quietly(state);
  return Response::ok();
}

Response handle(request::PurgeAll, HostState& state) {
  log_info("PURGE requested - deleting ALL keyring data");
  PurgeResult result = purge_all_data(state.key_store, state.user_name);
  // The key store holds no tracker until the next action that saves one.
  state.tracker = sync_tracker_new(state.clock);
  log_info("Purge complete: config={}, sites={}, sync_tracker={}", result.config_deleted, result.sites_deleted,
           result.sync_tracker_deleted);
  json::Array errors;
  for (std::string& e : result.errors) errors.push_back(json::Value::string(std::move(e)));
  return Response::ok(data_object({{"config_deleted", json::Value::boolean(result.config_deleted)},
                                   {"errors", json::Value::array(std::move(errors))},
                                   {"sites_deleted", json::Value::boolean(result.sites_deleted)},
                                   {"sync_tracker_deleted", json::Value::boolean(result.sync_tracker_deleted)}}));
}

}  // namespace hollistern::host
