// The bridge server: socket set-up, the accept loop with its peer check, the threads.
#include "bridge/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "bridge/connection.h"
#include "bridge/log.h"
#include "hollistern/bridge_socket.h"
#include "hollistern/log.h"

namespace hollistern::app::bridge {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Acceptor = asio::local::stream_protocol::acceptor;
using Socket = asio::local::stream_protocol::socket;

constexpr Logger kStderr("[Hollistern] ");
// After an accept failure that a retry cannot cure at once (descriptors or memory exhausted), wait
// this long instead of spinning.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// The peer's uid from the kernel, or nothing when the kernel cannot say.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return std::nullopt;
  return cred.uid;
}

// The connections being served, in all and on each lane; the accept loop counts one in before it
// spawns it, and each counts itself out when it ends.
struct ConnectionCounts {
  explicit ConnectionCounts(std::size_t lanes) : on_lane(lanes) {}
  std::atomic<std::size_t> total{0};
  std::vector<std::atomic<std::size_t>> on_lane;
};
using SharedCounts = std::shared_ptr<ConnectionCounts>;

// The lane with the fewest connections, the first of them on a tie: with nothing else being served a
// connection stays on the first lane, where it was accepted, and is not handed to another thread.
std::size_t quietest_lane(const ConnectionCounts& counts) {
  std::size_t quietest = 0;
  for (std::size_t lane = 1; lane < counts.on_lane.size(); ++lane) {
    if (counts.on_lane[lane].load() < counts.on_lane[quietest].load()) quietest = lane;
  }
  return quietest;
}

asio::awaitable<void> serve(Socket socket, BridgeHandles handles, asio::thread_pool& workers, SharedCounts counts,
                            std::size_t lane) {
  struct CountedOut {
    SharedCounts counts;
    std::size_t lane;
    ~CountedOut() {
      counts->on_lane[lane].fetch_sub(1);
      counts->total.fetch_sub(1);
    }
  } counted_out{std::move(counts), lane};
  auto result = co_await handle_connection(std::move(socket), std::move(handles), workers);
  if (!result) log().error("Error handling connection: {}", result.error().message());
}

// Runs on the first lane.
asio::awaitable<void> accept_connections(Acceptor acceptor, std::vector<asio::any_io_executor> lanes,
                                         BridgeHandles handles, asio::thread_pool& workers) {
  auto counts = std::make_shared<ConnectionCounts>(lanes.size());
  for (;;) {
    // Each connection runs on a strand of its own, its timer included, on the quietest lane.
    const std::size_t lane = quietest_lane(*counts);
    Socket socket(asio::make_strand(lanes[lane]));
    error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      log().error("Failed to accept connection: {}", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), kAcceptBackoff);
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    // Only this user's processes may talk to the bridge; another uid is closed before a byte moves.
    if (peer_uid(socket.native_handle()) != ::getuid()) {
      socket.close(ec);
      continue;
    }
    if (counts->total.load() >= kMaxConnections) {
      log().warn("Too many IPC connections; closing a new one");
      socket.close(ec);
      continue;
    }
    counts->total.fetch_add(1);
    counts->on_lane[lane].fetch_add(1);
    log().info("New IPC connection");
    const auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket), handles, workers, counts, lane), asio::detached);
  }
}

Result<Acceptor> listen_at(asio::io_context& io, const std::filesystem::path& path) {
  const std::string quoted = fmt::format("{:?}", path.native());
  if (auto dir = hollistern::bridge::ensure_private_directory(path.parent_path()); !dir) {
    return fail(fmt::format("Cannot bind IPC socket {}: {}", quoted, dir.error().message()));
  }
  (void)::unlink(path.c_str());  // a socket left by an unclean end; when it cannot go, bind says why
  Acceptor acceptor(io);
  error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(asio::local::stream_protocol::endpoint(path.native()), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(fmt::format("Cannot bind IPC socket {}: {}", quoted, ec.message()));
  if (::chmod(path.c_str(), hollistern::bridge::kSocketMode) != 0) {
    const std::string cause = std::strerror(errno);
    acceptor.close(ec);
    return fail(fmt::format("Cannot chmod IPC socket: {}", cause));
  }
  return acceptor;
}

}  // namespace

std::filesystem::path get_ipc_socket_path() { return hollistern::bridge::socket_path(); }

std::string start_failure_line(const Error& error) {
  return fmt::format("IPC server failed to start: {} — browser extension will not receive TOTP/password events",
                     error.message());
}

void start_bridge(IpcServer& server) {
  kStderr.write("Starting IPC server...");
  if (auto started = server.start(); !started) kStderr.write(start_failure_line(started.error()));
}

IpcServer::IpcServer(BridgeHandles handles) : handles_(std::move(handles)), workers_(kWorkerThreads) {
  for (unsigned i = 0; i < kIoThreads; ++i) lanes_.push_back(std::make_unique<Lane>());
}

IpcServer::~IpcServer() {
  for (auto& lane : lanes_) lane->io.stop();
  io_threads_.clear();  // joins
  workers_.join();
}

Status IpcServer::start() {
  {
    std::lock_guard lock(running_mutex_);
    if (running_) {
      log().warn("IPC server already running");
      return {};
    }
    running_ = true;  // stays set after a failed start: there is no second attempt
  }
  const std::filesystem::path path = get_ipc_socket_path();
  asio::io_context& first = lanes_.front()->io;
  auto acceptor = listen_at(first, path);
  if (!acceptor) return std::unexpected(acceptor.error());
  kStderr.line("IPC server listening on {:?}", path.native());
  std::vector<asio::any_io_executor> lanes;
  for (auto& lane : lanes_) lanes.push_back(lane->io.get_executor());
  asio::co_spawn(first, accept_connections(std::move(*acceptor), std::move(lanes), handles_, workers_), asio::detached);
  for (auto& lane : lanes_) io_threads_.emplace_back([&io = lane->io] { io.run(); });
  return {};
}

}  // namespace hollistern::app::bridge
