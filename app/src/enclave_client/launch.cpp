// Starting or attaching to the daemon. The executable is opened once: the digest is taken through
// that descriptor and the child is started from it, so the file cannot be swapped between the check
// and the start.
#include "enclave_client/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "enclave_client/client.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/keystore.h"
#include "hollistern/local_socket.h"
#include "hollistern/log.h"
#include "hollistern/paths.h"

extern char** environ;

namespace hollistern::app {

namespace {

constexpr Logger kLog("[Hollistern] ");
constexpr Logger kClientLog("[EnclaveClient] ");
// The lines under the security alert stand on their own.
constexpr Logger kPlainLog("");

constexpr std::string_view kPipeTokenFlag = "--pipe-token";
// Development builds of the daemon, relative to the working directory.
constexpr std::string_view kReleaseBuildDir = "../../../tarnwick-enclave/target/release/";
constexpr std::string_view kDebugBuildDir = "../../../tarnwick-enclave/target/debug/";
constexpr std::string_view kAppDirBin = "/usr/bin/";
// Read the executable in pieces this size.
constexpr std::size_t kHashChunk = 64 * 1024;
// The child reports a failed exec with its errno on this pipe; an exec that worked closes it.
constexpr int kExecFailedStatus = 127;

Error os_error(int err) { return Error(std::system_category().message(err)); }

bool entry_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// ---- Attach ------------------------------------------------------------------------------------

// The user service's daemon, if it is there, ours, and knows the stored secret; nothing otherwise
// (each reason logged). The caller spawns when this gives nothing.
std::optional<SecretBuffer> attach_to_service(const std::filesystem::path& service,
                                              const EnclaveClientOptions& options) {
  struct stat st {};
  if (::lstat(service.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    kLog.line("Service socket {} is not a socket of ours — spawning fresh enclave", service.native());
    return std::nullopt;
  }

  auto probe = local_socket::connect_socket(service, options.timeouts.connect);
  if (!probe) {
    kLog.write("Stale enclave socket detected — removing and spawning fresh enclave");
    std::error_code ignored;  // a socket we cannot remove is simply not used
    std::filesystem::remove(service, ignored);
    return std::nullopt;
  }
  if (auto ours = local_socket::verify_peer_is_us(*probe); !ours) {
    kLog.line("Service socket is served by another user ({}) — spawning fresh enclave", ours.error().message());
    return std::nullopt;
  }
  probe->reset();
  kLog.write("tarnwick-enclave service socket found — attaching");

  auto secret = load_service_ipc_secret();
  if (!secret) {
    kLog.line("Service socket present but keyring unavailable ({}); spawning new enclave", secret.error().message());
    return std::nullopt;
  }
  if (auto proven = detail::authenticate_once(service, secret->span(), options); !proven) {
    kLog.line("Service enclave failed the handshake ({}); spawning new enclave", proven.error().message());
    return std::nullopt;
  }
  return std::move(*secret);
}

// ---- Integrity -----------------------------------------------------------------------------------

std::string candidate_list(const std::vector<std::filesystem::path>& candidates) {
  std::string out = "[";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", candidates[i].native());
  }
  return out + "]";
}

Result<std::filesystem::path> find_daemon_executable(const EnclaveClientOptions& options) {
  const std::vector<std::filesystem::path> candidates =
      options.daemon_executable ? std::vector{*options.daemon_executable} : daemon_candidates();
  for (const auto& candidate : candidates) {
    if (entry_exists(candidate)) return candidate;
  }
  return fail(fmt::format("Tarnwick enclave binary not found. Tried: {}", candidate_list(candidates)));
}

// The executable opened for reading (and later for starting), with its SHA-256 digest checked.
Result<UniqueFd> open_verified_executable(const std::filesystem::path& path, std::string_view expected_digest) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("Failed to open enclave binary for hash verification", os_error(errno));

  crypto::Bytes content;
  std::uint8_t chunk[kHashChunk];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read enclave binary for hash verification", os_error(errno));
    }
    if (n == 0) break;
    content.insert(content.end(), chunk, chunk + n);
  }
  auto digest = crypto::sha256(content);
  if (!digest) return fail("Failed to read enclave binary for hash verification", digest.error());
  const std::string actual = codec::hex_encode(*digest);
  if (actual != expected_digest) {
    kClientLog.write("✗ SECURITY ALERT: Enclave binary hash mismatch!");
    kPlainLog.line("  Expected: {}", expected_digest);
    kPlainLog.line("  Actual:   {}", actual);
    return fail(ErrorKind::IntegrityFailure, std::string(kIntegrityFailure));
  }
  kLog.write("Binary integrity verified");
  return fd;
}

// ---- Spawn ---------------------------------------------------------------------------------------

static_assert(kKeystoreWriteWait == std::chrono::seconds(3), "the key-store timeout line names the wait");

