// The connection task on a private io_context: the loop of attempts and back-off, the serving of one
// open connection, the inbox through which commands reach the task's thread, and the one timer seam
// every wait goes through. All of the loop's own state is touched on the task's thread only; the
// inbox alone is shared with the senders of commands, behind its own lock.
#include "push_client/connection_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "hollistern/log.h"
#include "push_client/answers.h"
#include "push_client/connection.h"
#include "setup/signing_key.h"

namespace hollistern::app::push_client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using namespace std::chrono_literals;

const Logger kLog("[PushClient] ");

constexpr std::string_view kPermanentRefusalLine =
    "Server returned a permanent error — push notifications unavailable. Will retry in 10 minutes.";
// A wait with nothing to wait for is cut into pieces this long; each piece ends early when woken.
constexpr Clock::duration kIdleWaitPiece = std::chrono::hours(1);

std::uint64_t unix_seconds(const Clock& clock) { return clock.unix_millis() / 1000; }

bool is_permanent_refusal(std::optional<unsigned> status) {
  return status && std::ranges::find(kPermanentRefusals, *status) != std::end(kPermanentRefusals);
}

// The one timer seam: waits on the client's clock until a deadline passes or wake() is called. The
// operating system's timer sleeps only as long as the clock allows (a test's clock is read again
// every millisecond), so a test that moves its clock moves every wait of the task.
class Alarm {
 public:
  Alarm(asio::io_context& io, const Clock& clock) : timer_(io), clock_(clock) {}

  const Clock& clock() const { return clock_; }

  // True when `deadline` passed, false when woken first. A wake() made while no one waited ends the
  // next wait at once, so none is lost.
  asio::awaitable<bool> wait_until(Clock::time_point deadline) {
    while (!woken_) {
      const Clock::time_point now = clock_.now();
      if (now >= deadline) co_return true;
      timer_.expires_after(clock_.timer_slice(std::min<Clock::duration>(deadline - now, kIdleWaitPiece)));
      error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    woken_ = false;
    co_return false;
  }
  asio::awaitable<bool> wait_for(Clock::duration length) {
    const bool ran_out = co_await wait_until(clock_.now() + length);
    co_return ran_out;
  }
  // Until woken.
  asio::awaitable<void> wait() {
    for (;;) {
      const bool ran_out = co_await wait_for(kIdleWaitPiece);
      if (!ran_out) co_return;
    }
  }

  void wake() {
    woken_ = true;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  const Clock& clock_;
  bool woken_ = false;
};

// Where the channel's receive hands its commands: the receive's completion may run on a sender's
// thread, so it only queues here and posts a wake to the task's thread.
struct Inbox {
  std::mutex mutex;
  std::deque<PushClientCommand> commands;
  bool every_sender_gone = false;
  bool receiving = false;
  // Cleared when the task's thread has stopped: nothing is posted to it after that.
  std::optional<asio::io_context::executor_type> executor;
  Alarm* alarm = nullptr;
};

// A decision waiting to go out. `kept` marks one taken while it could not be sent at once: it goes
// out only while its request is still pending and unexpired.
struct Outgoing {
  push_command::Approval approval;
  bool kept = true;
};

// One open connection's socket and the one read that is always outstanding on it. Kept off the
// coroutine frames, which GCC 12 must keep small.
struct Socket {
  explicit Socket(std::unique_ptr<PushSocket> opened) : ws(std::move(opened)) {}
  std::unique_ptr<PushSocket> ws;
  beast::flat_buffer buffer;
  bool reading = false;
  std::optional<error_code> read_result;
};

}  // namespace

struct ConnectionTask::State {
  explicit State(ConnectionTaskParts parts)
      : shares(std::move(parts.shares)),
        events(std::move(parts.events)),
        clock(*parts.clock),
        pins(parts.pins),
        alarm(io, clock),
        inbox(std::make_shared<Inbox>()),
        receiver(std::move(parts.receiver)) {
    for (auto& approval : parts.kept) outgoing.push_back({std::move(approval), true});
    inbox->executor = io.get_executor();
    inbox->alarm = &alarm;
  }

