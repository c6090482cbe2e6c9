// The daemon's socket server: the listener that only the user can reach (at the path that
// hollistern/enclave_locations.h gives both programs), the readiness message to the service manager,
// and the accept loop that gives every connection a client session and a task of its own, admitting
// one handshake at a time.
//
// Threads: one I/O thread runs the listener, every connection with its handshake and timers, and
// the commands that work on memory alone; a small pool runs the commands that may block (key
// store, Argon2id, TPM, files, image codecs) and hands each reply back to the I/O thread. So a
// slow unlock or a key store that hangs never holds up another caller's handshake.
#pragma once

// Boost 1.74's Asio uses std::exchange without including <utility> itself.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "daemon/blocking_pool.h"
#include "daemon/daemon_state.h"
#include "hollistern/error.h"

namespace hollistern::enclave {

using LocalAcceptor = boost::asio::local::stream_protocol::acceptor;

// Two unlocks (Argon2id, 64 MiB each) or key-store calls at once are plenty for one user; more
// threads would only add memory and lock traffic.
constexpr std::size_t kBlockingThreads = 2;

// A local socket address holds at most 107 bytes of path and its terminating zero.
constexpr std::size_t kMaxSocketPathLength = 107;

// Fails with "Another daemon is serving {path}" when a daemon accepts connections at `path` (a
// full backlog counts as alive). Start-up asks before it changes anything a running daemon relies
// on, such as the key store's copy of the shared secret.
Status ensure_no_daemon_at(const std::filesystem::path& path);

// The listening socket at `path`, registered with `io`, its file private to the user (0600). A
// socket file already at the path is probed first: when a daemon still answers there, this fails
// with "Another daemon is serving {path}" and leaves it alone; a stale file is replaced. Fails with
// "Failed to create socket listener" (the system's error or the path-length error as cause) or
// "Failed to set socket permissions: {}"; on failure no socket file of ours is left behind.
Result<LocalAcceptor> create_listener(boost::asio::io_context& io, const std::filesystem::path& path);

// Sends "READY=1\n" to $NOTIFY_SOCKET (a path, or an abstract name when it starts with "@"), once.
// Every failure is ignored: a daemon that cannot report readiness still serves.
void notify_ready();

// Starts, on the acceptor's executor (which one thread must run), the task that prunes lapsed
// client sessions every kClientSessionPrunePeriod and the accept loop. Each accepted connection
// gets the next session number and, when no other handshake is under way, its own task on that
// executor; otherwise it is closed before a byte is written. Commands that may block run on
// `blocking`. `state` must outlive the work of both; `blocking` must be joined before the
// acceptor's io_context is destroyed.
void start_socket_server(LocalAcceptor acceptor, DaemonState& state, BlockingExecutor blocking);

// create_listener, notify_ready, start_socket_server, then runs the server on this thread with a
// pool of kBlockingThreads beside it. Returns only when the listener cannot be set up (with that
// error).
Status serve(const std::filesystem::path& path, DaemonState& state);

}  // namespace hollistern::enclave
