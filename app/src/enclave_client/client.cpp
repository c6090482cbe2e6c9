// The command exchange with the daemon: a bounded connect, the client side of the mutual
// challenge-response handshake, then one request line and one reply line per command on the
// authenticated connection, kept for the next command while the daemon keeps it open.
#include "enclave_client/client.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "enclave_client/handshake.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/random.h"
#include "hollistern/enclave_locations.h"
#include "hollistern/local_socket.h"

namespace hollistern::app {

namespace {

using Clock = std::chrono::steady_clock;

// The daemon writes its lines in pieces of at most this much; we read in the same steps.
constexpr std::size_t kReadChunk = 8192;
// A reply carrying a verification image of several MiB travels as a JSON array of numbers, about
// four text bytes per byte; a peer that sends more than this without a line break is not our daemon.
constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

Error os_error(int err) { return Error(std::system_category().message(err)); }

std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Rounded up, so a wait never ends before its deadline.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

// Waits for `events` on `fd` until `deadline`; fails with the timeout text or the system's reason.
Status wait_for(int fd, short events, Clock::time_point deadline, std::chrono::milliseconds timeout) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n > 0) return {};
    if (n == 0 && Clock::now() >= deadline) return fail(fmt::format("no answer within {}", describe(timeout)));
    if (n == 0) continue;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

// The daemon admits one handshake at a time and closes, before it writes a byte, a connection that
// arrives during another one: right after our own probes (the readiness and attach checks) for a
// moment, and for as long as the handshake bound when any local process connects and never answers.
// The first pauses are short, for the common moment; later ones longer, so a held gate costs little.
constexpr auto kGateRetryFirstPause = std::chrono::milliseconds(10);
constexpr auto kGateRetryLongestPause = std::chrono::milliseconds(100);

// One connection's reading and writing, each line the daemon owes us bounded by the reply timeout.
// The buffered bytes may hold secrets (passwords in replies), so they live in a SecretString.
class Channel {
 public:
  Channel(UniqueFd fd, std::chrono::milliseconds timeout)
      : owned_(std::move(fd)), fd_(owned_.get()), timeout_(timeout) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Up to and including the next line break; at the end of the stream, whatever came before it.
  Result<SecretString> read_line() {
    const auto deadline = Clock::now() + timeout_;
    // Bytes already searched hold no line break: a line of several MiB is searched once.
    std::size_t searched = 0;
    for (;;) {
      if (auto at = buffer_.find('\n', searched); at != SecretString::npos) return take(at + 1);
      searched = buffer_.size();
      if (eof_) return take(buffer_.size());
      if (buffer_.size() > kMaxLineBytes) return fail(fmt::format("line longer than {} bytes", kMaxLineBytes));
      if (auto ready = wait_for(fd_, POLLIN, deadline, timeout_); !ready) return std::unexpected(ready.error());
      // Received straight into the buffer, so no other memory ever holds the bytes.
      const std::size_t held = buffer_.size();
      buffer_.resize(held + kReadChunk);
      const ssize_t n = ::recv(fd_, buffer_.data() + held, kReadChunk, 0);
      buffer_.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(os_error(errno));
      }
      if (n == 0) {
        eof_ = true;
      } else {
        received_any_ = true;
      }
    }
  }

