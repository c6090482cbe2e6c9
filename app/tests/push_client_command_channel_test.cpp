// The command channel between the push client and its connection task: first in, first out up to
// its capacity, the sender beyond it waiting until a command has been taken (asynchronously and on a
// blocked thread), sends failing once the receiver is gone (also those waiting), the receiver told
// once every sender is gone, and a receiver's wait answered by the next send or withdrawn.
#include "push_client/command_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace hollistern::app::push_client {
namespace {

using namespace std::chrono_literals;

// The number is the request id, so it shows the order; even numbers approve and odd ones deny.
PushClientCommand approval(int n) { return push_command::Approval{std::to_string(n), n % 2 == 0}; }

// Records a send's outcome: nothing until its completion has run.
struct Outcome {
  // Empty while the send waits, then success or the error it ended with.
  std::optional<Status> status;
  // The callback keeps a pointer to this Outcome, which must therefore neither move nor go before
  // the send completes.
  std::move_only_function<void(Status)> callback() {
    return [this](Status s) { status = std::move(s); };
  }
};

TEST(PushCommandChannel, TheSenderBeyondTheCapacityWaitsUntilACommandIsTakenAndOrderIsKept) {
  auto [sender, receiver] = make_command_channel();
  // Sized once, because growing the vector would move outcomes that callbacks point to. The index
  // 100 below relies on a capacity of 100.
  std::vector<Outcome> outcomes(kCommandChannelCapacity + 1);
  for (std::size_t i = 0; i < kCommandChannelCapacity; ++i) {
    sender.async_send(approval(static_cast<int>(i)), outcomes[i].callback());
    ASSERT_TRUE(outcomes[i].status && *outcomes[i].status) << "a send within the capacity waited: " << i;
  }
  sender.async_send(approval(100), outcomes[100].callback());
  EXPECT_FALSE(outcomes[100].status) << "the 101st send did not wait";

  // Taking a command frees a place, and the waiting send is let in before try_receive returns;
  // that is why its outcome can be checked without waiting.
  Received first = receiver.try_receive();
  ASSERT_EQ(first.status, ReceiveStatus::Command);
  EXPECT_EQ(*first.command, approval(0));
  ASSERT_TRUE(outcomes[100].status) << "taking a command did not let the waiting send in";
  EXPECT_TRUE(*outcomes[100].status);

  // The waiting command 100 comes out last, so waiting did not change its place in the order.
  for (int expected = 1; expected <= 100; ++expected) {
    Received next = receiver.try_receive();
    ASSERT_EQ(next.status, ReceiveStatus::Command);
    EXPECT_EQ(*next.command, approval(expected));
  }
  EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::Empty);
}

TEST(PushCommandChannel, ABlockingSenderBeyondTheCapacityResumesWhenACommandIsTaken) {
  auto [sender, receiver] = make_command_channel(2);
  ASSERT_TRUE(sender.send(approval(0)));
  ASSERT_TRUE(sender.send(approval(1)));
  std::atomic<bool> done{false};
  std::thread third([&sender = sender, &done] {
    EXPECT_TRUE(sender.send(push_command::Shutdown{}));
    done = true;
  });
  // The pause only gives a send that wrongly does not wait the time to finish. On a slow machine
  // it may miss that fault, but it cannot fail a correct channel.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done) << "a send into a full channel did not wait";
  // This frees the one place the thread waits for; joining before it would hang.
  EXPECT_EQ(*receiver.try_receive().command, approval(0));
  third.join();
  EXPECT_EQ(*receiver.try_receive().command, approval(1));
  EXPECT_EQ(*receiver.try_receive().command, PushClientCommand(push_command::Shutdown{}));
}

TEST(PushCommandChannel, SendsFailOnceTheReceiverIsGoneAlsoThoseThatWait) {
  auto [sender, receiver] = make_command_channel(1);
  ASSERT_TRUE(sender.send(approval(0)));
  Outcome waiting;
  sender.async_send(approval(1), waiting.callback());
  ASSERT_FALSE(waiting.status);
  { auto gone = std::move(receiver); }
  // Destroying the receiver completes the waiting send with an error; without that, a blocked
  // sender would wait for ever.
  ASSERT_TRUE(waiting.status);
  ASSERT_FALSE(*waiting.status);
  EXPECT_EQ(waiting.status->error().message(), kChannelClosed);
  auto later = sender.send(push_command::Shutdown{});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), kChannelClosed);
}

TEST(PushCommandChannel, TheReceiverLearnsWhenEverySenderIsGoneAfterTakingWhatWasSent) {
  auto [sender, receiver] = make_command_channel();
  // Held in an optional so that the test can drop the last sender at a chosen moment.
  std::optional<CommandSender> copy = sender;
  ASSERT_TRUE(copy->send(approval(3)));
  { auto gone = std::move(sender); }
  // The command outlives the sender that queued it.
  EXPECT_EQ(*receiver.try_receive().command, approval(3));
  EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::Empty) << "a copy of the sender remains";

  std::optional<Received> waited;
  receiver.async_receive([&](Received r) { waited = std::move(r); });
  EXPECT_FALSE(waited);
  // The callback runs inside this reset, so the wait has ended by the next line.
  copy.reset();
  ASSERT_TRUE(waited) << "the last sender's going did not end the wait";
  EXPECT_EQ(waited->status, ReceiveStatus::Closed);
  EXPECT_EQ(receiver.try_receive().status, ReceiveStatus::Closed);
}

TEST(PushCommandChannel, AWaitIsAnsweredByTheNextSendOrWithdrawn) {
  auto [sender, receiver] = make_command_channel();
  std::optional<Received> waited;
  receiver.async_receive([&](Received r) { waited = std::move(r); });
  ASSERT_FALSE(waited);
  // The send hands its command to the waiting receiver before it returns.
  ASSERT_TRUE(sender.send(approval(7)));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, ReceiveStatus::Command);
  EXPECT_EQ(*waited->command, approval(7));

  waited.reset();
  receiver.async_receive([&](Received r) { waited = std::move(r); });
  std::optional<Received> second;
  // The second wait is turned away at once and the first stays in place, which the cancel below
  // then ends.
  receiver.async_receive([&](Received r) { second = std::move(r); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, ReceiveStatus::Cancelled) << "only one wait at a time";
  EXPECT_TRUE(receiver.cancel_receive());
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->status, ReceiveStatus::Cancelled);
  // False means that nothing was waiting, so a caller can tell a withdrawn wait from one already
  // answered.
  EXPECT_FALSE(receiver.cancel_receive());

  // A command queued before the wait answers it at once.
  ASSERT_TRUE(sender.send(approval(8)));
  waited.reset();
  receiver.async_receive([&](Received r) { waited = std::move(r); });
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited->command, approval(8));
}

}  // namespace
}  // namespace hollistern::app::push_client
