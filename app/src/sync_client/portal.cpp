// The portal's requests: one table row per request (path, method, bearer, its three failure texts,
// its reply limit) and one procedure that runs a row.
#include "sync_client/portal.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "hollistern/codec.h"
#include "sync_client/wire.h"

#ifdef HOLLISTERN_TEST_HOOKS
#include "test_settings.h"
#endif

#ifndef HOLLISTERN_PORTAL_BASE
#error "HOLLISTERN_PORTAL_BASE names the portal's API address"
#endif

namespace hollistern::app::sync_client {
namespace {

struct Row {
  Method method;
  std::string_view path;
  bool bearer;
  std::string_view send_failure;
  std::string_view status_failure;  // followed by " ({status}): {body}"
  std::string_view reply_failure;  // empty: the reply's body is not read
  std::size_t max_reply = kMaxReplyBytes;
};

constexpr Row kOtpRequest{Method::Post, "/auth/otp-request", false, "OTP request failed", "OTP request failed", ""};
constexpr Row kOtpVerify{Method::Post,
                         "/auth/otp-verify",
                         false,
                         "OTP verify request failed",
                         "OTP verify failed",
                         "Failed to parse otp-verify response"};
constexpr Row kPasskeyRegister{Method::Post,
                               "/auth/passkey-register",
                               false,
                               "Passkey register request failed",
                               "Passkey register failed",
                               "Failed to parse passkey-register response"};
constexpr Row kPasskeyChallenge{Method::Post,
                                "/auth/passkey-challenge",
                                false,
                                "Passkey challenge request failed",
                                "Passkey challenge failed",
                                "Failed to parse passkey-challenge response"};
constexpr Row kPasskeyLogin{Method::Post,
                            "/auth/passkey-login",
                            false,
                            "Passkey login request failed",
                            "Passkey login failed",
                            "Failed to parse passkey-login response"};
constexpr Row kPull{Method::Get,           "/sync/pull",       true,
                    "Pull request failed", "Sync pull failed", "Failed to parse pull response",
                    kMaxPullReplyBytes};
constexpr Row kPush{Method::Post, "/sync/push", true, "Push request failed", "Sync push failed", ""};

constexpr std::string_view kHexDecodeFailed = "Failed to hex-decode challenge";

// Runs `row`: the reply's body when the row reads one, else an empty text.
Result<SecretString> run(const Portal& portal, const Row& row, std::string target, const SecretString* bearer,
                         std::optional<SecretString> body) {
  auto address = parse_portal_address(portal.base);
  if (!address) return fail(std::string(row.send_failure), address.error());
  auto connector = cert_pin::build_standard_connector();
  if (!connector) return fail("Failed to build the HTTPS client", connector.error());
  HttpsRequest request{.method = row.method,
                       .target = std::move(target),
                       .bearer = row.bearer ? bearer : nullptr,
                       .json_body = std::move(body),
                       .read_body = !row.reply_failure.empty(),
                       .max_body = row.max_reply};
  auto reply = exchange(*connector, *address, request, portal.limits);
  if (!reply) return fail(std::string(row.send_failure), reply.error());
  if (reply->status < 200 || reply->status > 299) {
    // The portal's own words stay as they came; an unreadable body shows as nothing.
    const std::string_view text = reply->body ? reply->body->view() : std::string_view();
    return fail(fmt::format("{} ({}): {}", row.status_failure, status_text(reply->status), text));
  }
  if (row.reply_failure.empty()) return SecretString();
  if (!reply->body) return fail(std::string(row.reply_failure), *reply->body_failure);
  return std::move(*reply->body);
}

template <class T>
Result<T> read_reply(const Row& row, const Result<SecretString>& body, Result<T> (*reader)(std::string_view)) {
  if (!body) return std::unexpected(body.error());
  auto read = reader(body->view());
  if (!read) return fail(std::string(row.reply_failure), read.error());
  return read;
}

Result<PortalChallenge> decoded(Result<ChallengeData> data) {
  if (!data) return std::unexpected(std::move(data.error()));
  auto bytes = codec::hex_decode(data->challenge);
  if (!bytes) return fail(std::string(kHexDecodeFailed), bytes.error());
  return PortalChallenge{std::move(data->challenge_id), std::move(*bytes)};
}

}  // namespace

Portal configured_portal() {
  Portal portal{.base = HOLLISTERN_PORTAL_BASE, .limits = {}};
#ifdef HOLLISTERN_TEST_HOOKS
  if (const auto settings = test_settings::installed(); settings && settings->portal_base) {
    portal.base = *settings->portal_base;
  }
#endif
  return portal;
}

Result<std::string> portal_host(const Portal& portal) {
  auto address = parse_portal_address(portal.base);
  if (!address) return std::unexpected(std::move(address.error()));
  return std::move(address->host);
}

Status portal_otp_request(const Portal& portal, std::string_view email) {
  auto sent = run(portal, kOtpRequest, std::string(kOtpRequest.path), nullptr, text_body({{"email", email}}));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

Result<PortalChallenge> portal_otp_verify(const Portal& portal, std::string_view email, std::string_view otp) {
  const auto body =
      run(portal, kOtpVerify, std::string(kOtpVerify.path), nullptr, text_body({{"email", email}, {"otp", otp}}));
  return decoded(read_reply<ChallengeData>(kOtpVerify, body, &read_otp_verify_response));
}

Result<SecretString> portal_passkey_register(const Portal& portal, std::string_view challenge_id,
                                             std::string_view credential_id, std::string_view public_key,
                                             std::string_view authenticator_data, std::string_view signature) {
  const auto body = run(portal, kPasskeyRegister, std::string(kPasskeyRegister.path), nullptr,
                        text_body({{"challengeId", challenge_id},
                                   {"credentialId", credential_id},
                                   {"publicKey", public_key},
                                   {"authenticatorData", authenticator_data},
                                   {"signature", signature}}));
  return read_reply<SecretString>(kPasskeyRegister, body, &read_passkey_register_response);
}

Result<PortalChallenge> portal_passkey_challenge(const Portal& portal, std::string_view credential_id) {
  const auto body = run(portal, kPasskeyChallenge, std::string(kPasskeyChallenge.path), nullptr,
                        text_body({{"credentialId", credential_id}}));
  return decoded(read_reply<ChallengeData>(kPasskeyChallenge, body, &read_passkey_challenge_response));
}

Result<SecretString> portal_passkey_login(const Portal& portal, std::string_view challenge_id,
                                          std::string_view credential_id, std::string_view authenticator_data,
                                          std::string_view signature) {
  const auto body = run(portal, kPasskeyLogin, std::string(kPasskeyLogin.path), nullptr,
                        text_body({{"challengeId", challenge_id},
                                   {"credentialId", credential_id},
                                   {"authenticatorData", authenticator_data},
                                   {"signature", signature}}));
  return read_reply<SecretString>(kPasskeyLogin, body, &read_passkey_login_response);
}

Result<std::vector<SyncDocument>> pull_documents(const Portal& portal, const SecretString& access_token,
                                                 std::uint64_t since) {
  const auto body =
      run(portal, kPull, fmt::format("{}?since={}&limit={}", kPull.path, since, kPullLimit), &access_token, {});
  auto wires = read_reply<std::vector<SyncDocumentWire>>(kPull, body, &read_pull_response);
  if (!wires) return std::unexpected(std::move(wires.error()));
  std::vector<SyncDocument> documents;
  documents.reserve(wires->size());
  for (SyncDocumentWire& wire : *wires) {
    auto document = from_wire(std::move(wire));
    if (!document) return std::unexpected(std::move(document.error()));
    documents.push_back(std::move(*document));
  }
  return documents;
}

Status push_documents(const Portal& portal, const SecretString& access_token, std::span<const SyncDocument> documents) {
  auto sent = run(portal, kPush, std::string(kPush.path), &access_token, push_body(documents));
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

}  // namespace hollistern::app::sync_client
