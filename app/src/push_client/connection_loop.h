// The push connection task: one thread per push client running the loop that connects to the push
// service, serves each open connection (register, heartbeats, the service's messages, the user's
// answers) and waits between attempts with back-off. Every wait, and the heartbeat and silence
// checks, run on the push client's Clock, so tests move time instead of sleeping. The task never
// takes the client's lock: commands reach it through the command channel and it shares the client's
// members through their own locks.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <thread>

#include "cert_pin.h"
#include "core/app_events.h"
#include "hollistern/clock.h"
#include "hollistern/error.h"
#include "push_client/command_channel.h"
#include "push_client/push_client.h"

namespace hollistern::app::push_client {

// Looked at again after this long while the client holds no registration or no signing key.
inline constexpr std::chrono::seconds kNoConfigurationWait{5};
// Retried after this long when the pinned TLS configuration cannot be built.
inline constexpr std::chrono::seconds kTlsConfigurationWait{5};
// A refusal that will not change soon (see kPermanentRefusals) pauses the task this long.
inline constexpr std::chrono::seconds kPermanentRefusalPause{600};
// Upgrade statuses after which the service will not take this device for a while.
inline constexpr unsigned kPermanentRefusals[] = {401, 403, 404, 410};
// The largest message the service may send; a larger one ends the connection.
inline constexpr std::size_t kMaxServerMessage = 1024 * 1024;
// A heartbeat goes out this long after the previous one (or the register message).
inline constexpr std::chrono::seconds kHeartbeatInterval{30};
// A connection over which no frame of any kind arrived for this long is dead.
inline constexpr std::chrono::seconds kSilenceLimit{90};

inline constexpr std::string_view kNoSigningKey = "No signing key available";

// Everything the task is started with.
struct ConnectionTaskParts {
  ConnectionShares shares;
  // The page's events; null before the start-up task sets the handle.
  std::shared_ptr<AppEvents> events;
  const Clock* clock = nullptr;  // outlives the task
  cert_pin::Pins pins;
  CommandReceiver receiver;
  // Decisions a previous task took but could not send yet, oldest first.
  std::deque<push_command::Approval> kept;
};

// How one connection ended.
enum class ConnectionEnd { ShutDown, Closed };

// The running task. It ends by a Shutdown command (the state then Disconnected and the receiver
// dropped, so later sends fail) or by finish().
class ConnectionTask {
 public:
  // Starts the thread; fails only when the system refuses a thread.
  static Result<std::unique_ptr<ConnectionTask>> spawn(ConnectionTaskParts parts);
  ~ConnectionTask();
  ConnectionTask(const ConnectionTask&) = delete;
  ConnectionTask& operator=(const ConnectionTask&) = delete;

  // Ends the task at once wherever it is (an open connection is dropped without a close frame),
  // waits for its thread, leaves the state Disconnected and gives back the decisions it holds that
  // were not sent yet. Callers hold the client's lock, so no command is sent meanwhile. Idempotent.
  std::deque<push_command::Approval> finish();

  struct State;

 private:
  explicit ConnectionTask(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  std::thread thread_;
  bool finished_ = false;
};

}  // namespace hollistern::app::push_client
