// The dispatcher: one `handle` overload per action, chosen by std::visit; a Request variant without
// its overload does not compile.
#include "handler/handler.h"

#include <utility>

#include "handler/actions.h"

namespace hollistern::host {

SyncTracker& sync_tracker(HostState& state) {
  if (!state.tracker) state.tracker = load_sync_tracker(state.key_store, state.user_name, state.clock);
  return *state.tracker;
}

Response handle_request(Request request, HostState& state) {
  return std::visit([&state](auto& action) { return handle(std::move(action), state); }, request);
}

json::Value data_object(json::Object members) { return json::Value::object(std::move(members)); }

}  // namespace hollistern::host
