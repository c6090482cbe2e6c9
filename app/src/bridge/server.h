// The browser bridge's server inside the application: the socket in the user's private runtime
// directory, the accept loop that admits only peers of this user, and one task per connection on an
// I/O context of its own; blocking work of the handlers goes to a worker pool.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/sleeper.h"
#include "core/app_context.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::app::bridge {

// Threads that run the connections' I/O and their short steps; nothing on them blocks. Each runs an
// I/O context of its own (a lane) and serves the connections given to it, so that a connection's
// steps never hand over between threads of one context, which wakes the other thread at every
// event; a new connection goes to the lane with the fewest, the accepting lane on a tie.
inline constexpr unsigned kIoThreads = 2;
// Threads for blocking steps (enclave client, Argon2, key store, notifications).
inline constexpr unsigned kWorkerThreads = 4;
// Connections served at once, of every kind and in every phase; one beyond is closed at accept, so
// that the application's descriptors stay for its daemon and its window. A browser host holds one.
inline constexpr std::size_t kMaxConnections = 128;

// The application's shared state that the handlers use; each connection holds its own counts.
struct BridgeHandles {
  // The managed state: the session, the enclave client, the one PIN check, the page's events and the
  // window "main". The bridge never reads its quarantine flag.
  std::shared_ptr<const AppContext> app;
  // The bridge token: 64 lower-case hex digits, fixed for the run; the one secret a peer proves.
  std::shared_ptr<const SecretBuffer> token;
  // How the handlers that wait for the user let time pass.
  std::shared_ptr<const Sleeper> sleeper = std::make_shared<const TimerSleeper>();
};

// The socket's path: the bridge socket rule of the common library.
std::filesystem::path get_ipc_socket_path();

class IpcServer {
 public:
  explicit IpcServer(BridgeHandles handles);
  // Stops the connections and joins every thread.
  ~IpcServer();

  IpcServer(const IpcServer&) = delete;
  IpcServer& operator=(const IpcServer&) = delete;

  // Makes the private directory, removes a stale socket, binds, sets mode 0600 and starts the accept
  // loop; returns once the socket listens. A second call does nothing and succeeds. Fails with
  // "Cannot bind IPC socket {path}: {cause}" (path quoted) or "Cannot chmod IPC socket: {cause}".
  Status start();

 private:
  BridgeHandles handles_;
  std::mutex running_mutex_;
  bool running_ = false;
  // One I/O context run by one thread; the first also runs the accept loop.
  struct Lane {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running =
        boost::asio::make_work_guard(io);
  };
  std::vector<std::unique_ptr<Lane>> lanes_;
  boost::asio::thread_pool workers_;
  std::vector<std::jthread> io_threads_;
};

// The line the start task prints when start() fails.
std::string start_failure_line(const Error& error);

// The set-up step's start of the bridge: prints "Starting IPC server...", starts `server` and prints
// the failure line when that fails; the application goes on either way and nothing retries.
// Returns once the socket listens or the start failed.
void start_bridge(IpcServer& server);

}  // namespace hollistern::app::bridge
