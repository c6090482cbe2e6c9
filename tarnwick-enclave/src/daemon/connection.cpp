// The connection handler. Each connection is one coroutine on the daemon's I/O thread; a timer on
// the same thread closes the socket when a deadline on the daemon's clock passes, which makes the
// pending read or write fail and so ends the task.
#include "daemon/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <climits>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <variant>

#include "daemon/dispatcher.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/crypto/random.h"
#include "hollistern/log.h"
#include "hollistern/text.h"
#include "types/handshake.h"
#include "types/response_writer.h"

namespace hollistern::enclave {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr Logger kLog("[Enclave] ");

constexpr std::string_view kHmacMismatchReason = "HMAC mismatch";
constexpr std::string_view kCallerRefusedPrefix = "Caller verification failed: ";

// The socket and its deadline timer, shared with the timer's handler so that a handler that fires
// after the task has ended finds nothing to close.
struct Connection {
  explicit Connection(LocalSocket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  LocalSocket socket;
  asio::steady_timer timer;
  // Tells a deadline that was replaced from the current one.
  std::uint64_t deadline_generation = 0;
  // When the current deadline passes, on the daemon's clock.
  Clock::time_point deadline;
  // Bytes read past the last line handed out; request lines may hold secrets.
  SecretString pending;
};

// Closes the socket once the daemon's clock reaches the deadline; until then the timer sleeps as
// long as the clock lets it and looks again.
void watch_deadline(const std::shared_ptr<Connection>& conn, const Clock& clock, std::uint64_t generation) {
  const Clock::duration left = conn->deadline - clock.now();
  if (left <= Clock::duration::zero()) {
    error_code ignored;
    conn->socket.close(ignored);  // the pending operation fails and the task ends
    return;
  }
  conn->timer.expires_after(clock.timer_slice(left));
  conn->timer.async_wait([weak = std::weak_ptr<Connection>(conn), &clock, generation](const error_code& ec) {
    auto alive = weak.lock();
    if (ec || !alive || alive->deadline_generation != generation) return;
    watch_deadline(alive, clock, generation);
  });
}

void arm_deadline(const std::shared_ptr<Connection>& conn, const Clock& clock, std::chrono::milliseconds after) {
  const std::uint64_t generation = ++conn->deadline_generation;
  conn->deadline = clock.now() + after;
  watch_deadline(conn, clock, generation);
}

// Clears the handshake gate once, at the end of the handshake phase or when the task is destroyed.
class GateRelease {
 public:
  explicit GateRelease(std::atomic<bool>& gate) : gate_(gate) {}
  GateRelease(const GateRelease&) = delete;
  GateRelease& operator=(const GateRelease&) = delete;
  ~GateRelease() { release(); }
  void release() {
    if (held_) gate_.store(false);
    held_ = false;
  }

