// The command channel: one lock over the queue, the sends waiting for room, the counts of both ends
// and the receiver's pending wait. Every completion is taken out under the lock and called after it
// is released, so a completion may send or receive again.
#include "push_client/command_channel.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace hollistern::app::push_client {
namespace detail {

// Moves commands from many senders to one receiver through a state guarded by one mutex. A send
// goes to a pending receive if there is one, else into the queue, else into the line of sends
// waiting for room; a take frees a place that the oldest waiting send fills at once, so the
// sending order holds. The code leans on two rules: a receive stays pending only while the queue
// is empty, and sends wait only while it is full. Both ends share the state by pointer, and when
// the last sender or the receiver leaves, the other side's pending completions are called.
struct WaitingSend {
  PushClientCommand command;
  std::move_only_function<void(Status)> done;
};

struct ChannelState {
  // At least one place is needed: with none, a send that finds no pending receive would join the
  // waiting line, and take, which looks only at the queue, would not find it.
  explicit ChannelState(std::size_t room) : capacity(std::max<std::size_t>(room, 1)) {}

  // Under the lock: a command waiting for room moves into the queue; its completion is handed back.
  std::move_only_function<void(Status)> refill() {
    // The empty function tells the caller that there is no send to complete.
    if (waiting.empty()) return nullptr;
    WaitingSend next = std::move(waiting.front());
    waiting.pop_front();
    queue.push_back(std::move(next.command));
    return std::move(next.done);
  }
  // Under the lock: the next command, if any, with the completion of the send that took its place.
  std::optional<PushClientCommand> take(std::move_only_function<void(Status)>& refilled) {
    if (queue.empty()) return std::nullopt;
    PushClientCommand command = std::move(queue.front());
    queue.pop_front();
    // Refilling in the same locked step keeps a later send from slipping into the free place. With
    // capacity 2, A and B queued and C waiting, a take returns A, leaves B and C queued and hands
    // back C's completion.
    refilled = refill();
    return command;
  }
  // Commands outlive their senders: with no sender left and one command queued, the receiver still
  // gets that command, and Closed only after it.
  bool closed_for_receiver() const { return senders == 0 && queue.empty() && waiting.empty(); }

  std::mutex mutex;
  const std::size_t capacity;
  std::deque<PushClientCommand> queue;
  std::deque<WaitingSend> waiting;
  std::size_t senders = 0;
  bool receiver_alive = true;
  // Set while a receive is pending; async_receive stores it only after finding the queue empty.
  std::move_only_function<void(Received)> receive_handler;
};

}  // namespace detail

namespace {

Status channel_closed() { return fail(std::string(kChannelClosed)); }

}  // namespace

// ---- CommandSender -------------------------------------------------------------------------------