  // ---- Commands --------------------------------------------------------------------------------

  // Keeps one receive outstanding on the channel while a sender remains.
  void listen() {
    for (;;) {
      {
        std::lock_guard lock(inbox->mutex);
        if (inbox->receiving || inbox->every_sender_gone || !receiver) return;
        inbox->receiving = true;
      }
      receiver->async_receive([inbox = inbox](Received received) {
        std::lock_guard lock(inbox->mutex);
        inbox->receiving = false;
        if (received.status == ReceiveStatus::Command) inbox->commands.push_back(std::move(*received.command));
        if (received.status == ReceiveStatus::Closed) inbox->every_sender_gone = true;
        if (received.status == ReceiveStatus::Cancelled) return;
        if (inbox->executor)
          asio::post(*inbox->executor, [inbox] {
            if (inbox->alarm != nullptr) inbox->alarm->wake();
          });
      });
    }
  }

  // Moves the arrived commands into the task: a Shutdown sets the flag, decisions join the outgoing
  // queue (kept unless they can be sent at once). True once a shutdown was ordered.
  bool take_commands(bool can_send_now) {
    listen();
    std::deque<PushClientCommand> arrived;
    {
      std::lock_guard lock(inbox->mutex);
      arrived.swap(inbox->commands);
    }
    for (auto& command : arrived) {
      if (std::holds_alternative<push_command::Shutdown>(command)) {
        shutdown = true;
      } else {
        outgoing.push_back({std::move(std::get<push_command::Approval>(command)), !can_send_now});
      }
    }
    return shutdown;
  }

  // The decisions still held: the outgoing queue, then whatever was not taken from the inbox and the
  // channel. On the caller's thread once the task's thread has stopped.
  std::deque<push_command::Approval> left_over() {
    {
      std::lock_guard lock(inbox->mutex);
      inbox->executor.reset();
      inbox->alarm = nullptr;
    }
    if (receiver) {
      (void)receiver->cancel_receive();  // nothing may be waiting any more: the result does not matter
      for (Received r = receiver->try_receive(); r.status == ReceiveStatus::Command; r = receiver->try_receive()) {
        std::lock_guard lock(inbox->mutex);
        inbox->commands.push_back(std::move(*r.command));
      }
    }
    std::deque<push_command::Approval> left;
    for (auto& queued : outgoing) left.push_back(std::move(queued.approval));
    std::lock_guard lock(inbox->mutex);
    for (auto& command : inbox->commands) {
      if (auto* approval = std::get_if<push_command::Approval>(&command)) left.push_back(std::move(*approval));
    }
    inbox->commands.clear();
    return left;
  }

  void set_state(ConnectionState state) { shares.connection_state->set(state); }

  // ---- Waits -----------------------------------------------------------------------------------

  // Waits `length`, ending early on a shutdown. True when the wait ran out.
  asio::awaitable<bool> pause(Clock::duration length) {
    const Clock::time_point deadline = clock.now() + length;
    while (!take_commands(false)) {
      const bool ran_out = co_await alarm.wait_until(deadline);
      if (ran_out) co_return !take_commands(false);
    }
    co_return false;
  }

  // ---- The loop ----------------------------------------------------------------------------------

