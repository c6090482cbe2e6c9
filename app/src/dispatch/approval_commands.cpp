// Passkey approval commands. The manager's lock is held only around each manager call, never across the
// PIN check or a daemon exchange.
#include "dispatch/approval_commands.h"

#include <algorithm>

#include "enclave_client/methods.h"
#include "hollistern/log.h"
#include "vault/vault_client.h"

namespace hollistern::app::dispatch {
namespace {

using passkey_manager::PasskeyRequest;
using passkey_manager::PasskeyRequestStatus;
using passkey_manager::PasskeyRequestType;

constexpr Logger kLog("[Hollistern] ");

// Whether a PIN was sent decides the route, not the lock state. A null or absent `pin` relies on
// the session being unlocked already. A PIN that was sent must be right even when the session is
// unlocked, and an empty text counts as sent.
Status pass_pin_gate(const AppContext& app, const OptionalSecretText& pin) {
  if (!pin) {
    if (app.session->is_unlocked()) return {};
    return fail(std::string(kLockedNeedsPin));
  }
  auto right = app.pin_gate->check(pin->view());
  // Two answers are nested here: the outer one fails when the check itself could not give a
  // verdict, and that error goes on unchanged; the inner one is the verdict, where false means a
  // wrong PIN.
  if (!right) return std::unexpected(std::move(right.error()));
  if (!*right) return fail(std::string(kInvalidPin));
  app.session->unlock();
  return {};
}

// The request when it may still be approved by the command of `kind`.
Result<PasskeyRequest> approvable_request(const AppContext& app, std::string_view request_id, PasskeyRequestType kind) {
  // The lock spans the lookup and the status query, so both describe the same moment. It ends with
  // this function, before the daemon exchange, so "pending" may be outdated by the time the result
  // is stored; approve_request therefore decides again.
  auto manager = app.passkeys->lock();
  auto request = manager->get_request(request_id);
  if (!request) return fail(std::string(passkey_manager::kRequestNotFound));
  // The kind is tested before the status, so a finished request of the other kind is answered with
  // the wrong-command text.
  if (request->request_type != kind) return fail(std::string(kWrongApprovalCommand));
  if (manager->get_request_status(request_id) != PasskeyRequestStatus::Pending) {
    return fail(std::string(kRequestNoLongerPending));
  }
  return std::move(*request);
}

// Sets `key` of the object `target` to `value`, replacing a member of that name.
void set_member(json::Value& target, std::string_view key, json::Value value) {
  json::Object& members = target.as_object();
  auto at = std::ranges::find_if(members, [&](const json::Member& m) { return m.key == key; });
  if (at != members.end()) {
    // Overwriting in place keeps the key single if the daemon's answer already carries a member of
    // that name.
    at->value = std::move(value);
  } else {
    members.push_back(json::Member{std::string(key), std::move(value)});
  }
}

// Removes the passkey that the daemon created for a request that finished meanwhile: nobody will ever
// receive it. A removal that fails leaves an unused passkey, which the manager view lists.
void withdraw_created_passkey(const AppContext& app, const json::Value& created) {
  // A missing id and an unreadable one end the same way: without the id there is nothing to name
  // in a removal, so only the log tells of it.
  const json::Value* id = created.find("credential_id");
  Result<Bytes> credential_id = id != nullptr ? json::Codec<Bytes>::read(*id) : fail("no credential_id");
  if (!credential_id) {
    kLog.line("Cannot remove the passkey of a request that is no longer pending: {}", credential_id.error().chain());
    return;
  }
  auto removed =
      vault::with_vault_client(app, [&](EnclaveClient& client) { return app::remove_passkey(client, *credential_id); });
  if (!removed) {
    kLog.line("Cannot remove the passkey of a request that is no longer pending: {}", removed.error().chain());
  }
}

}  // namespace

Result<std::vector<PasskeyRequest>> get_pending_passkey_requests(const Call& call) {
  // The temporary lock lasts to the end of the full expression, so it covers the whole manager
  // call.
  return call.app.passkeys->lock()->get_pending_requests();
}

Status deny_passkey_request(const Call& call, Text request_id) {
  return call.app.passkeys->lock()->deny_request(request_id);
}

Status store_creation_result(const AppContext& app, std::string_view request_id, json::Value created) {
  // `created` is not moved, because the withdrawal below still needs its credential id. The
  // temporary lock is released when the condition has been evaluated, so the removal's daemon
  // exchange runs without it.
  if (app.passkeys->lock()->approve_request(request_id, created)) return {};
  withdraw_created_passkey(app, created);
  return fail(std::string(kRequestNoLongerPending));
}

Status approve_passkey_creation(const Call& call, Text request_id, OptionalSecretText pin) {
  const AppContext& app = call.app;
  if (auto passed = pass_pin_gate(app, pin); !passed) return passed;
  auto request = approvable_request(app, request_id, PasskeyRequestType::Create);
  if (!request) return std::unexpected(std::move(request.error()));

  // `request` is this command's own value, so it stays readable without the manager's lock. The
  // page can deny the request during this exchange, which is why the result goes through
  // store_creation_result.
  auto created = vault::with_vault_client(app, [&](EnclaveClient& client) {
    return app::create_passkey(client, request->site, request->rp_id, request->username, request->user_handle,
                               request->version);
  });
  if (!created) return std::unexpected(std::move(created.error()));
  return store_creation_result(app, request_id, std::move(*created));
}

Status approve_passkey_authentication(const Call& call, Text request_id, OptionalByteString credential_id,
                                      OptionalSecretText pin) {
  const AppContext& app = call.app;
  if (auto passed = pass_pin_gate(app, pin); !passed) return passed;
  auto request = approvable_request(app, request_id, PasskeyRequestType::Sign);
  if (!request) return std::unexpected(std::move(request.error()));

  auto assertion = vault::with_vault_client(app, [&](EnclaveClient& client) -> Result<json::Value> {
    // An empty byte array from the page still counts as a choice and is not replaced by the
    // request's credential.
    const std::optional<Bytes>& chosen = credential_id ? credential_id : request->credential_id;
    if (!chosen) return fail(std::string(kNoCredentialId));
    // The listing comes before the signature: it proves that the credential belongs to the relying
    // party and supplies the user handle added below.
    auto stored = app::get_passkeys_for_rp(client, request->rp_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto account = std::ranges::find_if(*stored, [&](const PasskeyAccount& a) { return a.credential_id == *chosen; });
    if (account == stored->end()) return fail(std::string(kCredentialNotForRp));

    auto signed_challenge = app::sign_passkey_challenge(client, *chosen, request->challenge, request->rp_id);
    if (!signed_challenge) return signed_challenge;
    set_member(*signed_challenge, "signed_credential_id", bytes_value(*chosen));
    set_member(*signed_challenge, "signed_user_handle", bytes_value(account->user_handle));
    return signed_challenge;
  });
  if (!assertion) return std::unexpected(std::move(assertion.error()));
  // The signature of a request that finished meanwhile is simply dropped: it grants nothing alone.
  if (app.passkeys->lock()->approve_request(request_id, std::move(*assertion))) return {};
  return fail(std::string(kRequestNoLongerPending));
}

}  // namespace hollistern::app::dispatch
