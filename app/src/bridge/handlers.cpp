// The bridge's request handlers. A handler that needs blocking work hands it to the worker pool;
// the short steps (the session manager's flags) run on the connection's own thread.
#include "bridge/handlers.h"

#include <concepts>
#include <string>

#include "bridge/app_requests.h"
#include "bridge/passkey_requests.h"
#include "bridge/password_requests.h"
#include "bridge/site_requests.h"
#include "bridge/totp_push_requests.h"
#include "bridge/worker.h"

namespace hollistern::app::bridge {
namespace {

namespace asio = boost::asio;
using Reply = Result<std::optional<IpcResponse>>;

Reply reply(IpcResponse response) { return std::optional<IpcResponse>(std::move(response)); }
// A handler's error ends the connection without a reply. Only for that exact type, so a bare reply
// kind still picks the overload above.
template <std::same_as<Result<IpcResponse>> Answer>
Reply reply(Answer response) {
  if (!response) return std::unexpected(std::move(response.error()));
  return reply(std::move(*response));
}

// A second "auth" is dropped: no reply and no second token check.
asio::awaitable<Reply> handle(const HandlerContext&, ipc_message::Auth&) { co_return std::optional<IpcResponse>{}; }

// The lock state and the seconds left before the automatic lock; changes nothing.
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::Ping&) {
  const session::SessionManager& session = *context.handles.app->session;
  co_return reply(
      ipc_response::Pong{.session_locked = !session.is_unlocked(), .time_until_lock = session.get_time_until_lock()});
}

// `Step(app, request)` on the worker pool; the connection waits for its reply without holding an
// I/O thread.
template <auto Step, class Request>
asio::awaitable<Reply> on_worker_pool(const HandlerContext& context, Request& request) {
  const AppContext& app = *context.handles.app;
  co_return reply(co_await on_worker(context.workers, [&app, &request] { return Step(app, request); }));
}

// The PIN check runs Argon2id and reads the key store; the unlock talks to the daemon.
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::UnlockWithPin& request) {
  return on_worker_pool<&unlock_with_pin>(context, request);
}
// Whether the window exists is the shell's to say, which may take a trip to its thread.
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::ShowPasswordGenerator& request) {
  return on_worker_pool<&show_password_generator>(context, request);
}
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::ShowAuthenticator& request) {
  return on_worker_pool<&show_authenticator>(context, request);
}

// The TOTP requests talk to the daemon and sign; the push requests may bring the window forward or
// show a notification, which may wait for the shell or the notification service.
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::HasTotpConfig& request) {
  return on_worker_pool<&has_totp_config>(context, request);
}
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::GetTotpCode& request) {
  return on_worker_pool<&get_totp_code>(context, request);
}
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::TriggerLocalPushRequest& request) {
  return on_worker_pool<&trigger_local_push_request>(context, request);
}
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::GetPushApprovalStatus& request) {
  return on_worker_pool<&get_push_approval_status>(context, request);
}
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::GetPushTotpCode& request) {
  return on_worker_pool<&get_push_totp_code>(context, request);
}

// Site data and the signing key: daemon commands, key-store reads and signatures.
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::GetSiteUsernames& request) {
  return on_worker_pool<&get_site_usernames>(context, request);
}
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::GetSiteMetadata& request) {
  return on_worker_pool<&get_site_metadata>(context, request);
}
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::SsoCredentialsRequest& request) {
  return on_worker_pool<&sso_credentials>(context, request);
}
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::GetSigningPublicKey& request) {
  return on_worker_pool<&get_signing_public_key>(context, request);
}

// The daemon, the notification server and the key store all block.
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::PasswordRequest& request) {
  return on_worker_pool<&password_request>(context, request);
}
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::TotpSubmitted& request) {
  return on_worker_pool<&totp_submitted>(context, request);
}
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::TotpEstablished& request) {
  return on_worker_pool<&totp_established>(context, request);
}

// The passkey prompts wait for the user on the connection's own coroutine, which holds no thread while
// it sleeps.
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::CreatePasskey& request) {
  return create_passkey(context, request);
}
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::SignPasskeyChallenge& request) {
  return sign_passkey_challenge(context, request);
}
// The daemon's passkey store is reached through the enclave client.
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::ListPasskeys& request) {
  return on_worker_pool<&list_passkeys>(context, request);
}
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::GetPasskeysForRp& request) {
  return on_worker_pool<&get_passkeys_for_rp>(context, request);
}
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::RemovePasskey& request) {
  return on_worker_pool<&remove_passkey>(context, request);
}
// The active-credential table is one short step under the manager's lock.
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::SetActivePasskeyForRp& request) {
  co_return reply(set_active_passkey_for_rp(*context.handles.app, request));
}
asio::awaitable<Reply> handle(const HandlerContext& context, ipc_message::GetActivePasskeyForRp& request) {
  co_return reply(get_active_passkey_for_rp(*context.handles.app, request));
}

}  // namespace

asio::awaitable<Reply> dispatch(const HandlerContext& context, IpcMessage& message) {
  co_return co_await std::visit([&context](auto& request) { return handle(context, request); }, message);
}

}  // namespace hollistern::app::bridge
