// The member names and tags of the handshake lines on the daemon's socket, which the daemon writes
// and the application reads (and back), and the handshake's time bound: one definition for both ends
// of the connection.
#pragma once

#include <chrono>
#include <string_view>

namespace hollistern::ipc_handshake {

// The member that tags every handshake line, and its tags in the order the lines are exchanged.
inline constexpr std::string_view kTag = "ipc";
inline constexpr std::string_view kChallenge = "challenge";
inline constexpr std::string_view kAnswer = "response";
inline constexpr std::string_view kAuthenticated = "authenticated";
inline constexpr std::string_view kRejected = "rejected";

// The daemon's challenge nonce, hex.
inline constexpr std::string_view kNonce = "nonce";
// The application's answer: its HMAC and its own nonce, hex, and its process id.
inline constexpr std::string_view kHmac = "hmac";
inline constexpr std::string_view kAppNonce = "app_nonce";
inline constexpr std::string_view kClientPid = "client_pid";
// The daemon's proof in the authenticated line, hex.
inline constexpr std::string_view kServerHmac = "server_hmac";

// The daemon admits one handshake at a time and closes one that takes longer than this, so a
// caller that never finishes cannot keep the gate. A client turned away meanwhile waits this long
// (and a margin) for the gate to come free.
inline constexpr std::chrono::seconds kHandshakeTimeout{5};

}  // namespace hollistern::ipc_handshake
