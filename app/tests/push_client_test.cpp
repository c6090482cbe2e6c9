// The push client's state and the local approval request on a fake clock, with the recording window
// and events and a recording notification server: a new client's state, the pending list keeping
// duplicates and expired requests, decisions handed to the command channel (or, with none, taking the
// request out), the channel's texts once the connection task has ended, kept codes, the status rule,
// and the local request's record, window steps, event and notification, with the event's failure
// leaving the request pending and silent.
#include "push_client/push_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_testing/bridge_test_support.h"
#include "app_testing/notification_test_support.h"
#include "push_client/local_request.h"

namespace hollistern::app::push_client {
namespace {

using namespace std::chrono_literals;
using testing::MockNotificationServer;
using testing::RecordingEvents;
using testing::RecordingWindow;

// The fake clock's wall time at its start, in Unix seconds.
constexpr std::uint64_t kStart = 1'796'083'200;

// Fixes every field but the id, site and expiry, so two requests made with the same arguments
// compare equal. The default expiry is 1,796,083,200 + 300 = 1,796,083,500.
PushRequest request(std::string id, std::string site, std::uint64_t expires_at = kStart + 300) {
  return {.request_id = std::move(id),
          .site = std::move(site),
          .username = "alice",
          .ip_address = "10.0.0.2",
          .location = std::nullopt,
          .user_agent = "UA",
          .challenge = "c",
          .timestamp = kStart,
          .expires_at = expires_at};
}

// Keeps order and repeats, so a comparison also checks the list's sequence and its duplicates.
std::vector<std::string> ids_of(const std::vector<PushRequest>& requests) {
  std::vector<std::string> ids;
  for (const auto& r : requests) ids.push_back(r.request_id);
  return ids;
}

// The tests below pin the order of the status rule: an id still in the pending list reads
// "pending" even when a decision is recorded; otherwise the decision gives "approved" or "denied";
// with neither, the id reads "expired".
std::string status_of(const PushClient& client, std::string_view id) {
  return std::string(json::wire_name(request_status(client, id)));
}

TEST(PushClientState, ANewClientHoldsNothingAndEveryIdReadsExpired) {
  hollistern::testing::FakeClock clock;
  PushClient client(clock);
  EXPECT_TRUE(client.get_pending_requests().empty());
  EXPECT_EQ(client.get_approval_status("a"), std::nullopt);
  EXPECT_EQ(client.get_totp_code("a"), std::nullopt);
  EXPECT_EQ(status_of(client, "a"), "expired");
  EXPECT_EQ(client.get_state(), ConnectionState::Disconnected);
  EXPECT_EQ(json::wire_name(client.get_state()), "disconnected");
  EXPECT_EQ(client.get_config(), std::nullopt);
  // The shares are what a connection task works with; the tests use them to stand in for that
  // task.
  EXPECT_EQ(client.connection_shares().reconnect_attempts->load(), 0u);
  EXPECT_EQ(client.connection_shares().registration_token->get(), std::nullopt);
  EXPECT_EQ(client.app_handle(), nullptr);
  EXPECT_TRUE(client.stop()) << "a stop before any start is no failure";
}

TEST(PushClientState, TheConnectionStatesReadAsThePageReceivesThem) {
  hollistern::testing::FakeClock clock;
  PushClient client(clock);
  const std::vector<std::pair<ConnectionState, std::string>> states{{ConnectionState::Disconnected, "disconnected"},
                                                                    {ConnectionState::Connecting, "connecting"},
                                                                    {ConnectionState::Connected, "connected"},
                                                                    {ConnectionState::Reconnecting, "reconnecting"}};
  for (std::size_t value = 0; value < states.size(); ++value) {
    const auto& [state, text] = states[value];
    // Setting the state through the shares and reading it through the client shows that both use
    // the same state, with no copy to bring up to date.
    client.connection_shares().connection_state->set(state);
    EXPECT_EQ(client.get_state(), state);
    EXPECT_EQ(json::wire_name(client.get_state()), text);
    // Ties the enumerators' numbers to their order, 0 for Disconnected up to 3 for Reconnecting,
    // so reordering them fails here.
    EXPECT_EQ(static_cast<std::size_t>(state), value) << text;
  }
}

TEST(PushClientState, WithAChannelADecisionIsHandedOverAndTheRequestStaysUntilTheConnectionAnswers) {
  hollistern::testing::FakeClock clock;
  PushClient client(clock);
  client.add_pending_request(request("a", "one.example"));
  client.add_pending_request(request("b", "two.example"));
  // From here on the test plays the connection task: it holds the receiving end, and decisions are
  // queued for it instead of taking requests out directly.
  CommandReceiver receiver = client.open_command_channel();

  ASSERT_TRUE(client.send_approval("a", true));
  // The decision is readable at once, although the status stays "pending" while the request is
  // listed.
  EXPECT_EQ(client.get_approval_status("a"), true);
  EXPECT_EQ(status_of(client, "a"), "pending") << "the connection has not answered yet";
  Received handed = receiver.try_receive();
  ASSERT_EQ(handed.status, ReceiveStatus::Command);
  EXPECT_EQ(*handed.command, PushClientCommand(push_command::Approval{"a", true}));

  // What the connection does once its answer is out.
  remove_pending_requests(*client.connection_shares().pending_requests, "a");
  // Only once the request has left the list does the recorded decision show through as "approved".
  EXPECT_EQ(ids_of(client.get_pending_requests()), std::vector<std::string>{"b"});
  EXPECT_EQ(status_of(client, "a"), "approved");

  ASSERT_TRUE(client.stop());
  EXPECT_EQ(*receiver.try_receive().command, PushClientCommand(push_command::Shutdown{}));
}

TEST(PushClientState, OnceTheConnectionTaskHasEndedSendsFailWithTheirTextsAndTheDecisionStays) {
  hollistern::testing::FakeClock clock;
  PushClient client(clock);
  client.add_pending_request(request("a", "one.example"));
  {
    // The receiver's lifetime stands for the task's: leaving this scope closes the channel while
    // the client still holds its sender.
    CommandReceiver receiver = client.open_command_channel();
    ASSERT_TRUE(client.stop());
    EXPECT_EQ(*receiver.try_receive().command, PushClientCommand(push_command::Shutdown{}));
  }  // the task ends with its receiver

  // The decision is recorded before the send, so it survives the failure. The request stays listed
  // too, because a closed channel is not treated like having no channel, where the decision would
  // take the request out.
  auto approval = client.send_approval("a", false);
  ASSERT_FALSE(approval);
  EXPECT_EQ(approval.error().message(), "Failed to send approval command");
  EXPECT_EQ(client.get_approval_status("a"), false);
  EXPECT_EQ(ids_of(client.get_pending_requests()), std::vector<std::string>{"a"}) << "the request left the list";
  // A client that never opened a channel stops successfully; one whose channel has closed reports
  // the failure, and does so again on the next call.
  auto stopped = client.stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "Failed to send shutdown command");
  ASSERT_FALSE(client.stop());