// Stores the secret on a thread of its own and waits for it at most kKeystoreWriteWait.
void store_secret_for_later_starts(const SecretBuffer& secret) {
  std::promise<void> done;
  std::future<void> written = done.get_future();
  try {
    std::thread(store_ipc_secret_thread, codec::hex_encode_secret(secret.span()), std::move(done)).detach();
  } catch (const std::system_error& e) {
    // Without the stored copy only a later attach is lost; the daemon still gets its secret.
    kClientLog.line("Keyring writer thread could not be started (cold-restart path unavailable): {}", e.what());
    return;
  }
  if (written.wait_for(kKeystoreWriteWait) != std::future_status::ready) {
    kClientLog.write(
        "Keyring write timed out after 3s (keyring daemon not ready at login) — cold-restart path unavailable "
        "this session");
  }
}

// Makes `fd` the descriptor `target` of the child, open across exec. Async-signal-safe.
bool place_fd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

struct Spawned {
  pid_t pid;
  UniqueFd stdin_pipe;
};

// The read end of the process's lifeline pipe, which every daemon we start gets; the write end is
// made close-on-exec and is never closed, so the pipe closes exactly when this process ends.
Result<int> lifeline_read_end() {
  static int read_end = -1;  // only the spawn thread touches it
  if (read_end >= 0) return read_end;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::string(kSpawnFailed), os_error(errno));
  read_end = fds[0];
  return read_end;  // fds[1] stays open for the life of the process on purpose
}

// Starts the verified executable with the pipe token; its standard input is a pipe we keep, its
// standard error is discarded, the rest is ours. The child dies with the thread that forks it
// (the parent-death signal) and watches the lifeline pipe: run it on the spawn thread only.
Result<Spawned> spawn_from(const UniqueFd& executable, const std::filesystem::path& path, const std::string& token) {
  auto lifeline = lifeline_read_end();
  if (!lifeline) return std::unexpected(lifeline.error());
  int stdin_fds[2];
  int status_fds[2];
  if (::pipe2(stdin_fds, O_CLOEXEC) != 0) return fail(std::string(kSpawnFailed), os_error(errno));
  UniqueFd stdin_read(stdin_fds[0]), stdin_write(stdin_fds[1]);
  if (::pipe2(status_fds, O_CLOEXEC) != 0) return fail(std::string(kSpawnFailed), os_error(errno));
  UniqueFd status_read(status_fds[0]), status_write(status_fds[1]);
  UniqueFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_fd) return fail(std::string(kSpawnFailed), os_error(errno));

  // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
  std::string arg0 = path.native();
  std::string flag(kPipeTokenFlag);
  std::string value = token;
  std::string lifeline_flag(enclave_locations::kParentLifelineOption);
  char* argv[] = {arg0.data(), flag.data(), value.data(), lifeline_flag.data(), nullptr};
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return fail(std::string(kSpawnFailed), os_error(errno));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A parent that died before this line would never send the signal: then we end here.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && ::getppid() == parent && place_fd(stdin_read.get(), STDIN_FILENO) &&
        place_fd(null_fd.get(), STDERR_FILENO) && place_fd(*lifeline, enclave_locations::kParentLifelineFd)) {
      ::fexecve(executable.get(), argv, environ);
    }
    const int err = errno;
    (void)!::write(status_write.get(), &err, sizeof err);
    ::_exit(kExecFailedStatus);
  }

  status_write.reset();
  stdin_read.reset();
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_read.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return fail(std::string(kSpawnFailed), os_error(exec_errno));
  }
  return Spawned{pid, std::move(stdin_write)};
}

// The one thread that forks daemons. The kernel sends a child's parent-death signal when the thread
// that forked it ends, not the process, and starts run on short-lived threads (the start thread,
// the command workers); so the fork happens on a thread that lives as long as the process. It is
// never joined and its state is never destroyed, so no exit path waits for it.
class SpawnThread {
 public:
  static SpawnThread& instance() {
    static SpawnThread* const thread = new SpawnThread();  // never destroyed, see above
    return *thread;
  }

  Result<Spawned> run(std::function<Result<Spawned>()> job) {
    std::packaged_task<Result<Spawned>()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return done.get();
  }