  asio::awaitable<void> run_connection_loop() {
    bool told_no_key = false;
    // Built once for the loop's life: loading the trust store costs tens of milliseconds of CPU,
    // which every attempt against an unreachable service would pay again.
    std::optional<cert_pin::TlsConnector> connector;
    while (!take_commands(false)) {
      std::optional<PushConfig> config = shares.config->get();
      if (!config) {
        const bool waited = co_await pause(kNoConfigurationWait);
        if (!waited) break;
        continue;
      }
      if (!signing_key_present()) {
        // A fresh installation has no key until the vault is set up: wait for it quietly.
        if (!told_no_key) kLog.write(kNoSigningKey);
        told_no_key = true;
        set_state(ConnectionState::Disconnected);
        const bool waited = co_await pause(kNoConfigurationWait);
        if (!waited) break;
        continue;
      }
      told_no_key = false;
      set_state(ConnectionState::Connecting);
      if (!connector) {
        auto built = cert_pin::build_pinned_connector(pins);
        if (!built) {
          kLog.line("Failed to build pinned TLS connector: {}", built.error().chain());
          const bool waited = co_await pause(kTlsConfigurationWait);
          if (!waited) break;
          continue;
        }
        connector = std::move(*built);
      }
      auto opened = co_await open(config->server_url, *connector);
      if (!opened) break;  // shut down during the attempt
      if (opened->socket) {
        shares.reconnect_attempts->store(0);
        set_state(ConnectionState::Connected);
        Socket socket(std::move(*opened->socket));
        const ConnectionEnd end = co_await handle_connection(socket, *config);
        if (end == ConnectionEnd::ShutDown) break;
      } else {
        kLog.line("Connection failed: {}", opened->socket.error().chain());
        if (is_permanent_refusal(opened->refused_status)) {
          kLog.write(kPermanentRefusalLine);
          set_state(ConnectionState::Disconnected);
          const bool waited = co_await pause(kPermanentRefusalPause);
          if (!waited) break;
          continue;
        }
      }
      const std::uint32_t attempt = shares.reconnect_attempts->fetch_add(1) + 1;
      set_state(ConnectionState::Reconnecting);
      const bool waited = co_await pause(backoff_delay(attempt));
      if (!waited) break;
    }
    set_state(ConnectionState::Disconnected);
    end_receiving();
    co_return;
  }

  static bool signing_key_present() {
    auto key = setup::get_signing_public_key();
    return key && key->has_value();
  }

  // One attempt, run beside the waits so that a shutdown ends it at once; nothing when one did.
  asio::awaitable<std::optional<OpenOutcome>> open(const std::string& url, cert_pin::TlsConnector connector) {
    auto address = parse_push_address(url);
    if (!address) co_return OpenOutcome{std::unexpected(std::move(address.error())), std::nullopt};
    auto outcome = std::make_shared<std::optional<OpenOutcome>>();
    asio::co_spawn(
        io,
        [outcome, address = std::move(*address), connector = std::move(connector),
         alarm = &alarm]() mutable -> asio::awaitable<void> {
          *outcome = co_await open_push_socket(std::move(address), std::move(connector));
          alarm->wake();
          co_return;
        },
        asio::detached);
    while (!outcome->has_value()) {
      if (take_commands(false)) co_return std::nullopt;
      co_await alarm.wait();
    }
    co_return std::move(**outcome);
  }

  // The receiver goes with the task: later sends fail. What was queued stays for left_over().
  void end_receiving() {
    if (!receiver) return;
    (void)receiver->cancel_receive();  // a pending receive is answered Cancelled; nothing else to do
    for (Received r = receiver->try_receive(); r.status == ReceiveStatus::Command; r = receiver->try_receive()) {
      std::lock_guard lock(inbox->mutex);
      inbox->commands.push_back(std::move(*r.command));
    }
    receiver.reset();
  }

  // ---- One connection ----------------------------------------------------------------------------

  asio::awaitable<ConnectionEnd> handle_connection(Socket& socket, const PushConfig& config) {
    last_frame = clock.now();
    last_heartbeat = clock.now();
    socket.ws->read_message_max(kMaxServerMessage);
    socket.ws->control_callback([this](websocket::frame_type, beast::string_view) { last_frame = clock.now(); });
    const ConnectionEnd end = co_await serve(socket, config);
    co_await drop(socket);
    co_return end;
  }

