// The one-time login to the portal with an e-mailed code: the portal sends a code to the address;
// the code check answers a challenge; the daemon creates the portal passkey and signs the challenge;
// the portal registers the passkey and answers an access token, which the daemon stores with the
// credential id. The application keeps neither the address nor the code.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "enclave_client/shared_client.h"
#include "hollistern/error.h"
#include "sync_client/portal.h"
#include "sync_client/sync_state.h"

namespace hollistern::app::sync_client {

// The portal passkey's user handle: the first 16 bytes of SHA-256 over the address as typed.
Result<std::array<std::uint8_t, 16>> portal_user_handle(std::string_view email);

// Asks the portal to mail a code to `email`, sent unchanged. Fails with "Failed to send code: {}".
Status sync_request_otp(const Portal& portal, std::string_view email);

// Checks the code and registers a new portal passkey; on success the daemon holds the new tokens
// (replacing earlier ones) and the last failure is cleared. Every failure leaves the daemon's tokens
// as they were: "OTP verification failed: {}", "Lock error: {}", "Failed to create passkey: {}",
// "Failed to parse credential_id: {}", "Failed to parse public_key: {}", "Failed to sign challenge:
// {}", "Failed to parse signature: {}", "Failed to parse authenticator_data: {}", "Passkey
// registration failed: {}", "Failed to store sync tokens: {}"; each placeholder the underlying
// error's own text. Takes the enclave client's lock around each daemon call only.
Status sync_verify_otp(SharedEnclaveClient& enclave, SyncManagerState& state, const Portal& portal,
                       std::string_view email, std::string_view otp);

}  // namespace hollistern::app::sync_client
