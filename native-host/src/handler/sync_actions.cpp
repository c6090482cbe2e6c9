// The extension's synchronisation bookkeeping. Every change of the tracker is saved before the reply,
// because the browser starts a new host for every one-shot message: a change kept only in memory
// would be lost with the process.
#include <fmt/format.h>

#include <utility>

#include "diagnostics/host_log.h"
#include "handler/actions.h"
#include "keyring_storage/keyring_storage.h"

namespace hollistern::host {
namespace {

// Saves a change the extension asked for; its reply tells whether the change was kept.
Response save_change(HostState& state) {
  if (auto saved = save_sync_tracker(state.key_store, state.user_name, sync_tracker(state)); !saved) {
    return Response::failure(fmt::format("Failed to save sync tracker: {}", fmt_storage_error(saved.error())));
  }
  return Response::ok();
}

}  // namespace

Response handle(request::StoreSyncTracker request, HostState& state) {
  // Read as a tracker, so that what is stored is also what the host then holds and saves.
  auto tracker = json::from_json<SyncTracker>(request.tracker);
  if (!tracker) return Response::failure(fmt::format("Invalid sync tracker format: {}", tracker.error().message()));
  if (auto stored = store_sync_tracker_blob(state.key_store, state.user_name, write_sync_tracker(*tracker)); !stored) {
    return Response::failure(fmt::format("Failed to store sync tracker: {}", fmt_storage_error(stored.error())));
  }
  state.tracker = std::move(*tracker);
  return Response::ok();
}

Response handle(request::RetrieveSyncTracker, HostState& state) {
  auto text = load_sync_tracker_blob(state.key_store, state.user_name);
  if (!text) {
    return Response::failure(fmt::format("Failed to retrieve sync tracker: {}", fmt_storage_error(text.error())));
  }
  if (!*text) return Response::ok();
  auto value = parse_json(**text);
  if (!value) return Response::failure(fmt::format("Failed to parse sync tracker: {}", value.error().message()));
  return Response::ok(std::move(*value));
}

Response handle(request::GetSyncMetadata, HostState& state) {
  const SyncTracker& t = sync_tracker(state);
  return Response::ok(data_object({{"config_dirty", json::Value::boolean(t.config_dirty)},
                                   {"deleted_site_count", json::Value::unsigned_integer(deleted_site_count(t))},
                                   {"dirty_site_count", json::Value::unsigned_integer(dirty_site_count(t))},
                                   {"last_sync", json::Value::unsigned_integer(t.last_sync)},
                                   {"sync_version", json::Value::unsigned_integer(t.sync_version)}}));
}

Response handle(request::MarkConfigDirty, HostState& state) {
  mark_config_dirty(sync_tracker(state));
  return save_change(state);
}

Response handle(request::MarkSiteDirty request, HostState& state) {
  if (auto marked = mark_site_dirty(sync_tracker(state), request.index); !marked) {
    return Response::failure(marked.error().message());
  }
  return save_change(state);
}

Response handle(request::MarkSiteDeleted request, HostState& state) {
  if (auto marked = mark_site_deleted(sync_tracker(state), std::move(request.site), std::move(request.username));
      !marked) {
    return Response::failure(marked.error().message());
  }
  return save_change(state);
}

Response handle(request::ClearSyncFlags, HostState& state) {
  clear_sync_state(sync_tracker(state), state.clock);
  (void)save_sync_tracker(state.key_store, state.user_name,
                          sync_tracker(state));  // failure already logged; the reply stands
  return Response::ok();
}

}  // namespace hollistern::host
