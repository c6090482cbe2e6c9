// The command channel from the push client to its connection task: a bounded first-in-first-out
// queue with any number of senders and one receiver. Command bodies queue approvals and the shutdown
// order without ever waiting for the network; the connection task takes them between frames. A
// sender waits while the queue is full and fails once the receiver is gone; the receiver learns when
// every sender is gone. It is plain C++ with completion callbacks, so the connection's event loop can
// wait on it beside its socket and timers, and a command body on a worker thread can block on it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "hollistern/error.h"

namespace hollistern::app::push_client {

// How many commands wait at most: a sender beyond them waits for room.
inline constexpr std::size_t kCommandChannelCapacity = 100;

inline constexpr std::string_view kChannelClosed = "the connection task has ended";

namespace push_command {

// The user's decision on a request, for the connection task to answer to the service.
struct Approval {
  std::string request_id;
  bool approved = false;
  bool operator==(const Approval&) const = default;
};
// Close the connection and end the task.
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};

}  // namespace push_command

using PushClientCommand = std::variant<push_command::Approval, push_command::Shutdown>;

// What a receive gives.
enum class ReceiveStatus {
  Command,  // the next command, in sending order
  Empty,  // try_receive only: nothing is queued now, and a sender remains
  Closed,  // nothing is queued and every sender is gone: no command will come
  Cancelled,  // the wait was withdrawn by cancel_receive
};
struct Received {
  ReceiveStatus status = ReceiveStatus::Empty;
  std::optional<PushClientCommand> command;  // with ReceiveStatus::Command only
};

namespace detail {
struct ChannelState;
}

class CommandReceiver;

// A sending end. Copies are further senders of the same channel; the channel counts them, and the
// receiver sees Closed once the last is gone and everything sent has been taken.
class CommandSender {
 public:
  CommandSender(const CommandSender& other);
  CommandSender& operator=(const CommandSender& other);
  CommandSender(CommandSender&& other) noexcept;
  CommandSender& operator=(CommandSender&& other) noexcept;
  ~CommandSender();

  // Queues `command` behind those sent before it. While the queue is full the command waits, and
  // `done` is called once it is queued; `done` is called with an error ("the connection task has
  // ended") when the receiver is gone, at once or while waiting. `done` runs exactly once, either
  // before async_send returns or later on the thread that makes room or drops the receiver, never
  // under the channel's lock.
  void async_send(PushClientCommand command, std::move_only_function<void(Status)> done) const;
  // The same, blocking the calling thread while the queue is full.
  Status send(PushClientCommand command) const;

 private:
  friend std::pair<CommandSender, CommandReceiver> make_command_channel(std::size_t capacity);
  explicit CommandSender(std::shared_ptr<detail::ChannelState> state);
  void release() noexcept;

  std::shared_ptr<detail::ChannelState> state_;
};

// The receiving end, owned by the connection task. Move-only; when it goes, every waiting and every
// later send fails.
class CommandReceiver {
 public:
  CommandReceiver(CommandReceiver&& other) noexcept;
  CommandReceiver& operator=(CommandReceiver&& other) noexcept;
  CommandReceiver(const CommandReceiver&) = delete;
  CommandReceiver& operator=(const CommandReceiver&) = delete;
  ~CommandReceiver();

  // The next command if one is queued (Command), else Empty or Closed. Never waits.
  Received try_receive();
  // Calls `handler` once with the next command (Command) as soon as one is queued, or with Closed
  // once none can come, or with Cancelled when cancel_receive withdraws the wait. It may run before
  // async_receive returns, else on the thread that sends, drops the last sender or cancels; never
  // under the channel's lock. One wait at a time: a second one while the first is pending is
  // answered Cancelled at once.
  void async_receive(std::move_only_function<void(Received)> handler);
  // Withdraws the pending wait, whose handler then gets Cancelled; a command that had already been
  // handed to it stays handed. False when no wait was pending.
  bool cancel_receive();

 private:
  friend std::pair<CommandSender, CommandReceiver> make_command_channel(std::size_t capacity);
  explicit CommandReceiver(std::shared_ptr<detail::ChannelState> state);
  void close() noexcept;

  std::shared_ptr<detail::ChannelState> state_;
};

// A new channel holding up to `capacity` commands (at least one), with one sender and its receiver.
std::pair<CommandSender, CommandReceiver> make_command_channel(std::size_t capacity = kCommandChannelCapacity);

}  // namespace hollistern::app::push_client