  // A new channel replaces the closed one; the one before it closes with its last sender.
  CommandReceiver first = client.open_command_channel();
  CommandReceiver second = client.open_command_channel();
  // Opening the second channel drops the client's sender to the first, so its receiver reads
  // Closed and not merely empty. A task left on an old channel can thus tell that it has been
  // replaced.
  EXPECT_EQ(first.try_receive().status, ReceiveStatus::Closed);
  ASSERT_TRUE(client.stop());
  EXPECT_EQ(*second.try_receive().command, PushClientCommand(push_command::Shutdown{}));
}

TEST(PushClientState, TheSendBeyondAFullChannelWaitsUntilTheConnectionTakesACommand) {
  hollistern::testing::FakeClock clock;
  PushClient client(clock);
  CommandReceiver receiver = client.open_command_channel();
  // Fills the channel exactly, with ids counting up from "0"; none of these sends may wait, since
  // nothing is receiving yet.
  for (std::size_t i = 0; i < kCommandChannelCapacity; ++i) ASSERT_TRUE(client.send_approval(std::to_string(i), true));
  std::atomic<bool> done{false};
  // The extra send blocks, so it needs its own thread; made on this one it would never return,
  // because the command that makes room is taken here.
  std::thread sender([&] {
    EXPECT_TRUE(client.send_approval("last", false));
    done = true;
  });
  // Gives the sender time to record its decision and reach the wait, which the check of the
  // recorded decision depends on.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done) << "the 101st command did not wait for room";
  EXPECT_EQ(client.get_approval_status("last"), false) << "the decision is recorded before the wait";
  // Commands come out oldest first, so "0" is taken. This frees the one place the sender waits
  // for, and must come before the join, which would otherwise hang.
  EXPECT_EQ(*receiver.try_receive().command, PushClientCommand(push_command::Approval{"0", true}));
  sender.join();
  EXPECT_TRUE(done);
}

TEST(PushClientState, ThePendingListKeepsDuplicatesAndExpiredRequestsUntilTheyAreAnswered) {
  hollistern::testing::FakeClock clock;
  PushClient client(clock);
  client.add_pending_request(request("a", "one.example"));
  // One second before the fake clock's time, so this request has already expired when it is added.
  client.add_pending_request(request("b", "two.example", /*expires_at=*/kStart - 1));
  client.add_pending_request(request("a", "three.example"));
  client.add_pending_request(request("c", "four.example"));
  EXPECT_EQ(ids_of(client.get_pending_requests()), (std::vector<std::string>{"a", "b", "a", "c"}));
  // Index 2 is the second entry with id "a". Its own site shows that it neither replaced the first
  // entry nor was merged with it.
  EXPECT_EQ(client.get_pending_requests()[2], request("a", "three.example")) << "not a whole copy";
  // Its expiry is not consulted: an unanswered request reads pending.
  EXPECT_EQ(status_of(client, "b"), "pending");

  // Without a connection a decision takes every entry of the id out at once; the others keep their order.
  ASSERT_TRUE(client.send_approval("a", true));
  EXPECT_EQ(ids_of(client.get_pending_requests()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(client.get_approval_status("a"), true);
  EXPECT_EQ(status_of(client, "a"), "approved");
}

TEST(PushClientState, ALocalRequestLeavesTheListWithItsDecisionWhileTheServiceRequestWaits) {
  hollistern::testing::FakeClock clock;
  PushClient client(clock);
  CommandReceiver receiver = client.open_command_channel();
  // A local request did not come from the service, so no answer from the connection is needed to
  // take it out. Its decision removes it even though a channel is open, while the service request
  // added next stays until the connection deals with it.
  client.add_local_request(request("local", "one.example"));
  client.add_pending_request(request("service", "two.example"));
  ASSERT_TRUE(client.send_approval("local", true));
  ASSERT_TRUE(client.send_approval("service", true));
  EXPECT_EQ(ids_of(client.get_pending_requests()), std::vector<std::string>{"service"});
  EXPECT_EQ(status_of(client, "local"), "approved");
  EXPECT_EQ(status_of(client, "service"), "pending");
  // Both decisions still reach the connection.
  EXPECT_EQ(*receiver.try_receive().command, PushClientCommand(push_command::Approval{"local", true}));
  EXPECT_EQ(*receiver.try_receive().command, PushClientCommand(push_command::Approval{"service", true}));
}

TEST(PushClientState, TheLaterDecisionCountsAndADecisionForAnUnknownIdIsRecorded) {
  hollistern::testing::FakeClock clock;
  PushClient client(clock);
  client.add_pending_request(request("a", "one.example"));
  ASSERT_TRUE(client.send_approval("a", true));
  // The first decision already took "a" out of the list; the second is still accepted and
  // overwrites the recorded one.
  ASSERT_TRUE(client.send_approval("a", false));
  EXPECT_EQ(status_of(client, "a"), "denied");
  // Decisions are not checked against the pending list, so this id goes from "expired" to "denied"
  // without ever having been pending.
  ASSERT_TRUE(client.send_approval("never-seen", false));
  EXPECT_EQ(status_of(client, "never-seen"), "denied");
  EXPECT_EQ(status_of(client, "A"), "expired") << "ids are compared exactly";
}

TEST(PushClientState, AKeptCodeIsGivenAsOftenAsAskedAndTheLaterCodeReplacesIt) {
  hollistern::testing::FakeClock clock;
  PushClient client(clock);
  client.store_totp_code("a", SecretString("123456"));
  EXPECT_EQ(client.get_totp_code("a"), SecretString("123456"));
  // Reading leaves the code in place, so a caller that asks repeatedly gets the same answer each
  // time.
  EXPECT_EQ(client.get_totp_code("a"), SecretString("123456")) << "the code was taken out";
  client.store_totp_code("a", SecretString("654321"));
  EXPECT_EQ(client.get_totp_code("a"), SecretString("654321"));
  EXPECT_EQ(client.get_totp_code("b"), std::nullopt);
}

// Sets up a whole app context on recording doubles. Members are initialised in declaration order,
// so the clock, events and window must stay declared above app_, which is built from them.
class LocalPushRequests : public ::testing::Test {
 protected:
  // The flag tells the recording events whether a main window exists, which lets the derived
  // fixture run without one. server_ must already be set here, as it is dereferenced for the
  // reference member.
  explicit LocalPushRequests(bool main_window = true)
      : events_(std::make_shared<RecordingEvents>(main_window)),
        window_(std::make_shared<RecordingWindow>()),
        app_(testing::bridge_context(clock_, events_, window_)),
        notifications_(*server_) {
    // The server outlives the single test, so calls recorded by an earlier one are dropped before
    // the counts below are taken.
    notifications_.clear_calls();
  }
  // One server for the whole run: libnotify keeps talking to the first server it found.
  static void SetUpTestSuite() { server_ = new MockNotificationServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Returns the list by value, so it outlives the temporary that lock() gives.
  std::vector<PushRequest> pending() const { return app_->push->lock()->get_pending_requests(); }

  hollistern::testing::FakeClock clock_;
  std::shared_ptr<RecordingEvents> events_;
  std::shared_ptr<RecordingWindow> window_;
  std::shared_ptr<AppContext> app_;
  MockNotificationServer& notifications_;

 private:
  static MockNotificationServer* server_;
};
MockNotificationServer* LocalPushRequests::server_ = nullptr;

TEST_F(LocalPushRequests, ARequestWithOnlySiteAndUsernameTakesTheLocalDefaults) {
  // Fields left out of the designated initialiser take their own defaults, which leaves the
  // function to fill in address, user agent and location.
  auto id = trigger_local_push_request(*app_, {.site = "shop.example.com", .username = "alice"});
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_EQ(id->size(), 36u);
  EXPECT_EQ((*id)[14], '4') << "not a random (version 4) id: " << *id;

  // The whole record is compared, so a field added to PushRequest shows up here. The request lasts
  // 300 seconds from the clock's time.
  const PushRequest expected{.request_id = *id,
                             .site = "shop.example.com",
                             .username = "alice",
                             .ip_address = "127.0.0.1",
                             .location = std::nullopt,
                             .user_agent = "Hollistern Extension",
                             .challenge = "",
                             .timestamp = kStart,
                             .expires_at = kStart + 300};
  EXPECT_EQ(pending(), std::vector<PushRequest>{expected});
  // Checks the exact text the page parses: a missing location is sent as null, not left out, and
  // the expiry is 1796083200 + 300 = 1796083500.
  EXPECT_EQ(events_->events(),
            std::vector<std::string>{R"(push-request {"request_id":")" + *id +
                                     R"(","site":"shop.example.com","username":"alice","ip_address":"127.0.0.1",)"
                                     R"("location":null,"user_agent":"Hollistern Extension","challenge":"",)"
                                     R"("timestamp":1796083200,"expires_at":1796083500})"});
  // Forward and on top, and left on top for the page to restore.
  EXPECT_EQ(window_->calls(), (std::vector<std::string>{"unminimize", "show", "focus", "always_on_top true"}));

  const auto calls = notifications_.notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "Push Approval Request");
  // The missing location, null in the event, is put into words for the person reading the
  // notification.
  EXPECT_EQ(calls[0].body,
            "Approve login to shop.example.com\n\nUser: alice\nLocation: Unknown location\n\n"
            "Click to approve or deny this request.");
  EXPECT_EQ(calls[0].icon, "");
  // In the desktop notification protocol -1 leaves the display time to the server, whereas 0 would
  // mean that it never expires.
  EXPECT_EQ(calls[0].expire_timeout, -1) << "not the server's own timeout";
  EXPECT_EQ(status_of(*app_->push->lock(), *id), "pending");
}

TEST_F(LocalPushRequests, GivenTextsAreKeptAndTheLocationIsShown) {
  auto id = trigger_local_push_request(
      *app_, {.site = "s", .username = "u", .ip_address = std::nullopt, .user_agent = "Firefox", .location = "Oslo"});
  ASSERT_TRUE(id);
  ASSERT_EQ(pending().size(), 1u);
  EXPECT_EQ(pending()[0].ip_address, "127.0.0.1");
  EXPECT_EQ(pending()[0].user_agent, "Firefox");
  EXPECT_EQ(pending()[0].location, "Oslo");
  const auto calls = notifications_.notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The newlines on both sides make sure the location fills its line alone.
  EXPECT_NE(calls[0].body.find("\nLocation: Oslo\n"), std::string::npos) << calls[0].body;

  auto second = trigger_local_push_request(*app_, {.site = "s", .username = "u", .ip_address = "192.0.2.7"});
  ASSERT_TRUE(second);
  // Site and user are the same as before, yet the second request gets its own id and its own place
  // at the end of the list.
  EXPECT_NE(*second, *id);
  ASSERT_EQ(pending().size(), 2u);
  EXPECT_EQ(pending()[1].ip_address, "192.0.2.7");
}

TEST_F(LocalPushRequests, APageThatCannotBeToldLeavesTheRequestPendingAndShowsNoNotification) {
  // Makes the emit step fail, which shows the order of the steps: the request is added first, then
  // the page is told, and the notification comes last. A failure in the middle therefore undoes
  // nothing before it and skips what follows.
  events_->refuse("push-request", "the page is gone");
  auto id = trigger_local_push_request(*app_, {.site = "s", .username = "u"});
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "Failed to emit push-request event: the page is gone");
  ASSERT_EQ(pending().size(), 1u);
  // Although the caller got an error and no id, the request is still listed and can be decided
  // under the id read from the list.
  EXPECT_EQ(status_of(*app_->push->lock(), pending()[0].request_id), "pending");
  EXPECT_TRUE(notifications_.notify_calls().empty());
}

class LocalPushRequestsWithoutWindow : public LocalPushRequests {
 protected:
  LocalPushRequestsWithoutWindow() : LocalPushRequests(/*main_window=*/false) {}
};

TEST_F(LocalPushRequestsWithoutWindow, NothingIsAskedOfTheWindowAndThePageIsStillTold) {
  auto id = trigger_local_push_request(*app_, {.site = "s", .username = "u"});
  ASSERT_TRUE(id);
  // The window double is in place, so an empty call list means the steps were skipped, not that
  // there was nothing to record them.
  EXPECT_TRUE(window_->calls().empty());
  ASSERT_EQ(events_->events().size(), 1u);
  EXPECT_TRUE(events_->events()[0].starts_with("push-request ")) << events_->events()[0];
}

}  // namespace
}  // namespace hollistern::app::push_client
