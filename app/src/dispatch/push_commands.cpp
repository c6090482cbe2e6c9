// The push commands: thin layers over the push client under its lock.
#include "dispatch/push_commands.h"

#include <algorithm>
#include <utility>

#include "core/notify.h"
#include "enclave_client/methods.h"
#include "hollistern/log.h"
#include "push_client/local_request.h"
#include "push_client/registration.h"

namespace hollistern::app::dispatch {
namespace {

// Carries out the page's push commands on one shared push client, which is reached through its
// lock. Most commands lock for a single expression, so the lock is released as soon as the call
// returns. Approval is the long path: it copies the pending list, gets a code from the daemon with
// the push lock free, shows the code, then locks again to store it and send the decision.
// Registrations on their way to the page lose their token first.
const Logger kApproveLog("[ApprovePush] ");

void show_code(const push_client::PushRequest& request, const SecretString& code) {
  DesktopNotification notification;
  notification.summary = std::string(kCodeNotificationSummary);
  // The format is checked only at run time, so its two placeholders must match these arguments in
  // order: site "example.com" and code "123456" give "Your 2FA code for example.com", a blank
  // line, then "123456".
  notification.body = fmt::format(fmt::runtime(kCodeNotificationBody), request.site, code.view());
  notification.expires_after = kCodeNotificationExpiry;
  notification.transient = true;
  // The page has the code as well: a notice that cannot be shown does not stop the approval.
  if (auto shown = show_desktop_notification(notification); !shown) {
    kApproveLog.line("✗ Failed to show OS notification: {}", shown.error().chain());
  }
  // The body held the code: it is not left in freed memory.
  notification.body.assign(notification.body.size(), '\0');
}

// Takes the record by value, so blanking the token changes only what goes to the page. Both
// commands that return a registration pass through here.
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

Result<SecretString> approve_push_request(const Call& call, Text request_id) {
  const AppContext& app = call.app;
  // This is a copy taken under a lock that ends with the statement; `request` points into it and
  // stays valid while the client's own list changes.
  const std::vector<push_client::PushRequest> pending = app.push->lock()->get_pending_requests();
  const auto request =
      std::ranges::find_if(pending, [&](const push_client::PushRequest& r) { return r.request_id == request_id; });
  if (request == pending.end()) return fail(fmt::format(fmt::runtime(kRequestNotFound), request_id));

  // The push lock is not held during the daemon exchange, so other push commands need not wait for
  // it.
  auto code = vault::with_vault_client(
      app, [&](EnclaveClient& client) { return app::generate_totp_code(client, request->site, request->username); });
  if (!code) return std::unexpected(std::move(code.error()));
  // Two layers are unwrapped: the outer result is the exchange, the inner optional is empty when
  // the site and user have no TOTP configuration.
  if (!*code) return fail(fmt::format(fmt::runtime(kNoTotpConfiguration), request->site, request->username));

  show_code(*request, **code);
  // One lock covers both calls, so no other holder sees the code stored but the approval not yet
  // handed over. The code goes in first, so it is there once the decision is sent.
  auto client = app.push->lock();
  client->store_totp_code(request_id, **code);
  if (auto sent = client->send_approval(request_id, true); !sent) return std::unexpected(std::move(sent.error()));
  return std::move(**code);
}

Status start_push_client(const Call& call) { return call.app.push->lock()->start(); }

Status stop_push_client(const Call& call) { return call.app.push->lock()->stop(); }

Result<std::string> get_push_connection_state(const Call& call) {
  return std::string(json::wire_name(call.app.push->lock()->get_state()));
}

Status set_push_approval_active(const Call& call) {
  call.app.push_approval->active.store(true);
  return {};
}

Status set_push_approval_inactive(const Call& call) {
  call.app.push_approval->active.store(false);
  return {};
}

Result<push_client::PushConfig> register_push_device(const Call& call, OptionalText device_name) {
  auto adopted = call.app.push->lock()->register_device(std::move(device_name));
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  return page_form(std::move(*adopted));
}

Status revoke_push_device(const Call&) { return push_client::delete_push_config(); }

Result<std::optional<push_client::PushConfig>> get_push_device_config(const Call&) {
  // Checked first so that no registration gives null, while one that exists but fails to load
  // gives an error.
  if (!push_client::push_config_exists()) return std::optional<push_client::PushConfig>();
  auto stored = push_client::load_push_config();
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::optional<push_client::PushConfig>(page_form(std::move(*stored)));
}

}  // namespace hollistern::app::dispatch
