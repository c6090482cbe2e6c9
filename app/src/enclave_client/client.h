// The application's handle on the daemon tarnwick-enclave: where its socket is, the secret that
// authenticates both ends, the ML-KEM session and the daemon process this client started. A command
// is one request and one reply on an authenticated connection, which stays open for the next command
// until the daemon hangs up or the connection has served its time (kKeptConnectionLifetime).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "enclave_client/command.h"
#include "enclave_client/response.h"
#include "hollistern/clock.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/error.h"
#include "hollistern/ipc_handshake_keys.h"
#include "hollistern/secret_buffer.h"
#include "hollistern/unique_fd.h"

namespace hollistern::app {

// The pipe token names a private daemon's socket; the shared secret keys both handshake HMACs.
constexpr std::size_t kPipeTokenSize = 16;
constexpr std::size_t kIpcSecretSize = 32;

// SHA-256 of the daemon executable built beside this application, 64 lower-case hex digits; written
// into the build by the build itself.
extern const std::string_view kBuiltInDaemonDigest;

// A connection the daemon closes without a byte was turned away by its one-handshake gate; the client
// tries again for as long as a handshake may hold the gate, and a margin for the daemon to get round
// to our next connection.
constexpr std::chrono::milliseconds kGateRetryWindow = ipc_handshake::kHandshakeTimeout + std::chrono::seconds(1);

// The daemon ends a client session, and closes a connection that has idled, 15 minutes after its
// handshake; a kept connection is used for less than that, so that neither bound can fall between a
// request and its reply.
constexpr std::chrono::minutes kKeptConnectionLifetime{10};

// Bounds of one exchange. A daemon that stops answering must not hold the client's lock, and with it
// every caller of the application, for ever.
struct ExchangeTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(2)};
  // For each line the daemon owes us: the challenge, the verdict and the reply.
  std::chrono::milliseconds reply{std::chrono::seconds(30)};
};

struct EnclaveClientOptions {
  ExchangeTimeouts timeouts;
  // Measures how long a command waits for the daemon's one-handshake gate. Must outlive the client.
  const Clock* clock = &system_clock();
  // The daemon executable to start; when unset, the usual places are searched (daemon_candidates).
  std::optional<std::filesystem::path> daemon_executable;
  // SHA-256 of the daemon executable that ships with this build, 64 lower-case hex digits.
  std::string expected_daemon_digest{kBuiltInDaemonDigest};
  // Whether an authenticated connection is kept for the next command. A stand-in daemon that serves
  // one command per connection and then hangs up turns it off.
  bool keep_connection = true;
};

// The user service's socket, "hollistern-enclave.sock" in the daemon's socket directory, which the
// daemon finds the same way (enclave_locations::socket_directory, with its refusal of an unsafe
// fallback directory).
Result<std::filesystem::path> service_socket_path();
// A started daemon's socket, "hollistern-enclave-{token hex}.sock" in the same directory.
Result<std::filesystem::path> private_socket_path(std::string_view pipe_token_hex);

// HMAC-SHA-256 of the raw `message` bytes under the 32-byte handshake secret.
Result<crypto::Sha256Digest> compute_ipc_hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// What register_kyber_key keeps: the shared secret of the daemon's session-key wrap.
struct MlKemSession {
  SecretBuffer shared_secret;
};

// A daemon this application started. Releasing the handle leaves the process running.
class DaemonProcess {
 public:
  explicit DaemonProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Kills the process and reaps it. Fails with "Failed to kill enclave process" or "Failed to wait
  // for enclave process".
  Status stop() const;

 private:
  pid_t pid_;
};

// Where the daemon is reached: its socket, the secret it proves in the handshake and, when this
// application started it, its process. start_enclave finds or starts one; the client adopts it.
struct EnclaveEndpoint {
  std::filesystem::path socket;
  SecretBuffer secret;
  std::optional<DaemonProcess> child;
};

class EnclaveClient {
 public:
  // A fresh pipe token and shared secret from the kernel's random source; the socket is the private
  // one of a daemon this client would start. Fails with "Failed to generate pipe token: {}",
  // "Failed to generate IPC secret: {}" or the socket directory's error.
  static Result<EnclaveClient> create(EnclaveClientOptions options = {});

