// The push commands: thin layers over the push client under its lock.
#include "dispatch/push_commands.h"

#include <utility>

#include "push_client/local_request.h"

namespace hollistern::app::dispatch {

Result<std::string> trigger_local_push_request(const Call& call, Text site, Text username, OptionalText ip_address,
                                               OptionalText user_agent, OptionalText location) {
  return push_client::trigger_local_push_request(
      call.app, {std::move(site), std::move(username), std::move(ip_address), std::move(user_agent),
                 std::move(location)});
}

Result<std::vector<push_client::PushRequest>> get_pending_push_requests(const Call& call) {
  return call.app.push->lock()->get_pending_requests();
}

Result<std::string> get_push_approval_status(const Call& call, Text request_id) {
  return std::string(json::wire_name(push_client::request_status(*call.app.push->lock(), request_id)));
}

Status deny_push_request(const Call& call, Text request_id) {
  return call.app.push->lock()->send_approval(request_id, false);
}

}  // namespace hollistern::app::dispatch