  asio::awaitable<ConnectionEnd> serve(Socket& socket, const PushConfig& config) {
    const bool registered = co_await send_register(socket, config);
    if (!registered) co_return ConnectionEnd::Closed;
    for (;;) {
      const bool can_send = token_for(config).has_value();
      if (take_commands(can_send)) {
        set_state(ConnectionState::Disconnected);
        co_return ConnectionEnd::ShutDown;
      }
      if (socket.read_result) {
        if (!take_frame(socket)) break;
        continue;
      }
      start_read(socket);
      const bool sent = co_await send_outgoing(socket, config);
      if (!sent) break;
      const Clock::time_point now = clock.now();
      if (now - last_frame >= kSilenceLimit) break;
      if (now - last_heartbeat >= kHeartbeatInterval) {
        const bool beat = co_await send_heartbeat(socket, config);
        if (!beat) break;
        continue;
      }
      (void)co_await alarm.wait_until(std::min(last_frame + kSilenceLimit, last_heartbeat + kHeartbeatInterval));
    }
    set_state(ConnectionState::Disconnected);
    co_return ConnectionEnd::Closed;
  }

  // The register message, signed with the device key. False when it cannot be signed or sent.
  asio::awaitable<bool> send_register(Socket& socket, const PushConfig& config) {
    const std::uint64_t now = unix_seconds(clock);
    const std::string text = register_text(config, now);
    auto public_key = setup::get_signing_public_key();
    auto signature = setup::sign_payload(crypto::bytes_of(text));
    if (!signature) {
      kLog.line("Ed25519 sign failed: {}", signature.error().chain());
      co_return false;
    }
    if (!public_key || !*public_key) {
      kLog.write(kNoSigningKey);
      co_return false;
    }
    const ClientMessage message =
        client_message::Register{config.device_id, config.device_name, std::string(kClientVersion), now,
                                 registration_signature(**public_key, *signature)};
    const bool sent = co_await write(socket, message);
    co_return sent;
  }

  asio::awaitable<bool> send_heartbeat(Socket& socket, const PushConfig& config) {
    const ClientMessage message = client_message::Heartbeat{config.device_id, unix_seconds(clock)};
    const bool sent = co_await write(socket, message);
    if (!sent) co_return false;
    last_heartbeat = clock.now();
    co_return true;
  }

  // The token that keys answers now: this run's issued one, else the stored one; never empty.
  std::optional<SecretString> token_for(const PushConfig& config) const {
    std::optional<SecretString> issued = shares.registration_token->get();
    if (issued && !issued->empty()) return issued;
    if (!config.registration_token.empty()) return config.registration_token;
    return std::nullopt;
  }

  // A kept decision goes out only while its request still waits: the user's answer to a request
  // that has gone or lapsed is of no use to the service.
  bool still_wanted(const push_command::Approval& approval) const {
    const std::uint64_t now = unix_seconds(clock);
    return shares.pending_requests->read([&](const std::vector<PushRequest>& requests) {
      return std::ranges::any_of(
          requests, [&](const PushRequest& r) { return r.request_id == approval.request_id && r.expires_at > now; });
    });
  }

  // Sends the queued decisions in order while a token is known. False when a send failed; that
  // decision stays first in the queue for the next connection.
  asio::awaitable<bool> send_outgoing(Socket& socket, const PushConfig& config) {
    const std::optional<SecretString> token = token_for(config);
    if (!token) co_return true;
    while (!outgoing.empty()) {
      Outgoing& next = outgoing.front();
      if (next.kept && !still_wanted(next.approval)) {
        outgoing.pop_front();
        continue;
      }
      const push_command::Approval& approval = next.approval;
      const std::string challenge = shares.pending_requests->read([&](const std::vector<PushRequest>& requests) {
        auto found =
            std::ranges::find_if(requests, [&](const PushRequest& r) { return r.request_id == approval.request_id; });
        return found == requests.end() ? std::string() : found->challenge;
      });
      auto answer =
          approval_answer(*token, approval_text(approval.request_id, config.device_id, approval.approved, challenge));
      if (!answer) {
        kLog.line("Dropping the answer to {}: {}", approval.request_id, answer.error().chain());
        outgoing.pop_front();
        continue;
      }
      const ClientMessage message = client_message::PushApproval{approval.request_id, config.device_id,
                                                                 approval.approved, *answer, unix_seconds(clock)};
      const bool sent = co_await write(socket, message);
      if (!sent) {
        next.kept = true;
        co_return false;
      }
      remove_pending_requests(*shares.pending_requests, approval.request_id);
      outgoing.pop_front();
    }
    co_return true;
  }

