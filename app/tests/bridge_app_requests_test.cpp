// The bridge's unlock and window requests through the independent Python client, with the real PIN
// check and the test environment's key store, the recording window and events, and no daemon: the
// window's order of requests at its corner, the events of the two window requests, the PIN unlock's
// refusals and what they count, its shared lockout, and guesses sent at once on many connections.
#include "bridge/app_requests.h"

#include <gtest/gtest.h>

#include <thread>

#include "app_testing/bridge_test_support.h"
#include "enclave_client/launch.h"
#include "hollistern/keystore.h"
#include "pin.h"

namespace hollistern::app::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Sends requests through a real bridge server and compares what comes back and what they leave
// behind. Each fixture starts the server, and run_bridge_client plays a list of sealed requests
// and receives, giving one event for each reply. The tests then read the reply's opened text, the
// calls and events the recorders kept, and the failure counts of the session and of the key store.
// Lockout times run on clock_, which moves only when a test advances it, while waits between
// threads use real time. No fixture here sets up a daemon, so a right PIN gets as far as
// connecting to it and fails there.
constexpr char kPing[] = R"({"type":"ping"})";
constexpr char kLockedPong[] = R"({"type":"pong","session_locked":true,"time_until_lock":null})";

constexpr double kReplyWait = 30;
// The call must be qualified: this one-argument function hides the two-argument helper of the
// enclosing namespace.
std::string unlock_request(std::string_view pin) { return testing::unlock_request(pin, "browser-7"); }
// The reply as the bridge writes it: "type" first. The texts here need no escapes.
std::string error_reply(std::string_view message) {
  return R"({"type":"error","message":")" + std::string(message) + "\"}";
}

// The window requests in the order show_window_with_position makes them, at `corner`.
std::vector<std::string> brought_forward(std::string_view corner) {
  // The last two calls switch always-on-top on and off again, so the window does not stay pinned.
  // Tests compare the whole list, so a missing, extra or reordered call fails them.
  return {"unminimize", "show", "move " + std::string(corner), "focus", "always_on_top true", "always_on_top false"};
}

void set_window_position(session::SessionManager& session, WindowPosition corner) {
  SessionSettings settings = session.get_settings();
  settings.window_position = corner;
  // A failed ASSERT leaves only this helper; the calling test runs on with the old corner.
  ASSERT_TRUE(session.update_settings(settings));
}

class BridgeWindowRequests : public BridgeFixture {
 protected:
  BridgeWindowRequests() : BridgeFixture(/*main_window=*/true) {}
  void SetUp() override { start_server(); }

  // The opened text of the one reply to `request`.
  std::string reply_to(const std::string& request) {
    // Each call runs a client of its own, so only the application's state carries over from one
    // request to the next. Without a reply the result is an empty text, which fails the caller's
    // comparison instead of indexing an empty list.
    const auto events = run_bridge_client(authenticated({sealed(request), recv(kReplyWait)}));
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? std::string() : events[0].value("opened", "");
  }
};

TEST_F(BridgeWindowRequests, TheWindowIsBroughtForwardAtTheConfiguredCornerAndLeftWithoutAlwaysOnTop) {
  for (const auto corner :
       {WindowPosition::TopRight, WindowPosition::TopLeft, WindowPosition::BottomRight, WindowPosition::BottomLeft}) {
    const std::string_view name = hollistern::json::wire_name(corner);
    SCOPED_TRACE(name);
    set_window_position(*session_, corner);
    // Drops the calls of the previous corner, so that the list holds one run only.
    window_->clear();
    bridge::show_window_with_position(*app_);
    EXPECT_EQ(window_->calls(), brought_forward(name));
  }
}

TEST(BridgeWindowWithoutMain, NothingIsAskedOfAWindowThatDoesNotExist) {
  hollistern::testing::FakeClock clock;
  auto window = std::make_shared<RecordingWindow>();
  // The context still gets a recording window although the events report no main window, so a
  // request made by mistake would show up in the list.
  auto app = bridge_context(clock, std::make_shared<RecordingEvents>(/*has_main_window=*/false), window);
  bridge::show_window_with_position(*app);
  EXPECT_TRUE(window->calls().empty());
}

