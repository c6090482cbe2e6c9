// The dispatcher: one `handle` overload per action, chosen by std::visit; a Request variant without
// its overload does not compile.
#include "handler/handler.h"

#include <utility>

#include "handler/actions.h"

namespace hollistern::host {

Response handle_request(Request request, HostState& state) {
  return std::visit([&state](auto& action) { return handle(std::move(action), state); }, request);
}

json::Value data_object(json::Object members) { return json::Value::object(std::move(members)); }

}  // namespace hollistern::host