  // One text frame, flushed. Only this task writes the socket, and one write at a time.
  asio::awaitable<bool> write(Socket& socket, const ClientMessage& message) {
    const SecretString text = write_client_message(message);
    socket.ws->text(true);
    error_code ec;
    co_await socket.ws->async_write(asio::buffer(text.view().data(), text.view().size()),
                                    asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  void start_read(Socket& socket) {
    if (socket.reading) return;
    socket.reading = true;
    socket.ws->async_read(socket.buffer, [this, &socket](error_code ec, std::size_t) {
      socket.reading = false;
      socket.read_result = ec;
      alarm.wake();
    });
  }

  // Acts on the finished read. False when the connection is over (closed, failed, too large).
  bool take_frame(Socket& socket) {
    const error_code ec = *std::exchange(socket.read_result, std::nullopt);
    if (ec) return false;
    last_frame = clock.now();
    if (socket.ws->got_text()) {
      const std::string text = beast::buffers_to_string(socket.buffer.data());
      // A frame that is no message of the service is ignored, as the service's own errors are.
      (void)handle_server_message(text, *shares.pending_requests, events, *shares.registration_token);
    }
    socket.buffer.consume(socket.buffer.size());
    return true;
  }

  // Drops the socket without a close frame once its outstanding read has ended.
  asio::awaitable<void> drop(Socket& socket) {
    error_code ignored;
    beast::get_lowest_layer(*socket.ws).socket().close(ignored);  // already closed by the peer is fine
    while (socket.reading) (void)co_await alarm.wait_for(kIdleWaitPiece);
    co_return;
  }

  // Declared first: the loop's timer and the connection's socket need it until they go.
  asio::io_context io;
  ConnectionShares shares;
  std::shared_ptr<AppEvents> events;
  const Clock& clock;
  cert_pin::Pins pins;
  Alarm alarm;
  std::shared_ptr<Inbox> inbox;
  std::deque<Outgoing> outgoing;
  bool shutdown = false;
  Clock::time_point last_frame{};
  Clock::time_point last_heartbeat{};
  std::optional<CommandReceiver> receiver;
};

ConnectionTask::ConnectionTask(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<ConnectionTask>> ConnectionTask::spawn(ConnectionTaskParts parts) {
  std::unique_ptr<ConnectionTask> task(new ConnectionTask(std::make_unique<State>(std::move(parts))));
  State* state = task->state_.get();
  asio::co_spawn(
      state->io,
      [state]() -> asio::awaitable<void> {
        co_await state->run_connection_loop();
        co_return;
      },
      // The loop is over: an attempt it left behind is not waited for.
      [state](std::exception_ptr) { state->io.stop(); });
  try {
    task->thread_ = std::thread([state] { state->io.run(); });
  } catch (const std::system_error& e) {
    return fail(fmt::format("Failed to start the push connection task: {}", e.what()));
  }
  return task;
}

std::deque<push_command::Approval> ConnectionTask::finish() {
  if (finished_) return {};
  finished_ = true;
  state_->io.stop();
  if (thread_.joinable()) thread_.join();
  state_->set_state(ConnectionState::Disconnected);
  return state_->left_over();
}

ConnectionTask::~ConnectionTask() { (void)finish(); }  // nobody takes the decisions of a client that goes

}  // namespace hollistern::app::push_client
