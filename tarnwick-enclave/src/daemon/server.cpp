// The socket server: listener set-up with plain system calls (so every failure has its own cause),
// then Asio for the accept loop, the pruning timer and the connection tasks, all on one thread.
#include "daemon/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "daemon/connection.h"
#include "hollistern/paths.h"
#include "hollistern/unique_fd.h"

namespace hollistern::enclave {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// Only the user (and the superuser) may connect.
constexpr mode_t kSocketMode = 0600;
// The kernel clamps a negative backlog to its own maximum (net.core.somaxconn).
constexpr int kListenBacklog = -1;
constexpr std::string_view kReadyMessage = "READY=1\n";
// After an accept failure that a retry cannot cure at once (descriptors or memory exhausted), wait
// this long instead of spinning.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

Error system_error(std::string_view what) { return Error(fmt::format("{}: {}", what, std::strerror(errno))); }

// A local socket address for `path`; abstract when `path` starts with "@" and `allow_abstract`.
std::optional<std::pair<sockaddr_un, socklen_t>> local_address(std::string_view path, bool allow_abstract) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() > kMaxSocketPathLength) return std::nullopt;
  std::memcpy(address.sun_path, path.data(), path.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (allow_abstract && path.front() == '@') {
    address.sun_path[0] = '\0';  // the name follows the leading zero byte, without a terminator
  } else {
    length += 1;  // the terminating zero
  }
  return std::pair{address, length};
}

// Whether a daemon accepts connections at `path`. A full backlog counts as alive.
bool daemon_answers_at(const std::filesystem::path& path) {
  auto address = local_address(path.native(), false);
  if (!address) return false;
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return false;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

Status set_socket_mode(const std::filesystem::path& path) {
  int rc = 0;
  do {
    rc = ::chmod(path.c_str(), kSocketMode);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(fmt::format("Failed to set socket permissions: {}", std::strerror(errno)));
  return {};
}

Result<UniqueFd> bind_listener(const std::filesystem::path& path) {
  auto address = local_address(path.native(), false);
  if (!address) {
    return fail("Failed to create socket listener", Error(fmt::format("socket path is {} bytes; at most {} fit",
                                                                      path.native().size(), kMaxSocketPathLength)));
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail("Failed to create socket listener", system_error("socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address->first), address->second) != 0) {
    return fail("Failed to create socket listener", system_error(fmt::format("bind {}", path.native())));
  }
  if (::listen(fd.get(), kListenBacklog) != 0) {
    Error cause = system_error("listen");
    ::unlink(path.c_str());
    return fail("Failed to create socket listener", std::move(cause));
  }
  return fd;
}

asio::awaitable<void> prune_client_sessions(ClientSessionTable& table) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    table.prune();
    timer.expires_after(kClientSessionPrunePeriod);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
  }
}

// One pending connection, non-blocking and closed on exec from the start; an invalid descriptor
// when there is none (another caller gave up: EAGAIN, ECONNABORTED) or accepting failed.
UniqueFd accept_pending(LocalAcceptor& acceptor) {
  int fd = -1;
  do {
    fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

bool resources_exhausted(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Waits until the listener is readable and then accepts once, so each connection costs one accept:
// Asio's own accept tries again at once and, with one caller at a time, that try always fails.
asio::awaitable<void> accept_connections(std::shared_ptr<LocalAcceptor> acceptor, DaemonState& state,
                                         BlockingExecutor blocking) {
  for (;;) {
    error_code ec;
    co_await acceptor->async_wait(LocalAcceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    UniqueFd accepted = ec ? UniqueFd() : accept_pending(*acceptor);
    const int accept_error = errno;
    if (!accepted.valid()) {
      // A failure that a retry cannot cure at once waits a little instead of spinning.
      if (ec || resources_exhausted(accept_error)) {
        asio::steady_timer pause(acceptor->get_executor(), kAcceptBackoff);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      continue;
    }
    const std::optional<PeerCredentials> peer = peer_credentials(accepted.get());
    const std::uint64_t session = state.sessions.open();

    bool idle = false;
    // Another handshake is under way: `accepted` closes the connection here; its entry is left to
    // the pruning task.
    if (!state.handshake_gate.compare_exchange_strong(idle, true)) continue;
    LocalSocket socket(acceptor->get_executor());
    socket.assign(asio::local::stream_protocol(), accepted.get(), ec);
    if (ec) {
      state.handshake_gate.store(false);
      continue;
    }
    (void)accepted.release();  // the socket owns it now
    asio::co_spawn(acceptor->get_executor(),
                   handle_enclave_connection(std::move(socket), session, peer, state, blocking), asio::detached);
  }
}

}  // namespace

Status ensure_no_daemon_at(const std::filesystem::path& path) {
  if (daemon_answers_at(path)) return fail(fmt::format("Another daemon is serving {}", path.native()));
  return {};
}

Result<LocalAcceptor> create_listener(asio::io_context& io, const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (auto alone = ensure_no_daemon_at(path); !alone) return std::unexpected(alone.error());
    (void)::unlink(path.c_str());  // a stale file; if it cannot go, bind reports why
  }
  auto fd = bind_listener(path);
  if (!fd) return std::unexpected(fd.error());
  if (auto mode = set_socket_mode(path); !mode) {
    ::unlink(path.c_str());
    return std::unexpected(mode.error());
  }
  LocalAcceptor acceptor(io);
  error_code ec;
  acceptor.assign(asio::local::stream_protocol(), fd->get(), ec);
  if (ec) {
    ::unlink(path.c_str());
    return fail("Failed to create socket listener", Error(ec.message()));
  }
  (void)fd->release();  // the acceptor owns it now
  return acceptor;
}

void notify_ready() {
  const auto target = paths::env("NOTIFY_SOCKET");
  if (!target) return;
  auto address = local_address(*target, true);
  if (!address) return;
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return;
  // Ignored on failure: see the header.
  (void)::sendto(fd.get(), kReadyMessage.data(), kReadyMessage.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address->first), address->second);
}

void start_socket_server(LocalAcceptor acceptor, DaemonState& state, BlockingExecutor blocking) {
  auto shared = std::make_shared<LocalAcceptor>(std::move(acceptor));
  const auto executor = shared->get_executor();
  asio::co_spawn(executor, prune_client_sessions(state.sessions), asio::detached);
  asio::co_spawn(executor, accept_connections(std::move(shared), state, blocking), asio::detached);
}

Status serve(const std::filesystem::path& path, DaemonState& state) {
  // Run by this thread alone, so Asio needs no cross-thread hand-offs inside it; replies from the
  // pool arrive through its queue.
  asio::io_context io(1);
  auto acceptor = create_listener(io, path);
  if (!acceptor) return std::unexpected(acceptor.error());
  notify_ready();
  asio::thread_pool blocking(kBlockingThreads);
  start_socket_server(std::move(*acceptor), state, blocking.get_executor());
  io.run();
  blocking.join();
  return fail("Socket server stopped");
}

}  // namespace hollistern::enclave