TEST_F(BridgeWindowRequests, ThePasswordGeneratorIsShownForTheSiteAsSentAndAnEventLostChangesNothing) {
  set_window_position(*session_, WindowPosition::BottomLeft);
  // The mixed case of the site shows that it reaches the page unchanged, not lower-cased.
  const std::string request = R"({"type":"show_password_generator","site":"Shop.Example.COM"})";
  const std::string success = R"({"type":"success","message":"Password generator shown"})";
  EXPECT_EQ(reply_to(request), success);
  EXPECT_EQ(window_->calls(), brought_forward("BottomLeft"));
  EXPECT_EQ(events_->events(), std::vector<std::string>{R"(show-password-generator {"site":"Shop.Example.COM"})"});

  // From here on sending this event fails, and the reply must still be the same success.
  events_->refuse("show-password-generator", "the page is gone");
  EXPECT_EQ(reply_to(request), success);
}

TEST_F(BridgeWindowRequests, TheAuthenticatorIsShownWhileLockedAndFilteredOnlyWithASite) {
  struct Case {
    std::string name;
    std::string request;
    std::vector<std::string> events;
  };
  // The session has not been unlocked, so the page is told of the lock before it is sent to the
  // view. A null site counts as none, and the filter event is left out.
  const std::string locked = "session-locked null";
  const std::string navigate = R"(navigate-to-view "authenticator")";
  const std::vector<Case> cases = {
      {"no site", R"({"type":"show_authenticator"})", {locked, navigate}},
      {"null site", R"({"type":"show_authenticator","site":null})", {locked, navigate}},
      {"a site",
       R"({"type":"show_authenticator","site":"Mail.Example.org"})",
       {locked, navigate, R"(filter-totp-site {"site":"Mail.Example.org"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_->clear();
    window_->clear();
    EXPECT_EQ(reply_to(c.request), R"({"type":"authenticator_shown"})");
    EXPECT_EQ(events_->events(), c.events);
    EXPECT_EQ(window_->calls(), brought_forward("TopRight"));
  }

  // With the session open no "session-locked" is sent, and the refused navigation is not recorded.
  // The filter event alone remains, which shows that one lost event does not stop the next.
  session_->unlock();
  events_->clear();
  events_->refuse("navigate-to-view", "the page is gone");
  EXPECT_EQ(reply_to(R"({"type":"show_authenticator","site":"a.org"})"), R"({"type":"authenticator_shown"})");
  EXPECT_EQ(events_->events(), std::vector<std::string>{R"(filter-totp-site {"site":"a.org"})"});
}

class BridgeWithoutWindow : public BridgeFixture {
 protected:
  void SetUp() override { start_server(); }
};

TEST_F(BridgeWithoutWindow, ThePasswordGeneratorAnswersSuccessAndStillTellsThePage) {
  const auto events = run_bridge_client(
      authenticated({sealed(R"({"type":"show_password_generator","site":"a.org"})"), recv(kReplyWait)}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["opened"], R"({"type":"success","message":"Password generator shown"})");
  EXPECT_TRUE(window_->calls().empty());
  EXPECT_EQ(events_->events(), std::vector<std::string>{R"(show-password-generator {"site":"a.org"})"});
}

// ---- The PIN unlock without a daemon ----------------------------------------------------------

class BridgePinUnlock : public BridgeFixture {
 protected:
  void SetUp() override {
    // The "no hash stored" case needs a start without a PIN; tests that want one call setup_pin
    // themselves.
    pin::clear_pin();
    start_server();
  }

  std::string reply_to(const std::string& request) {
    const auto events = run_bridge_client(authenticated({sealed(request), recv(kReplyWait)}));
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? std::string() : events[0].value("opened", "");
  }
  std::uint32_t recorded_failures() {
    // This is the key store's count, kept apart from the session's failed_attempts. A record that
    // cannot be loaded gives 0, but the expectation has failed the test by then.
    auto record = pin::load_failure_record();
    EXPECT_TRUE(record) << record.error().display();
    return record ? record->failure_count : 0;
  }
};

TEST_F(BridgePinUnlock, APinThatCannotBeCheckedIsRefusedWithItsTextAndCountsNothing) {
  const std::string format = "PIN validation error: Invalid PIN format";
  struct Case {
    std::string name;
    std::string pin;
    std::string message;
  };
  // The last case is well formed: it passes the format check and stops at the missing hash.
  const std::vector<Case> malformed = {
      {"five digits", "12345", format},
      {"seven digits", "1234567", format},
      {"a letter", "12a456", format},
      {"a space", "12 456", format},
      {"other digits", "\u0661\u0662\u0663\u0664\u0665\u0666", format},
      {"no hash stored", "123456", "PIN validation error: PIN storage error: PIN not set up yet"},
  };
  for (const auto& c : malformed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reply_to(unlock_request(c.pin)), error_reply(c.message));
  }
  // Replaces the stored hash with a text that does not parse, so the check fails before any PIN is
  // compared.
  ASSERT_TRUE(keystore::write(kKeystoreService, pin::kPinHashEntry, "not a hash"));
  EXPECT_EQ(reply_to(unlock_request("123456")),
            error_reply("PIN validation error: Argon2 error: Cannot parse stored hash: missing leading $"));
  // Seven refusals leave both counts at 0, since a PIN that was never compared is no wrong guess.
  EXPECT_EQ(recorded_failures(), 0u);
  EXPECT_EQ(session_->failed_attempts(), 0u);
  EXPECT_FALSE(session_->is_unlocked());
}

// The key-store record's tiers and the session's own deadline both refuse even the right PIN; once
// both have passed the right PIN is checked, and without a daemon the application stays locked.
TEST_F(BridgePinUnlock, AWrongPinCountsInBothRecordsAndTheLockoutRefusesEvenTheRightPin) {
  // The PIN is given as two numbers of three digits each: 12 and 345 make "012345", leading zero
  // included.
  ASSERT_TRUE(pin::setup_pin(12, 345));
  SessionSettings settings = session_->get_settings();
  // With a limit of one, the first wrong PIN starts the session's lockout of 60 seconds next to
  // the record's cooldown of 5.
  settings.pin_attempts_before_lockout = 1;
  settings.lockout_duration_seconds = 60;
  ASSERT_TRUE(session_->update_settings(settings));

  const auto events = run_bridge_client(authenticated(
      {sealed(unlock_request("012346")), recv(kReplyWait), sealed(unlock_request("012345")), recv(kReplyWait)}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["opened"], error_reply("Invalid PIN"));
  // The later of the two ends: the session's minute, not the record's five seconds.
  EXPECT_EQ(events[1]["opened"],
            error_reply("Too many failed attempts (1 total). Try again in 1 minute. [Tier 0 — cooldown]"));
  // Still 1 in both records: the refused second request was not counted.
  EXPECT_EQ(recorded_failures(), 1u);
  EXPECT_EQ(session_->failed_attempts(), 1u);

  clock_.advance(5s);  // the record's cooldown is over, the session's deadline is not
  // 60 seconds less the 5 that have passed leave 55. A request refused during the lockout does not
  // push its end back.
  EXPECT_EQ(reply_to(unlock_request("012345")),
            error_reply("Too many failed attempts (1 total). Try again in 55 seconds. [Tier 0 — cooldown]"));
  EXPECT_EQ(session_->failed_attempts(), 1u);

  // 5 and 55 seconds reach the deadline exactly, and at that moment the PIN is checked again. The
  // connection error proves that it passed.
  clock_.advance(55s);
  const std::string answer = reply_to(unlock_request("012345"));
  EXPECT_NE(answer.find("Failed to connect to enclave socket"), std::string::npos) << answer;
  // unlock_with_pin opens the session before it turns to the daemon, so it has to lock it again
  // when that step fails.
  EXPECT_FALSE(session_->is_unlocked()) << "half unlocked without the daemon";
  // The right PIN clears both counts even though the unlock as a whole failed.
  EXPECT_EQ(recorded_failures(), 0u);
  EXPECT_EQ(session_->failed_attempts(), 0u);
}

TEST_F(BridgePinUnlock, OfEightGuessesSentAtOnceOneIsJudgedAndTheOthersMeetItsCooldown) {
  ASSERT_TRUE(pin::setup_pin(12, 345));
  constexpr int kGuesses = 8;
  std::vector<std::string> replies(kGuesses);
  {
    // Each thread writes only its own element of replies, so no lock is needed. The jthreads join
    // at the end of this block, before the replies are counted.
    std::vector<std::jthread> clients;
    for (int i = 0; i < kGuesses; ++i) {
      clients.emplace_back([&, i] {
        const auto events =
            run_bridge_client(authenticated({sealed(unlock_request("99999" + std::to_string(i))), recv(kReplyWait)}));
        // A client without exactly one reply leaves its text empty, which matches neither count
        // below.
        if (events.size() == 1) replies[i] = events[0].value("opened", "");
      });
    }
  }
  const std::string cooldown =
      error_reply("Too many failed attempts (1 total). Try again in 5 seconds. [Tier 0 — cooldown]");
  // The guesses "999990" to "999997" are all wrong. If two were compared at once, there would be
  // two "Invalid PIN" replies; instead one is judged and seven meet the full 5 seconds, as the
  // clock stands still.
  EXPECT_EQ(std::count(replies.begin(), replies.end(), error_reply("Invalid PIN")), 1);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), cooldown), kGuesses - 1);
  EXPECT_EQ(recorded_failures(), 1u);
  EXPECT_EQ(session_->failed_attempts(), 1u);
}