  // All of `data`, without the broken-pipe signal when the daemon has gone.
  Status write_all(std::string_view data) {
    const auto deadline = Clock::now() + timeout_;
    const std::size_t size = data.size();
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      // A local socket whose peer has closed takes no byte: nothing of `data` reached the daemon.
      hung_up_before_write_ = (errno == EPIPE || errno == ECONNRESET) && data.size() == size;
      if (errno != EAGAIN) return std::unexpected(os_error(errno));
      if (auto ready = wait_for(fd_, POLLOUT, deadline, timeout_); !ready) return std::unexpected(ready.error());
    }
    return {};
  }

  // The peer closed the connection before it wrote anything: the daemon's handshake gate.
  bool turned_away() const { return eof_ && !received_any_; }
  // The last write failed because the peer had closed the connection before it took any byte.
  bool hung_up_before_write() const { return hung_up_before_write_; }

  // Nothing buffered and nothing to read: the peer has neither hung up nor said anything unasked.
  bool quiet() const {
    if (eof_ || !buffer_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  // The connection outlives its replies, so nothing of a taken line may stay behind in the buffer:
  // the places the rest moved down from are wiped, and an empty buffer lets go of its block (which
  // the allocator wipes).
  SecretString take(std::size_t n) {
    SecretString line = buffer_.substr(0, n);
    const std::size_t held = buffer_.size();
    buffer_.erase(0, n);
    secure_wipe(buffer_.data() + buffer_.size(), held - buffer_.size());
    if (buffer_.empty()) SecretString().swap(buffer_);
    return line;
  }

  UniqueFd owned_;
  int fd_;
  std::chrono::milliseconds timeout_;
  SecretString buffer_;
  bool eof_ = false;
  bool received_any_ = false;
  bool hung_up_before_write_ = false;
};

// The client side of the handshake on an open connection: answer the challenge with our HMAC of its
// nonce, then check the daemon's HMAC of our own nonce in constant time.
Status authenticate(Channel& channel, std::span<const std::uint8_t> secret) {
  auto challenge_line = channel.read_line();
  if (!challenge_line) return fail("Failed to read IPC challenge", challenge_line.error());
  // Refuses anything but a challenge with a 32-byte nonce: answering another message would sign a
  // text we never agreed to sign.
  auto nonce = read_ipc_challenge(*challenge_line);
  if (!nonce) return std::unexpected(nonce.error());

  auto hmac = compute_ipc_hmac(secret, *nonce);
  if (!hmac) return std::unexpected(hmac.error());
  auto app_nonce = crypto::random_array<kIpcNonceSize>();
  if (!app_nonce) return fail(fmt::format("Failed to generate app_nonce: {}", app_nonce.error().message()));

  std::string answer = write_ipc_answer_json(*hmac, *app_nonce, static_cast<std::uint32_t>(::getpid()));
  answer += '\n';
  if (auto sent = channel.write_all(answer); !sent) return fail("Failed to send HMAC response", sent.error());

  auto verdict_line = channel.read_line();
  if (!verdict_line) return fail("Failed to read authentication result", verdict_line.error());
  auto server_hmac = read_ipc_auth_result(*verdict_line);
  if (!server_hmac) return std::unexpected(server_hmac.error());

  auto expected = compute_ipc_hmac(secret, *app_nonce);
  if (!expected) return std::unexpected(expected.error());
  if (!crypto::constant_time_equal(*server_hmac, *expected)) {
    return fail("IPC mutual auth failed: server_hmac mismatch (possible MITM)");
  }
  return {};
}

// A connection on which the handshake has succeeded, or the step's error. Nothing has been written
// on a connection that was turned away, so making it again sends nothing twice.
Result<std::unique_ptr<Channel>> open_authenticated(const std::filesystem::path& socket,
                                                    std::span<const std::uint8_t> secret,
                                                    const EnclaveClientOptions& options) {
  const auto give_up = options.clock->now() + kGateRetryWindow;
  std::chrono::milliseconds pause = kGateRetryFirstPause;
  for (;;) {
    auto fd = local_socket::connect_local(socket, options.timeouts.connect);
    if (!fd) return fail("Failed to connect to enclave socket", fd.error());
    auto channel = std::make_unique<Channel>(std::move(*fd), options.timeouts.reply);
    auto authenticated = authenticate(*channel, secret);
    if (authenticated) return channel;
    if (!channel->turned_away() || options.clock->now() >= give_up) return std::unexpected(authenticated.error());
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kGateRetryLongestPause);
  }
}

// The daemon's replies that refuse a request for the sake of the connection it came on, before
// carrying it out: the per-connection request rate and code cap, and a client session that has
// lapsed. On a kept connection they say only that the connection is spent.
constexpr std::array<std::string_view, 3> kConnectionRefusals = {
    "Rate limit exceeded. Maximum 5 requests per second.",
    "TOTP request limit reached for this session",
    "Session expired. Reconnect to re-authenticate.",
};

bool refuses_connection(const EnclaveResponse& reply) {
  const auto* error = std::get_if<response::Error>(&reply);
  return error != nullptr && std::ranges::find(kConnectionRefusals, error->message) != kConnectionRefusals.end();
}

// One request and its reply on an authenticated connection.
Result<EnclaveResponse> request_reply(Channel& channel, std::string_view request) {
  if (auto sent = channel.write_all(request); !sent) return fail("Failed to write command to socket", sent.error());
  auto reply = channel.read_line();
  if (!reply) return fail("Failed to read response from socket", reply.error());
  auto response = parse_enclave_response(*reply);
  if (!response) return fail("Failed to deserialize response", response.error());
  return std::move(*response);
}

}  // namespace

struct EnclaveClient::KeptConnection {
  std::unique_ptr<Channel> channel;
  hollistern::Clock::time_point opened;
};

void EnclaveClient::KeptConnectionFree::operator()(KeptConnection* kept) const { delete kept; }

// ---- Paths ---------------------------------------------------------------------------------------

Result<std::filesystem::path> service_socket_path() {
  return enclave_locations::socket_path(enclave_locations::kServiceSocketName);
}

Result<std::filesystem::path> private_socket_path(std::string_view pipe_token_hex) {
  return enclave_locations::socket_path(enclave_locations::socket_name(pipe_token_hex));
}

// ---- Primitives ----------------------------------------------------------------------------------

Result<crypto::Sha256Digest> compute_ipc_hmac(std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> message) {
  auto mac = crypto::hmac_sha256(key, message);
  if (!mac) return fail("Failed to compute IPC HMAC", mac.error());
  return *mac;
}

namespace detail {

Status authenticate_once(const std::filesystem::path& socket, std::span<const std::uint8_t> secret,
                         const EnclaveClientOptions& options) {
  auto channel = open_authenticated(socket, secret, options);
  if (!channel) return std::unexpected(channel.error());
  return {};
}

}  // namespace detail

// ---- EnclaveClient -------------------------------------------------------------------------------

