// The e-mail login's two commands, each a short list of steps with the failure text of its step.
#include "sync_client/email_login.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <utility>

#include "enclave_client/methods.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"
#include "sync_client/passkey_reply.h"

namespace hollistern::app::sync_client {
namespace {

// The portal passkey is the first of its derivation; a later scheme would take the next number.
constexpr std::uint8_t kPortalPasskeyVersion = 1;

std::unexpected<Error> failed(std::string_view context, const Error& error) {
  return fail(fmt::format("{}: {}", context, error.message()));
}

// `operation` on the client under its lock, taken for this call alone; a poisoned lock fails with
// "Lock error: {}", the operation with `context`.
template <class Operation>
auto locked_call(SharedEnclaveClient& enclave, std::string_view context, Operation&& operation)
    -> std::invoke_result_t<Operation, EnclaveClient&> {
  auto guard = enclave.lock();
  if (!guard) return failed("Lock error", guard.error());
  auto result = std::forward<Operation>(operation)(guard->client());
  if (!result) return failed(context, result.error());
  return result;
}

}  // namespace

Result<std::array<std::uint8_t, 16>> portal_user_handle(std::string_view email) {
  const auto digest = crypto::sha256(crypto::bytes_of(email));
  if (!digest) return std::unexpected(digest.error());
  std::array<std::uint8_t, 16> handle{};
  std::copy_n(digest->begin(), handle.size(), handle.begin());
  return handle;
}

Status sync_request_otp(const Portal& portal, std::string_view email) {
  if (auto sent = portal_otp_request(portal, email); !sent) return failed("Failed to send code", sent.error());
  return {};
}

Status sync_verify_otp(SharedEnclaveClient& enclave, SyncManagerState& state, const Portal& portal,
                       std::string_view email, std::string_view otp) {
  auto challenge = portal_otp_verify(portal, email, otp);
  if (!challenge) return failed("OTP verification failed", challenge.error());
  auto host = portal_host(portal);
  if (!host) return failed("OTP verification failed", host.error());
  const auto user_handle = portal_user_handle(email);
  if (!user_handle) return failed("Failed to create passkey", user_handle.error());

  auto created = locked_call(enclave, "Failed to create passkey", [&](EnclaveClient& client) {
    return create_passkey(client, *host, *host, email, *user_handle, kPortalPasskeyVersion);
  });
  if (!created) return std::unexpected(std::move(created.error()));
  auto credential_id = hex_member(*created, "credential_id");
  if (!credential_id) return std::unexpected(std::move(credential_id.error()));
  auto public_key = hex_member(*created, "public_key");
  if (!public_key) return std::unexpected(std::move(public_key.error()));
  // hex_member wrote it; it reads back.
  const auto credential_bytes = codec::hex_decode(*credential_id);
  if (!credential_bytes) return failed("Failed to parse credential_id", credential_bytes.error());

  auto signed_reply = locked_call(enclave, "Failed to sign challenge", [&](EnclaveClient& client) {
    return sign_passkey_challenge(client, *credential_bytes, challenge->challenge, *host);
  });
  if (!signed_reply) return std::unexpected(std::move(signed_reply.error()));
  auto assertion = read_assertion(*signed_reply);
  if (!assertion) return std::unexpected(std::move(assertion.error()));

  auto token = portal_passkey_register(portal, challenge->challenge_id, *credential_id, *public_key,
                                       assertion->authenticator_data, assertion->signature);
  if (!token) return failed("Passkey registration failed", token.error());
  auto stored = locked_call(enclave, "Failed to store sync tokens", [&](EnclaveClient& client) {
    return set_sync_auth_token(client, token->view(), *credential_id);
  });
  if (!stored) return stored;
  state.clear_error();
  return {};
}

}  // namespace hollistern::app::sync_client