CommandSender::CommandSender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {
  // Runs for the first sender and for each copy, and is undone by one release. The state must not
  // be null, so a moved-from sender cannot be copied.
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

CommandSender::CommandSender(const CommandSender& other) : CommandSender(other.state_) {}

CommandSender& CommandSender::operator=(const CommandSender& other) {
  // The temporary is counted before the old share is released, so assigning between two senders of
  // one channel cannot bring the count to zero on the way and report Closed.
  if (this != &other) *this = CommandSender(other);
  return *this;
}

// The count stays as it is: the share passes over, and the emptied source releases nothing later.
CommandSender::CommandSender(CommandSender&& other) noexcept : state_(std::move(other.state_)) {}

CommandSender& CommandSender::operator=(CommandSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

CommandSender::~CommandSender() { release(); }

void CommandSender::release() noexcept {
  if (!state_) return;
  std::move_only_function<void(Received)> handler;
  {
    std::lock_guard lock(state_->mutex);
    --state_->senders;
    if (state_->closed_for_receiver()) handler = std::exchange(state_->receive_handler, nullptr);
  }
  // This may free the state together with its mutex, so it has to come after the guard's scope;
  // the handler is a local by now.
  state_.reset();
  if (handler) handler(Received{ReceiveStatus::Closed, std::nullopt});
}

void CommandSender::async_send(PushClientCommand command, std::move_only_function<void(Status)> done) const {
  std::unique_lock lock(state_->mutex);
  if (!state_->receiver_alive) {
    lock.unlock();
    done(channel_closed());
    return;
  }
  // A pending wait means an empty queue: the command goes straight to the receiver.
  if (state_->receive_handler) {
    // Taken out under the lock, so of two sends at the same moment only one gets the handler and
    // the other goes on to the queue. The handler then runs on the sender's thread.
    auto handler = std::exchange(state_->receive_handler, nullptr);
    lock.unlock();
    handler(Received{ReceiveStatus::Command, std::move(command)});
    done({});
    return;
  }
  if (state_->queue.size() < state_->capacity) {
    state_->queue.push_back(std::move(command));
    lock.unlock();
    done({});
    return;
  }
  // `done` is kept with the command: a later take reports success through it, or close reports the
  // refusal.
  state_->waiting.push_back({std::move(command), std::move(done)});
}

Status CommandSender::send(PushClientCommand command) const {
  std::mutex mutex;
  std::condition_variable queued;
  std::optional<Status> outcome;
  // The lambda refers to locals, which holds because send does not return before it has run. Do
  // not call send on the thread that takes the commands: with a full queue it would wait for room
  // that only it can make.
  async_send(std::move(command), [&](Status status) {
    // Set and signalled under the lock: once the waiter sees the outcome, this call no longer
    // touches the locals.
    std::lock_guard lock(mutex);
    outcome = std::move(status);
    queued.notify_one();
  });
  std::unique_lock lock(mutex);
  queued.wait(lock, [&] { return outcome.has_value(); });
  return std::move(*outcome);
}

// ---- CommandReceiver -----------------------------------------------------------------------------

CommandReceiver::CommandReceiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}

CommandReceiver::CommandReceiver(CommandReceiver&& other) noexcept : state_(std::move(other.state_)) {}

CommandReceiver& CommandReceiver::operator=(CommandReceiver&& other) noexcept {
  if (this != &other) {
    // Closing the old channel first refuses its waiting sends, which would otherwise get no
    // answer.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

CommandReceiver::~CommandReceiver() { close(); }

void CommandReceiver::close() noexcept {
  if (!state_) return;
  std::deque<detail::WaitingSend> refused;
  std::move_only_function<void(Received)> handler;
  {
    std::lock_guard lock(state_->mutex);
    // Set in the same locked step that empties the queue, so no send can enter afterwards. Queued
    // commands have already been reported as sent; only the waiting ones can still be refused.
    state_->receiver_alive = false;
    state_->queue.clear();  // nothing will take them
    refused.swap(state_->waiting);
    handler = std::exchange(state_->receive_handler, nullptr);
  }
  state_.reset();
  if (handler) handler(Received{ReceiveStatus::Cancelled, std::nullopt});
  for (detail::WaitingSend& send : refused) send.done(channel_closed());
}

Received CommandReceiver::try_receive() {
  std::move_only_function<void(Status)> refilled;
  Received received;
  {
    std::lock_guard lock(state_->mutex);
    if (auto command = state_->take(refilled)) {
      received = {ReceiveStatus::Command, std::move(command)};
    } else {
      received.status = state_->closed_for_receiver() ? ReceiveStatus::Closed : ReceiveStatus::Empty;
    }
  }
  if (refilled) refilled({});
  return received;
}

void CommandReceiver::async_receive(std::move_only_function<void(Received)> handler) {
  std::move_only_function<void(Status)> refilled;
  std::optional<Received> now;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receive_handler) {
      // The first wait stays in place; only the new handler is answered.
      now = Received{ReceiveStatus::Cancelled, std::nullopt};
    } else if (auto command = state_->take(refilled)) {
      now = Received{ReceiveStatus::Command, std::move(command)};
    } else if (state_->closed_for_receiver()) {
      now = Received{ReceiveStatus::Closed, std::nullopt};
    } else {
      state_->receive_handler = std::move(handler);
    }
  }
  if (refilled) refilled({});
  // `handler` is moved away only in the branch that leaves `now` empty, so it can still be called
  // here.
  if (now) handler(std::move(*now));
}

bool CommandReceiver::cancel_receive() {
  std::move_only_function<void(Received)> handler;
  {
    std::lock_guard lock(state_->mutex);
    // Whoever empties the slot first, this call or a send, makes the single call to the handler;
    // if it was a send, this returns false.
    handler = std::exchange(state_->receive_handler, nullptr);
  }
  if (!handler) return false;
  handler(Received{ReceiveStatus::Cancelled, std::nullopt});
  return true;
}

std::pair<CommandSender, CommandReceiver> make_command_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState>(capacity);
  // The sender's constructor brings the count to one, and moving it into the pair does not raise
  // it.
  return {CommandSender(state), CommandReceiver(state)};
}

}  // namespace hollistern::app::push_client