  EnclaveClient(EnclaveClient&&) noexcept;
  EnclaveClient& operator=(EnclaveClient&&) noexcept;
  // Stops the daemon this client started last (DaemonProcess::stop, result ignored); a daemon it
  // only attached to keeps running.
  ~EnclaveClient();

  // One command, within the bounds of the timeouts, on the kept connection or, when there is none or
  // the daemon has hung up on it, a new one. An Error reply is a successful result; what replies mean
  // is for the typed methods. The failure's text is the step's ("Failed to connect to enclave
  // socket", "Invalid IPC challenge JSON", "IPC mutual auth failed: server_hmac mismatch (possible
  // MITM)", "Failed to deserialize response", ...), the system's or parser's reason its cause. The
  // command is never sent twice once the daemon may have carried it out: a new connection that the
  // daemon closed before writing a byte (its one-handshake-at-a-time gate) is made again, with a
  // short back-off, for as long as another caller's handshake may hold the gate and a margin
  // (kGateRetryWindow on the options' clock); a kept connection that the daemon had closed before
  // the request could be written, or on which it refused the request for that connection's sake
  // (its per-connection rate and code limits, a lapsed client session), is replaced by a new one
  // that carries the request once more. A failure after the request was written may leave the
  // command carried out; the connection is then dropped. Blocking; the caller holds the lock around
  // the shared client.
  Result<EnclaveResponse> send_command(EnclaveCommand command);

  const std::filesystem::path& socket_path() const { return socket_path_; }
  // The pipe token as 32 lower-case hex digits, as a started daemon is given it.
  std::string pipe_token_hex() const;
  // The secret of the handshake: the client's own until an attach replaces it; a daemon this client
  // starts is handed it.
  const SecretBuffer& shared_secret() const { return shared_secret_; }
  const EnclaveClientOptions& options() const { return options_; }
  // The process id of the daemon this client started and still holds, if any.
  std::optional<pid_t> child_pid() const;
  // Whether a key registration has given this client an ML-KEM session. Takes the session's lock.
  bool has_mlkem_session() const;

  // Commands go to `endpoint` from now on, on a new connection: its socket and secret replace the
  // client's. Its child, when it has one, replaces the one held before, whose process is released
  // still running.
  void adopt(EnclaveEndpoint endpoint);
  // Hands over the daemon this client started, if it holds one; the client keeps no handle.
  std::optional<DaemonProcess> release_child();
  // Keeps the session of a key registration, replacing an earlier one. Takes the session's lock.
  void keep_mlkem_session(MlKemSession session);

 private:
  EnclaveClient(EnclaveClientOptions options, std::array<std::uint8_t, kPipeTokenSize> pipe_token,
                SecretBuffer shared_secret, std::filesystem::path socket_path);

  // The authenticated connection between commands, and when its handshake was made.
  struct KeptConnection;
  struct KeptConnectionFree {
    void operator()(KeptConnection* kept) const;
  };
  using KeptConnectionPtr = std::unique_ptr<KeptConnection, KeptConnectionFree>;

  // The kept connection when it can carry a request: young enough, and with nothing to read (the
  // daemon has not hung up on it). The client keeps none afterwards either way.
  KeptConnectionPtr take_kept_connection();

  // The session behind a lock of its own, apart so that the client stays movable.
  struct MlKemSlot {
    mutable std::mutex mutex;
    std::optional<MlKemSession> session;
  };

  EnclaveClientOptions options_;
  std::array<std::uint8_t, kPipeTokenSize> pipe_token_{};
  SecretBuffer shared_secret_;
  std::filesystem::path socket_path_;
  std::unique_ptr<MlKemSlot> mlkem_;
  std::optional<DaemonProcess> child_;
  KeptConnectionPtr kept_;
};

namespace detail {

// The handshake alone, on a connection of its own that is closed afterwards; the attach path's proof
// that the daemon behind the service socket knows `secret`. Texts as send_command's.
Status authenticate_once(const std::filesystem::path& socket, std::span<const std::uint8_t> secret,
                         const EnclaveClientOptions& options);
}  // namespace detail

}  // namespace hollistern::app
