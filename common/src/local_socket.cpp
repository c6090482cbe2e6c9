// A bounded connect to a local socket and the peer check that follows it.
#include "hollistern/local_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace hollistern::local_socket {
namespace {

Error os_error(int err) { return Error(std::system_category().message(err)); }

// Whole seconds print as seconds and the rest as milliseconds: 2000 gives "2 s", 1500 gives "1500
// ms".
std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

Result<UniqueFd> connect_socket(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& name = path.native();
  // The name must be shorter than sun_path, so that the zeroed address keeps a NUL after it; with
  // Linux's 108-byte field, 107 bytes fit and 108 are refused.
  if (name.size() >= sizeof address.sun_path) {
    return fail(fmt::format("socket path of {} bytes does not fit a local socket address", name.size()));
  }
  std::memcpy(address.sun_path, name.data(), name.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(os_error(errno));
  // A local connect waits only while the listener's backlog is full, for as long as the send timeout.
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // The remainder becomes microseconds, below one million as timeval requires: 1500 ms gives 1 s
  // and 500000 us. A timeout of zero sets no limit at all.
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    return std::unexpected(os_error(errno));
  }
  int rc;
  // A signal can interrupt the wait for backlog room before any connection exists, so the same
  // socket can try again.
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // On this blocking socket EAGAIN means that the send timeout ran out.
    if (errno == EAGAIN) return fail(fmt::format("no connection within {}", describe(timeout)));
    return std::unexpected(os_error(errno));
  }
  return fd;
}

Status verify_peer_is_us(const UniqueFd& fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::unexpected(os_error(errno));
  // The kernel supplies this uid, not the peer; even a root listener is refused unless this
  // process runs as root.
  if (peer.uid != ::geteuid()) return fail(fmt::format("peer runs as uid {}", peer.uid));
  return {};
}

Result<UniqueFd> connect_local(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  auto fd = connect_socket(path, timeout);
  if (!fd) return fd;
  // The check comes before the caller gets the descriptor, so nothing has been sent to a refused
  // peer.
  if (auto ours = verify_peer_is_us(*fd); !ours) return std::unexpected(ours.error());
  return fd;
}

}  // namespace hollistern::local_socket