Status DaemonProcess::stop() const {
  if (::kill(pid_, SIGKILL) != 0) return fail("Failed to kill enclave process", os_error(errno));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail("Failed to wait for enclave process", os_error(errno));
  }
  return {};
}

EnclaveClient::EnclaveClient(EnclaveClientOptions options, std::array<std::uint8_t, kPipeTokenSize> pipe_token,
                             SecretBuffer shared_secret, std::filesystem::path socket_path)
    : options_(std::move(options)),
      pipe_token_(pipe_token),
      shared_secret_(std::move(shared_secret)),
      socket_path_(std::move(socket_path)),
      mlkem_(std::make_unique<MlKemSlot>()) {}

Result<EnclaveClient> EnclaveClient::create(EnclaveClientOptions options) {
  auto token = crypto::random_array<kPipeTokenSize>();
  if (!token) return fail(fmt::format("Failed to generate pipe token: {}", token.error().message()));
  auto secret = crypto::random_secret(kIpcSecretSize);
  if (!secret) return fail(fmt::format("Failed to generate IPC secret: {}", secret.error().message()));
  auto socket = private_socket_path(codec::hex_encode(*token));
  if (!socket) return std::unexpected(socket.error());
  return EnclaveClient(std::move(options), *token, std::move(*secret), std::move(*socket));
}

EnclaveClient::EnclaveClient(EnclaveClient&& other) noexcept
    : options_(std::move(other.options_)),
      pipe_token_(other.pipe_token_),
      shared_secret_(std::move(other.shared_secret_)),
      socket_path_(std::move(other.socket_path_)),
      mlkem_(std::move(other.mlkem_)),
      child_(std::exchange(other.child_, std::nullopt)),
      kept_(std::move(other.kept_)) {}

EnclaveClient& EnclaveClient::operator=(EnclaveClient&& other) noexcept {
  if (this != &other) {
    // The client being replaced is released, and with it the daemon it started.
    if (auto child = release_child()) (void)child->stop();  // no caller to report to, as in the destructor
    options_ = std::move(other.options_);
    pipe_token_ = other.pipe_token_;
    shared_secret_ = std::move(other.shared_secret_);
    socket_path_ = std::move(other.socket_path_);
    mlkem_ = std::move(other.mlkem_);
    child_ = std::exchange(other.child_, std::nullopt);
    kept_ = std::move(other.kept_);
  }
  return *this;
}

EnclaveClient::~EnclaveClient() {
  // Release has no caller to report to; a daemon that cannot be killed is beyond our reach anyway.
  if (auto child = release_child()) (void)child->stop();
}

std::string EnclaveClient::pipe_token_hex() const { return codec::hex_encode(pipe_token_); }

std::optional<pid_t> EnclaveClient::child_pid() const {
  if (!child_) return std::nullopt;
  return child_->pid();
}

bool EnclaveClient::has_mlkem_session() const {
  if (!mlkem_) return false;
  std::lock_guard lock(mlkem_->mutex);
  return mlkem_->session.has_value();
}

void EnclaveClient::adopt(EnclaveEndpoint endpoint) {
  kept_.reset();  // it leads to the daemon left behind
  socket_path_ = std::move(endpoint.socket);
  shared_secret_ = std::move(endpoint.secret);
  if (endpoint.child) child_ = std::move(endpoint.child);
}

std::optional<DaemonProcess> EnclaveClient::release_child() { return std::exchange(child_, std::nullopt); }

void EnclaveClient::keep_mlkem_session(MlKemSession session) {
  std::lock_guard lock(mlkem_->mutex);
  mlkem_->session = std::move(session);
}

EnclaveClient::KeptConnectionPtr EnclaveClient::take_kept_connection() {
  KeptConnectionPtr kept = std::move(kept_);
  if (!kept || options_.clock->now() - kept->opened >= kKeptConnectionLifetime || !kept->channel->quiet()) {
    return nullptr;
  }
  return kept;
}

Result<EnclaveResponse> EnclaveClient::send_command(EnclaveCommand command) {
  // Requests carry peppers, PINs and TOTP secrets, replies passwords and codes: both are
  // SecretStrings.
  SecretString request = write_enclave_command_json(command);
  request += '\n';

  if (KeptConnectionPtr kept = take_kept_connection()) {
    auto reply = request_reply(*kept->channel, request);
    if (reply && !refuses_connection(*reply)) {
      kept_ = std::move(kept);
      return reply;
    }
    // Carried out or not, the daemon may have seen the request: only a connection it had closed
    // before the request went out, or a refusal that spares the command, lets a new one carry it.
    if (!reply && !kept->channel->hung_up_before_write()) return reply;
  }

  const auto opened_at = options_.clock->now();
  auto opened = open_authenticated(socket_path_, shared_secret_.span(), options_);
  if (!opened) return std::unexpected(opened.error());
  auto reply = request_reply(**opened, request);
  if (reply && options_.keep_connection) {
    kept_ = KeptConnectionPtr(new KeptConnection{std::move(*opened), opened_at});
  }
  return reply;
}

}  // namespace hollistern::app
