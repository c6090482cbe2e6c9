// The push commands: thin layers over the push client under its lock.
#include "dispatch/push_commands.h"

#include <utility>

#include "push_client/local_request.h"
#include "push_client/registration.h"

namespace hollistern::app::dispatch {
namespace {

push_client::PushConfig page_form(push_client::PushConfig config) {
  config.registration_token = SecretString();
  return config;
}

}  // namespace

Result<std::string> trigger_local_push_request(const Call& call, Text site, Text username, OptionalText ip_address,
                                               OptionalText user_agent, OptionalText location) {
  return push_client::trigger_local_push_request(call.app, {std::move(site), std::move(username), std::move(ip_address),
                                                            std::move(user_agent), std::move(location)});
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

Result<push_client::PushConfig> register_push_device(const Call& call, OptionalText device_name) {
  auto adopted = call.app.push->lock()->register_device(std::move(device_name));
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  return page_form(std::move(*adopted));
}

Status revoke_push_device(const Call&) { return push_client::delete_push_config(); }

Result<std::optional<push_client::PushConfig>> get_push_device_config(const Call&) {
  if (!push_client::push_config_exists()) return std::optional<push_client::PushConfig>();
  auto stored = push_client::load_push_config();
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::optional<push_client::PushConfig>(page_form(std::move(*stored)));
}

}  // namespace hollistern::app::dispatch
