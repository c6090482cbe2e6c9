// The bridge's passkey requests: glue between the bridge's messages, the passkey request manager that
// the page's approval commands decide in, the daemon's passkey store and the window "main".
#include "bridge/passkey_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "bridge/app_requests.h"
#include "bridge/log.h"
#include "bridge/worker.h"
#include "enclave_client/methods.h"
#include "hollistern/json_codec.h"
#include "session/session_manager.h"
#include "vault/vault_client.h"

namespace hollistern::app::bridge {
namespace {

namespace asio = boost::asio;
using passkey_manager::PasskeyRequestStatus;

IpcResponse error_reply(std::string_view message) { return ipc_response::Error{std::string(message)}; }
HandlerReply reply(IpcResponse response) { return std::optional<IpcResponse>(std::move(response)); }

// "{phrase}: {text}", unless the client's text already carries the phrase: the peer reads it once.
IpcResponse failure_reply(std::string_view phrase, const Error& error) {
  const std::string prefix = fmt::format("{}: ", phrase);
  const std::string& text = error.message();
  return error_reply(text.starts_with(prefix) ? text : prefix + text);
}

// A failed daemon-backed step: a poisoned enclave lock ends the connection; any other failure is the
// peer's answer. Without a poisoned lock an earlier holder's failure is no reason to drop the peer.
Result<IpcResponse> daemon_failure(const AppContext& app, std::string_view phrase, const Error& error) {
  if (app.enclave->poisoned()) return std::unexpected(error);
  return failure_reply(phrase, error);
}

// The window in front of the user for a passkey prompt. Unlike show_window_with_position it stays
// always on top: the prompt must not vanish behind the browser while the user decides, and the page
// restores the user's setting when the prompt is done.
void bring_forward_for_prompt(const AppContext& app) {
  MainWindow* window = restore_at_corner(app);
  if (window == nullptr) return;
  window->set_always_on_top(true);
  window->focus();
}

// Tells the page about the parked request and brings the window forward.
void announce(const AppContext& app, const std::string& request_id) {
  const json::Value payload = json::Value::object({{"request_id", json::Value::string(request_id)}});
  if (auto sent = app.events->emit_all(kPasskeyRequestEvent, payload); !sent) {
    // The request still stands: the page finds it when it next lists the pending requests.
    log().error("Failed to emit passkey-request event: {}", sent.error().message());
  }
  bring_forward_for_prompt(app);
}

// ---- The stored result ------------------------------------------------------------------------

// A byte string of the result as the approval stored it: an array of integers 0 to 255.
Result<Bytes> result_bytes(const json::Value& result, std::string_view member) {
  const json::Value* value = result.kind() == json::Kind::Object ? result.find(member) : nullptr;
  Result<Bytes> bytes = value != nullptr ? json::Codec<Bytes>::read(*value) : fail("missing");
  if (!bytes) return fail(fmt::format("{}: {}", kInvalidPasskeyResult, member));
  return bytes;
}

// A member that may be left out (or null), with the value the reply takes then; one that is there is
// read as strictly as the others.
Result<Bytes> result_bytes_or(const json::Value& result, std::string_view member, const Bytes& fallback) {
  const json::Value* value = result.kind() == json::Kind::Object ? result.find(member) : nullptr;
  if (value == nullptr || value->kind() == json::Kind::Null) return fallback;
  return result_bytes(result, member);
}

IpcResponse creation_reply(const json::Value& result) {
  auto credential_id = result_bytes(result, "credential_id");
  if (!credential_id) return error_reply(credential_id.error().message());
  auto public_key = result_bytes(result, "public_key");
  if (!public_key) return error_reply(public_key.error().message());
  auto attestation_object = result_bytes(result, "attestation_object");
  if (!attestation_object) return error_reply(attestation_object.error().message());
  return ipc_response::PasskeyCreated{.credential_id = std::move(*credential_id),
                                      .public_key = std::move(*public_key),
                                      .attestation_object = std::move(*attestation_object)};
}

// The user behind a credential, from the daemon's list for its relying party.
struct CredentialOwner {
  std::string username{kUnknownUser};
  Bytes user_handle;
};

struct SigningFallbacks {
  Bytes credential_id;
  Bytes user_handle;
};

IpcResponse signing_reply(const json::Value& result, const SigningFallbacks& fallbacks) {
  auto signature = result_bytes(result, "signature");
  if (!signature) return error_reply(signature.error().message());
  auto authenticator_data = result_bytes(result, "authenticator_data");
  if (!authenticator_data) return error_reply(authenticator_data.error().message());
  auto credential_id = result_bytes_or(result, "signed_credential_id", fallbacks.credential_id);
  if (!credential_id) return error_reply(credential_id.error().message());
  auto user_handle = result_bytes_or(result, "signed_user_handle", fallbacks.user_handle);
  if (!user_handle) return error_reply(user_handle.error().message());
  return ipc_response::PasskeyChallengeSigned{.credential_id = std::move(*credential_id),
                                              .authenticator_data = std::move(*authenticator_data),
                                              .signature = std::move(*signature),
                                              .user_handle = std::move(*user_handle)};
}

// ---- The wait ---------------------------------------------------------------------------------

enum class Outcome { Approved, Denied, Expired, TimedOut, PeerGone };

// Looks at the request every interval until it is decided, it expired, the limit is reached or the
// peer went away. Giving up expires the request: from then on no approval can make a passkey or a
// signature that nobody receives.
asio::awaitable<Outcome> wait_for_decision(const HandlerContext& context, const std::string& request_id) {
  passkey_manager::SharedPasskeyManager& passkeys = *context.handles.app->passkeys;
  for (unsigned polls = 0; polls < kPasskeyPollLimit;) {
    co_await context.handles.sleeper->sleep(kPasskeyPollInterval);
    ++polls;
    if (context.peer_gone) {
      passkeys.lock()->expire_request(request_id);
      co_return Outcome::PeerGone;
    }
    switch (passkeys.lock()->get_request_status(request_id).value_or(PasskeyRequestStatus::Pending)) {
      case PasskeyRequestStatus::Pending: continue;  // an unknown id too: the next look may find it
      case PasskeyRequestStatus::Approved: co_return Outcome::Approved;
      case PasskeyRequestStatus::Denied: co_return Outcome::Denied;
      case PasskeyRequestStatus::Expired: co_return Outcome::Expired;
    }
  }
  passkeys.lock()->expire_request(request_id);
  co_return Outcome::TimedOut;
}

// The part both waiting handlers share once their request is parked: announce, wait, and read the
// approved result into the reply `on_approval` makes of it.
template <class OnApproval>
asio::awaitable<HandlerReply> await_decision(const HandlerContext& context, Result<std::string> request_id,
                                             const PasskeyOutcomeTexts& texts, OnApproval on_approval) {
  if (!request_id) co_return reply(error_reply(request_id.error().message()));
  const AppContext& app = *context.handles.app;
  co_await on_worker(context.workers, [&app, &request_id] { announce(app, *request_id); });
  switch (co_await wait_for_decision(context, *request_id)) {
    case Outcome::PeerGone: co_return std::optional<IpcResponse>{};
    case Outcome::TimedOut: co_return reply(error_reply(texts.timed_out));
    case Outcome::Denied: co_return reply(error_reply(texts.denied));
    case Outcome::Expired: co_return reply(error_reply(texts.expired));
    case Outcome::Approved: break;
  }
  const std::optional<json::Value> result = app.passkeys->lock()->get_request_result(*request_id);
  if (!result) co_return reply(error_reply(kNoResultForApprovedRequest));
  co_return reply(on_approval(*result));
}

asio::awaitable<std::optional<HandlerReply>> refused_while_locked(const HandlerContext& context) {
  const AppContext& app = *context.handles.app;
  if (app.session->is_unlocked()) co_return std::nullopt;
  co_return reply(co_await on_worker(context.workers, [&app] { return refuse_while_locked(app); }));
}

// The owner of `credential_id` in the daemon's list for `rp_id`; a failed listing leaves the defaults.
Result<CredentialOwner> find_credential_owner(const AppContext& app, std::string_view rp_id,
                                              const Bytes& credential_id) {
  auto listed = vault::with_vault_client(
      app, [&](EnclaveClient& client) { return ::hollistern::app::get_passkeys_for_rp(client, rp_id); });
  if (!listed) {
    if (app.enclave->poisoned()) return std::unexpected(listed.error());
    return CredentialOwner{};  // the user is named in the prompt only; the signing goes on without
  }
  auto owner = std::ranges::find(*listed, credential_id, &PasskeyAccount::credential_id);
  if (owner == listed->end()) return CredentialOwner{};
  return CredentialOwner{.username = owner->username, .user_handle = owner->user_handle};
}

// A listing entry in the form the bridge passes entries on: an object with the account's eight keys.
json::Value entry_value(const PasskeyAccount& account) {
  return json::Value::object({
      {"credential_id", bytes_value(account.credential_id)},
      {"rp_id", json::Value::string(account.rp_id)},
      {"user_handle", bytes_value(account.user_handle)},
      {"username", json::Value::string(account.username)},
      {"version", json::Value::unsigned_integer(account.version)},
      {"counter", json::Value::unsigned_integer(account.counter)},
      {"created_at", json::Value::unsigned_integer(account.created_at)},
      {"last_used_at", json::Value::unsigned_integer(account.last_used_at)},
  });
}

}  // namespace

asio::awaitable<HandlerReply> create_passkey(const HandlerContext& context, ipc_message::CreatePasskey& request) {
  if (auto refused = co_await refused_while_locked(context)) co_return std::move(*refused);
  auto request_id = context.handles.app->passkeys->lock()->create_passkey_request(
      std::move(request.site), std::move(request.rp_id), std::move(request.user_name),
      std::move(request.user_display_name), std::move(request.user_id), std::move(request.challenge), request.version);
  co_return co_await await_decision(context, std::move(request_id), kCreationOutcomes, &creation_reply);
}

asio::awaitable<HandlerReply> sign_passkey_challenge(const HandlerContext& context,
                                                     ipc_message::SignPasskeyChallenge& request) {
  if (auto refused = co_await refused_while_locked(context)) co_return std::move(*refused);
  const AppContext& app = *context.handles.app;
  auto owner = co_await on_worker(
      context.workers, [&app, &request] { return find_credential_owner(app, request.rp_id, request.credential_id); });
  if (!owner) co_return std::unexpected(owner.error());
  SigningFallbacks fallbacks{.credential_id = request.credential_id, .user_handle = std::move(owner->user_handle)};
  auto request_id = app.passkeys->lock()->create_authentication_request(
      std::move(request.rp_id), std::move(owner->username), std::move(request.credential_id),
      std::move(request.client_data_hash));
  co_return co_await await_decision(
      context, std::move(request_id), kSigningOutcomes,
      [&fallbacks](const json::Value& result) { return signing_reply(result, fallbacks); });
}

Result<IpcResponse> list_passkeys(const AppContext& app, const ipc_message::ListPasskeys&) {
  auto listed =
      vault::with_vault_client(app, [](EnclaveClient& client) { return ::hollistern::app::list_passkeys(client); });
  if (!listed) return daemon_failure(app, kFailedToListPasskeys, listed.error());
  return ipc_response::Passkeys{std::move(*listed)};
}

Result<IpcResponse> get_passkeys_for_rp(const AppContext& app, const ipc_message::GetPasskeysForRp& request) {
  auto listed = vault::with_vault_client(
      app, [&](EnclaveClient& client) { return ::hollistern::app::get_passkeys_for_rp(client, request.rp_id); });
  if (!listed) return daemon_failure(app, kFailedToGetPasskeysForRp, listed.error());
  ipc_response::PasskeysForRp answer;
  answer.passkeys.reserve(listed->size());
  for (const PasskeyAccount& account : *listed) answer.passkeys.push_back(entry_value(account));
  answer.active_credential_id = app.passkeys->lock()->get_active_passkey(request.rp_id);
  return answer;
}

Result<IpcResponse> remove_passkey(const AppContext& app, const ipc_message::RemovePasskey& request) {
  if (!app.session->is_unlocked()) return refuse_while_locked(app);
  auto removed = vault::with_vault_client(
      app, [&](EnclaveClient& client) { return ::hollistern::app::remove_passkey(client, request.credential_id); });
  if (!removed) return daemon_failure(app, kFailedToRemovePasskey, removed.error());
  // A choice naming a passkey that is gone would be offered to the browser and then fail to sign.
  app.passkeys->lock()->clear_active_passkey(request.credential_id);
  return ipc_response::Success{std::string(kPasskeyRemoved)};
}

IpcResponse set_active_passkey_for_rp(const AppContext& app, ipc_message::SetActivePasskeyForRp& request) {
  app.passkeys->lock()->set_active_passkey(std::move(request.rp_id), std::move(request.credential_id));
  return ipc_response::ActivePasskeySet{};
}

IpcResponse get_active_passkey_for_rp(const AppContext& app, const ipc_message::GetActivePasskeyForRp& request) {
  return ipc_response::ActivePasskey{app.passkeys->lock()->get_active_passkey(request.rp_id)};
}

}  // namespace hollistern::app::bridge