 private:
  std::atomic<bool>& gate_;
  bool held_ = true;
};

enum class ReadOutcome { Line, End, Failed };
struct LineRead {
  ReadOutcome outcome = ReadOutcome::Failed;
  SecretString line;
};

// One line up to and including "\n"; at the end of the stream, what is left. A line longer than
// kMaxRequestLine fails, as does any I/O error.
asio::awaitable<LineRead> read_line(Connection& conn) {
  error_code ec;
  const std::size_t length = co_await asio::async_read_until(
      conn.socket, asio::dynamic_buffer(static_cast<SecretStringBase&>(conn.pending), kMaxRequestLine + 1), '\n',
      asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) {
    LineRead read{ReadOutcome::Line, conn.pending.substr(0, length)};
    conn.pending.erase(0, length);
    co_return read;
  }
  if (ec == asio::error::eof) {
    if (conn.pending.empty()) co_return LineRead{ReadOutcome::End, {}};
    co_return LineRead{ReadOutcome::Line, std::exchange(conn.pending, {})};
  }
  co_return LineRead{};
}

asio::awaitable<bool> write_line(Connection& conn, SecretString line) {
  line += '\n';
  error_code ec;
  co_await asio::async_write(conn.socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// The refusal of a caller that failed a check: the refusal line (a failed write changes nothing,
// the connection ends either way) and the audit event.
asio::awaitable<void> refuse_caller(Connection& conn, DaemonState& state, GateRelease& gate, std::string reason) {
  gate.release();
  (void)co_await write_line(conn, write_handshake_rejected());  // ignored: see above
  state.record(audit::HandshakeFailed{std::move(reason)});
}

// The gate is released as soon as the verdict is known, before the verdict line goes out, so a
// caller that reconnects at once after reading it is never turned away by its own handshake. The
// handshake's deadline gives way to the idle one at the same moment: a caller that has read its
// verdict is waited for as long as for any next request.
asio::awaitable<Status> run_handshake(const std::shared_ptr<Connection>& shared, std::uint64_t session,
                                      const std::optional<PeerCredentials>& peer, DaemonState& state,
                                      GateRelease& gate) {
  Connection& conn = *shared;
  auto nonce = crypto::random_array<kHandshakeNonceLength>();
  if (!nonce) {
    co_return fail_composed("Challenge generation failed",
                            compose("Failed to generate challenge nonce", nonce.error()));
  }
  if (!co_await write_line(conn, write_handshake_challenge(*nonce))) co_return fail("Failed to send challenge");

  LineRead answer_line = co_await read_line(conn);
  if (answer_line.outcome == ReadOutcome::Failed) co_return fail("Failed to read challenge response");
  if (answer_line.outcome == ReadOutcome::End) co_return fail("Client disconnected during handshake");
  auto answer = read_handshake_answer(answer_line.line);
  if (!answer) co_return std::unexpected(answer.error());

  // The HMAC is over the nonce's raw bytes, never over its hex text.
  auto expected = state.ipc_key.mac(*nonce);
  if (!expected || !crypto::constant_time_equal(answer->hmac, *expected)) {
    kLog.write("✗ IPC handshake FAILED: HMAC mismatch");
    co_await refuse_caller(conn, state, gate, std::string(kHmacMismatchReason));
    co_return fail("IPC handshake failed: HMAC verification failed");
  }

  if (auto caller = verify_caller(static_cast<std::int32_t>(answer->client_pid), peer); !caller) {
    const std::string reason = std::string(kCallerRefusedPrefix) + caller.error().message();
    kLog.line("✗ Caller verification FAILED: {}", caller.error().message());
    co_await refuse_caller(conn, state, gate, reason);
    co_return fail(reason);
  }

  auto server_hmac = state.ipc_key.mac(answer->app_nonce);
  if (!server_hmac) co_return fail("Failed to send authenticated confirmation", server_hmac.error());
  gate.release();
  arm_deadline(shared, state.clock, state.timeouts.idle);
  if (!co_await write_line(conn, write_handshake_authenticated(*server_hmac))) {
    co_return fail("Failed to send authenticated confirmation");
  }
  state.record(audit::PassphraseUnlock{session});
  co_return Status{};
}

// The audit event of a command that hands out a secret, recorded once the reply shows it was.
std::optional<AuditEvent> secret_event(const EnclaveCommand& command, std::uint64_t session) {
  if (auto* password = std::get_if<command::GeneratePasswordV2>(&command)) {
    return audit::GeneratePassword{password->site, session};
  }
  if (auto* totp = std::get_if<command::GetTotpCode>(&command)) return audit::GetTotpCode{totp->site, session};
  return std::nullopt;
}

bool handed_out(const EnclaveResponse& reply) {
  return !std::holds_alternative<response::Error>(reply) && !std::holds_alternative<response::SessionExpired>(reply);
}

EnclaveResponse error_reply(std::string_view text) { return response::Error{std::string(text)}; }

// The reply to an admitted command: worked out here when the command touches memory alone, else on
// the blocking pool while this connection waits (and the I/O thread serves the others).
asio::awaitable<EnclaveResponse> run_command(EnclaveCommand command, DaemonState& state, BlockingExecutor blocking) {
  if (!may_block(command)) co_return dispatch_command(std::move(command), state.storage);
  co_return co_await run_on_pool(blocking,
                                 [&command, &state] { return dispatch_command(std::move(command), state.storage); });
}

asio::awaitable<Status> serve_requests(const std::shared_ptr<Connection>& conn, std::uint64_t session,
                                       DaemonState& state, BlockingExecutor blocking) {
  ConnectionLimits limits(state.sensitive_commands);
  for (;;) {
    LineRead read = co_await read_line(*conn);
    // Each line restarts the wait, which covers its dispatch and reply too, so a caller that stops
    // reading is dropped as well. It restarts before the reply goes out: a caller that has its reply
    // never finds the wait for its next line already running out.
    arm_deadline(conn, state.clock, state.timeouts.idle);
    if (read.outcome == ReadOutcome::Failed) co_return fail("Failed to read from socket");
    if (read.outcome == ReadOutcome::End) {
      state.sessions.remove(session);
      co_return Status{};
    }

    if (!state.sessions.is_valid(session)) {
      kLog.line("✗ Session #{} expired — closing connection", session);
      state.record(audit::SessionExpired{session});
      (void)co_await write_response(conn->socket, error_reply(kSessionExpiredReply));  // ignored: closing anyway
      state.sessions.remove(session);
      co_return Status{};
    }

    const std::string_view line = text::trim_white_space(read.line);
    if (line.empty()) continue;

    EnclaveResponse reply;
    const auto now = state.clock.now();
    if (!limits.admit_request(now)) {
      reply = error_reply(kRateLimitReply);
    } else if (auto command = read_command(line); !command) {
      reply = error_reply(kInvalidRequestReply);
    } else {
      const CommandVerdict verdict = limits.check_command(*command, now);
      switch (verdict.kind) {
        case CommandVerdict::Kind::Stop:
          kLog.line("⚠ QUARANTINE: {} sensitive commands in 60s — bulk exfiltration detected. Shutting down.",
                    verdict.sensitive_in_window);
          state.record(audit::RateLimitExceeded{session, true});
          state.stop_daemon();
          co_return fail("Daemon stopped on a flood of sensitive commands");
        case CommandVerdict::Kind::SensitiveLimited:
          kLog.line("⚠ Rate limit: {} sensitive commands in 60s (max {})", verdict.sensitive_in_window,
                    kSensitiveRefuseFrom);
          state.record(audit::RateLimitExceeded{session, false});
          reply = error_reply(kSensitiveLimitReply);
          break;
        case CommandVerdict::Kind::TotpCapReached: reply = error_reply(kTotpLimitReply); break;
        case CommandVerdict::Kind::Proceed: {
          std::optional<AuditEvent> event = secret_event(*command, session);
          reply = co_await run_command(std::move(*command), state, blocking);
          if (event && handed_out(reply)) state.record(*event);
          break;
        }
      }
    }
    if (auto sent = co_await write_response(conn->socket, reply); !sent) co_return sent;
  }
}

// The target of the symbolic link at `path`, read with readlink alone (std::filesystem asks lstat
// first); nothing when it cannot be read.
std::optional<std::string> link_target(const std::string& path) {
  std::string target(PATH_MAX, '\0');
  for (;;) {
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);  // it may have been cut short: try again with room to spare
  }
}

}  // namespace

std::optional<PeerCredentials> peer_credentials(int socket_fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    return std::nullopt;
  }
  return PeerCredentials{static_cast<std::int32_t>(cred.pid), static_cast<std::uint32_t>(cred.uid)};
}

Status verify_caller(std::int32_t claimed_pid, const std::optional<PeerCredentials>& peer) {
  const auto own_uid = static_cast<std::uint32_t>(::getuid());
  if (!peer) return fail("Peer credentials unavailable — cannot verify caller");
  if (peer->uid != own_uid) {
    return fail(fmt::format("Peer UID {} does not match enclave UID {} — rejecting", peer->uid, own_uid));
  }
  if (claimed_pid != peer->pid) {
    return fail(
        fmt::format("JSON PID {} does not match kernel PID {} — possible spoofing attempt", claimed_pid, peer->pid));
  }
  const std::string exe_link = fmt::format("/proc/{}/exe", claimed_pid);
  const std::optional<std::string> target = link_target(exe_link);
  if (!target) return fail(fmt::format("Cannot resolve {} — process may have exited", exe_link));
  std::string name = std::filesystem::path(*target).filename().string();
  if (!text::is_valid_utf8(name)) name.clear();
  for (std::string_view accepted : kCallerExecutableNames) {
    if (name == accepted) return {};
  }
  return fail(fmt::format("Caller executable '{}' is not hollistern-app — rejecting", name));
}

asio::awaitable<Status> handle_enclave_connection(LocalSocket socket, std::uint64_t session,
                                                  std::optional<PeerCredentials> peer, DaemonState& state,
                                                  BlockingExecutor blocking) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  Status handshake;
  {
    GateRelease gate(state.handshake_gate);
    arm_deadline(conn, state.clock, state.timeouts.handshake);
    handshake = co_await run_handshake(conn, session, peer, state, gate);
  }
  if (!handshake) co_return handshake;
  co_return co_await serve_requests(conn, session, state, blocking);
}

}  // namespace hollistern::enclave
