// The application's side of the daemon's handshake lines, keyed by "ipc": it reads the challenge and
// the authentication result and writes the answer. Line formats only; the exchange itself belongs to
// the enclave client.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/error.h"

namespace hollistern::app {

// The daemon's challenge nonce and the application's own nonce are 32 bytes each.
constexpr std::size_t kIpcNonceSize = 32;
using IpcNonce = std::array<std::uint8_t, kIpcNonceSize>;

// Reads {"ipc":"challenge","nonce":"<64 hex digits>"} (blanks around it, the line break included, are
// allowed) and gives the nonce's bytes. A line that is not JSON fails with "Invalid IPC challenge
// JSON"; one whose "ipc" is not "challenge" with "Unexpected IPC message in place of the challenge";
// a missing or non-text nonce with "Missing nonce in IPC challenge"; a nonce that is not hex with
// "Invalid hex in IPC challenge nonce"; and one of another length with "Invalid IPC challenge nonce
// length". The parser or decoder error travels as the cause.
Result<IpcNonce> read_ipc_challenge(std::string_view line);

// Reads the daemon's verdict on the answer. {"ipc":"authenticated","server_hmac":"<hex>"} gives the
// server HMAC's bytes, of whatever length (the caller compares them in constant time). A line that is
// not JSON fails with "Invalid authentication result JSON"; any "ipc" but "authenticated", the refusal
// {"ipc":"rejected"} among them, with "IPC handshake failed: enclave rejected authentication ({})"
// holding that value, or "unknown" when there is no text "ipc"; a missing or non-text server_hmac with
// "Missing server_hmac in IPC authenticated message"; one that is not hex with "Invalid hex in
// server_hmac".
Result<std::vector<std::uint8_t>> read_ipc_auth_result(std::string_view line);

// {"ipc":"response","hmac":"<hex>","app_nonce":"<hex>","client_pid":N}: compact, lower-case hex, no
// line break.
std::string write_ipc_answer_json(std::span<const std::uint8_t> hmac, std::span<const std::uint8_t> app_nonce,
                                  std::uint32_t client_pid);

}  // namespace hollistern::app
