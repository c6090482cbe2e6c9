// The portal's seven requests: the e-mail login's code request, code check and passkey registration,
// the passkey login's challenge and login, and the two document transfers. Each is one HTTPS exchange
// on a fresh connection (https.h) that yields its typed result or an error whose text is the row's
// own, the transport's, decoder's or reader's error attached as its cause. None keeps state or
// retries; each blocks its caller until the exchange has ended.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "enclave_client/records.h"
#include "hollistern/error.h"
#include "hollistern/secret_string.h"
#include "sync_client/https.h"

namespace hollistern::app::sync_client {

// The portal the application talks to and how long it waits for it. The base address is read at
// each request, so an unusable one is that request's send failure.
struct Portal {
  std::string base;
  HttpsLimits limits;
};

// The address built in (the CMake setting HOLLISTERN_PORTAL_BASE), or in a test build the test
// settings' "portal_base" in its place.
Portal configured_portal();
// The base address's host: the portal passkey's site and relying-party id.
Result<std::string> portal_host(const Portal& portal);

// The documents one pull asks for; a full reply means that more may follow.
inline constexpr std::uint64_t kPullLimit = 1000;

// The reply's challenge: its id unchanged and its bytes decoded from hexadecimal.
struct PortalChallenge {
  std::string challenge_id;
  std::vector<std::uint8_t> challenge;
};

// Every row fails on a transport failure with its send text ("OTP request failed", ...), on a status
// outside 200 to 299 with "{row's status text} ({status_text}): {body}" (the body empty when it
// could not be read), and on an unreadable reply with its reply text ("Failed to parse ... response").

Status portal_otp_request(const Portal& portal, std::string_view email);
// Also "Failed to hex-decode challenge".
Result<PortalChallenge> portal_otp_verify(const Portal& portal, std::string_view email, std::string_view otp);
// The four byte values as the caller wrote them (lower-case hexadecimal).
Result<SecretString> portal_passkey_register(const Portal& portal, std::string_view challenge_id,
                                             std::string_view credential_id, std::string_view public_key,
                                             std::string_view authenticator_data, std::string_view signature);
// Also "Failed to hex-decode challenge".
Result<PortalChallenge> portal_passkey_challenge(const Portal& portal, std::string_view credential_id);
Result<SecretString> portal_passkey_login(const Portal& portal, std::string_view challenge_id,
                                          std::string_view credential_id, std::string_view authenticator_data,
                                          std::string_view signature);
// The documents above `since`, at most kPullLimit, in the portal's order; also kBase64DecodeFailed
// for the first document whose data is not padded standard Base64 (then none is returned).
Result<std::vector<SyncDocument>> pull_documents(const Portal& portal, const SecretString& access_token,
                                                 std::uint64_t since);
Status push_documents(const Portal& portal, const SecretString& access_token, std::span<const SyncDocument> documents);

}  // namespace hollistern::app::sync_client
