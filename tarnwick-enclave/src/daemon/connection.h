// The task that serves one accepted connection: the mutual HMAC handshake with the caller check,
// then one command per line through the limits and the dispatcher, one reply line each, until the
// caller hangs up, its client session lapses, it idles too long or I/O fails.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "daemon/blocking_pool.h"
#include "daemon/daemon_state.h"
#include "hollistern/error.h"

namespace hollistern::enclave {

// The only programs allowed to talk to the daemon, by their executable's file name.
inline constexpr std::array<std::string_view, 2> kCallerExecutableNames{"hollistern-app", "hollistern_app"};
// The largest request line: LoadVerificationImage's reply, the largest message, carries up to 1 MiB
// as a JSON array of numbers, and no request comes near that.
constexpr std::size_t kMaxRequestLine = 8 * 1024 * 1024;

inline constexpr std::string_view kSessionExpiredReply = "Session expired. Reconnect to re-authenticate.";
inline constexpr std::string_view kInvalidRequestReply = "Invalid request";

// The peer process as the kernel saw it when it connected.
struct PeerCredentials {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
};

// SO_PEERCRED of a connected local socket, or nothing when the kernel cannot tell.
std::optional<PeerCredentials> peer_credentials(int socket_fd);

// Admits a caller that runs under our own user id, claims the process id the kernel reports, and
// whose executable's file name is one of kCallerExecutableNames (compared byte for byte; a deleted
// or replaced executable shows as "<name> (deleted)" and is refused). The error says why not:
//   "Peer UID {} does not match enclave UID {} — rejecting"
//   "JSON PID {} does not match kernel PID {} — possible spoofing attempt"
//   "Cannot resolve /proc/{}/exe — process may have exited"
//   "Caller executable '{}' is not hollistern-app — rejecting"
Status verify_caller(std::int32_t claimed_pid, const std::optional<PeerCredentials>& peer);

using LocalSocket = boost::asio::local::stream_protocol::socket;

// Serves `socket` for client session `session`; the socket's executor must run on one thread (the
// daemon's I/O thread), where the handshake, the limits, the audit records and the commands that
// work on memory alone run too. Every other command runs on `blocking` while the connection waits
// for its reply. Clears state.handshake_gate when the handshake phase ends, however it ends.
// Succeeds when the caller hung up or its session lapsed; otherwise the error says what ended it
// (handshake texts such as "IPC handshake failed: HMAC verification failed", "Failed to read from
// socket", the response writer's errors). Calls state.stop_daemon() when the sensitive-command
// window overflows.
boost::asio::awaitable<Status> handle_enclave_connection(LocalSocket socket, std::uint64_t session,
                                                         std::optional<PeerCredentials> peer, DaemonState& state,
                                                         BlockingExecutor blocking);

}  // namespace hollistern::enclave