 private:
  SpawnThread() {
    std::thread([this] {
      for (;;) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<Result<Spawned>()>> queue_;
};

// All of `text` into the pipe `fd`. The broken-pipe signal of a child that is already gone would end
// the application; it is held back on this thread and taken away again.
Status write_to_pipe(int fd, std::string_view text) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);

  int err = 0;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (err == EPIPE && !was_pending) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (err != 0) return std::unexpected(os_error(err));
  return {};
}

Status wait_for_socket(const std::filesystem::path& socket, const ExchangeTimeouts& timeouts) {
  const auto deadline = std::chrono::steady_clock::now() + kSocketWait;
  for (;;) {
    if (auto ready = local_socket::connect_local(socket, timeouts.connect)) {
      kLog.write("Enclave IPC ready");
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(fmt::format("Timed out waiting for enclave IPC endpoint after {} s", kSocketWait.count()));
    }
    std::this_thread::sleep_for(kSocketPollInterval);
  }
}

// The service daemon's endpoint when it can be attached to, else that of a private daemon started
// for `client` with its pipe token and secret, its child held in the endpoint; not yet waited for.
Result<EnclaveEndpoint> attach_or_spawn(const EnclaveClient& client) {
  const EnclaveClientOptions& options = client.options();
  auto service = service_socket_path();
  if (!service) return std::unexpected(service.error());
  if (auto secret = attach_to_service(*service, options)) {
    return EnclaveEndpoint{std::move(*service), std::move(*secret), std::nullopt};
  }

  auto executable_path = find_daemon_executable(options);
  if (!executable_path) return std::unexpected(executable_path.error());
  kLog.write("Enclave binary found");
  kLog.write("Verifying enclave binary integrity...");
  auto executable = open_verified_executable(*executable_path, options.expected_daemon_digest);
  if (!executable) return std::unexpected(executable.error());

  store_secret_for_later_starts(client.shared_secret());

  const std::string token = client.pipe_token_hex();
  auto socket = private_socket_path(token);
  if (!socket) return std::unexpected(socket.error());
  auto child = SpawnThread::instance().run([&] { return spawn_from(*executable, *executable_path, token); });
  if (!child) return std::unexpected(child.error());

  SecretBuffer line = codec::hex_encode_secret(client.shared_secret().span());
  SecretBuffer with_break(line.size() + 1);
  std::copy(line.span().begin(), line.span().end(), with_break.data());
  with_break.data()[line.size()] = '\n';
  if (auto written = write_to_pipe(child->stdin_pipe.get(), with_break.view()); !written) {
    // The child keeps running without our handle; the caller learns that this start failed.
    return fail("Failed to write IPC secret to enclave stdin pipe", written.error());
  }
  child->stdin_pipe.reset();
  return EnclaveEndpoint{std::move(*socket), client.shared_secret().clone(), DaemonProcess(child->pid)};
}

}  // namespace

// ---- Public operations ---------------------------------------------------------------------------

std::vector<std::filesystem::path> daemon_candidates() {
  std::vector<std::filesystem::path> out;
  if (auto appdir = paths::env("APPDIR"))
    out.emplace_back(*appdir + std::string(kAppDirBin) + std::string(kDaemonExecutableName));

  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) {
    const std::filesystem::path dir = self.parent_path();
    out.push_back(dir / kDaemonExecutableName);
    if (dir != dir.root_path() && dir.has_parent_path())
      out.push_back(dir.parent_path() / "usr/bin" / kDaemonExecutableName);
  }

  if (auto path = paths::env("PATH")) {
    std::string_view rest = *path;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::string_view dir = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
      // An empty entry would mean the working directory: a name there is not trusted to be ours.
      if (dir.empty()) continue;
      const std::filesystem::path candidate = std::filesystem::path(dir) / kDaemonExecutableName;
      if (entry_exists(candidate)) {
        out.push_back(candidate);
        break;
      }
    }
  }

  out.emplace_back(std::string(kReleaseBuildDir) + std::string(kDaemonExecutableName));
  out.emplace_back(std::string(kDebugBuildDir) + std::string(kDaemonExecutableName));
  return out;
}

Result<SecretBuffer> load_service_ipc_secret() {
  auto stored = keystore::read(kKeystoreService, kIpcSecretAccount);
  if (!stored) return fail_composed("IPC secret not in keyring", stored.error());
  if (!*stored) return fail_composed("IPC secret not in keyring", Error("no such entry"));
  auto secret = codec::hex_decode_secret((*stored)->view());
  if (!secret) return fail_composed("Invalid hex in keyring IPC secret", secret.error());
  static_assert(kIpcSecretSize == 32, "the wrong-length text names the size");
  if (secret->size() != kIpcSecretSize) return fail("IPC secret has wrong length (expected 32 bytes)");
  return std::move(*secret);
}

void store_ipc_secret_thread(SecretBuffer secret_hex, std::promise<void> done) {
  if (auto written = keystore::write(kKeystoreService, kIpcSecretAccount, secret_hex.view())) {
    kClientLog.write("IPC shared secret written to keyring");
  } else {
    kClientLog.line("Keyring write failed (cold-restart path unavailable): {}", written.error().chain());
  }
  secret_hex.clear();
  done.set_value();
}

Status start_enclave(EnclaveClient& client) {
  kLog.write("Starting enclave process...");
  auto endpoint = attach_or_spawn(client);
  if (!endpoint) return std::unexpected(endpoint.error());
  const bool spawned = endpoint->child.has_value();
  // A previous child's handle is released here without stopping its process.
  client.adopt(std::move(*endpoint));
  if (!spawned) {
    kLog.write("Attached to tarnwick-enclave service");
    return {};
  }
  kLog.write("Enclave process spawned, waiting for IPC socket...");
  return wait_for_socket(client.socket_path(), client.options().timeouts);
}

Status stop_enclave(EnclaveClient& client) {
  const std::optional<DaemonProcess> child = client.release_child();
  if (!child) return {};
  return child->stop();
}

}  // namespace hollistern::app