// A pending unlock never holds up another connection's ping, nor the same connection's later ones.
TEST_F(BridgePinUnlock, PingIsAnsweredWhileAnUnlockWaitsForTheEnclaveLock) {
  ASSERT_TRUE(pin::setup_pin(12, 345));
  // Declared before the thread that fills it, and both outside the block: if an assertion returns
  // early, the lock is released first, then the thread is joined, and only then is the list
  // destroyed.
  std::vector<json> unlock_events;
  std::jthread unlocking;
  {
    auto held = app_->enclave->lock();
    ASSERT_TRUE(held);
    unlocking = std::jthread([&] {
      unlock_events = run_bridge_client(
          authenticated({sealed(unlock_request("012345")), recv(kReplyWait), sealed(kPing), recv(kReplyWait)}));
    });
    // The unlock passes the PIN check, opens the application and then waits for the lock held here.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!session_->is_unlocked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(session_->is_unlocked()) << "the unlock never reached the enclave step";
    const auto pinged = run_bridge_client(authenticated({sealed(kPing), recv(kReplyWait)}));
    ASSERT_EQ(pinged.size(), 1u);
    // The lock is still held here, so a ping that had to wait for it could not be answered within
    // this bound.
    EXPECT_LT(pinged[0]["elapsed"].get<double>(), 2.0);
    EXPECT_TRUE(pinged[0]["opened"].get<std::string>().starts_with(R"({"type":"pong")"));
  }
  // Joining has to wait until the block above has released the lock, because the unlock cannot
  // finish before that. Afterwards the list is complete and can be read.
  unlocking.join();
  ASSERT_EQ(unlock_events.size(), 2u);
  EXPECT_NE(unlock_events[0]["opened"].get<std::string>().find("Failed to connect to enclave socket"),
            std::string::npos);
  // The pong after the failed unlock reports a locked session, so the brief opening was undone.
  EXPECT_EQ(unlock_events[1]["opened"], kLockedPong);
}

}  // namespace
}  // namespace hollistern::app::testing
