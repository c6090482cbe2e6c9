// The bridge's TOTP and push requests: glue between the bridge's messages, the enclave client, the
// push client and the reply signature.
#include "bridge/totp_push_requests.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "bridge/app_requests.h"
#include "bridge/signature.h"
#include "enclave_client/methods.h"
#include "push_client/local_request.h"
#include "push_client/push_client.h"
#include "session/session_manager.h"
#include "vault/vault_client.h"

namespace hollistern::app::bridge {
namespace {

IpcResponse error_reply(std::string message) { return ipc_response::Error{std::move(message)}; }

// `operation` on the enclave client under its lock. The outer error is the poisoned lock, which ends
// the connection; the inner result is the daemon's answer, after a lapsed daemon session has locked
// the application's too. The lock is released before the application session is touched.
template <class Operation>
auto on_daemon(const AppContext& app, Operation&& operation)
    -> Result<std::invoke_result_t<Operation, EnclaveClient&>> {
  using Answer = std::invoke_result_t<Operation, EnclaveClient&>;
  Result<Answer> answer = [&]() -> Result<Answer> {
    auto client = app.enclave->lock();
    if (!client) return std::unexpected(std::move(client.error()));
    return std::forward<Operation>(operation)(client->client());
  }();
  if (answer && !*answer) vault::follow_daemon_session_lock(app, answer->error());
  return answer;
}

}  // namespace

Result<IpcResponse> has_totp_config(const AppContext& app, const ipc_message::HasTotpConfig& request) {
  auto answer = on_daemon(
      app, [&request](EnclaveClient& client) { return app::has_totp_config(client, request.site, request.username); });
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A failed check counts as no configuration of its own; the caller then goes on without one.
  return ipc_response::TotpConfigStatus{answer->value_or(false)};
}

Result<IpcResponse> get_totp_code(const AppContext& app, const ipc_message::GetTotpCode& request) {
  if (!app.session->is_unlocked()) return refuse_while_locked(app);
  if (auto refused = spend_daemon_budget(app)) return std::move(*refused);
  auto answer = on_daemon(
      app, [&request](EnclaveClient& client) { return generate_totp_code(client, request.site, request.username); });
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return error_reply(fmt::format("{}: {}", kFailedToGenerateTotp, (*answer).error().message()));
  const std::optional<SecretString>& code = **answer;
  if (!code) return error_reply(fmt::format(fmt::runtime(kNoTotpConfigFor), request.username, request.site));
  const auto signature = sign_response_payload(json::Value::object({{"code", json::Value::string(*code)}}));
  // The code leaves for the peer in the sealed reply, whose text is written in secret memory.
  return ipc_response::TotpCode{std::string(code->view()), signature};
}

IpcResponse trigger_local_push_request(const AppContext& app, const ipc_message::TriggerLocalPushRequest& request) {
  auto created = push_client::trigger_local_push_request(
      app, {request.site, request.username, request.ip_address, request.user_agent, request.location});
  if (!created) return error_reply(fmt::format("{}: {}", kFailedToCreatePushRequest, created.error().message()));
  return ipc_response::PushRequestCreated{std::move(*created)};
}

IpcResponse get_push_approval_status(const AppContext& app, const ipc_message::GetPushApprovalStatus& request) {
  const push_client::ApprovalStatus status = push_client::request_status(*app.push->lock(), request.request_id);
  return ipc_response::PushApprovalStatus{std::string(json::wire_name(status))};
}

IpcResponse get_push_totp_code(const AppContext& app, const ipc_message::GetPushTotpCode& request) {
  if (!app.session->is_unlocked()) return refuse_while_locked(app);
  const std::optional<SecretString> code = app.push->lock()->get_totp_code(request.request_id);
  if (!code) return error_reply(fmt::format(fmt::runtime(kTotpCodeNotFoundFor), request.request_id));
  // The code leaves for the peer in the sealed reply, as above.
  return ipc_response::PushTotpCode{std::string(code->view())};
}

}  // namespace hollistern::app::bridge
