// The enclave start sequence against the real daemon: a normal start loads the set-up data,
// registers the key and marks the vault; a daemon executable that is not ours puts the application
// into quarantine with one critical notification (recorded by a mock notification server on the test
// bus); every path ends with the done flag and "enclave-ready".
#include "startup/enclave_startup.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <mutex>
#include <thread>

#include "app_testing/enclave_daemon_support.h"
#include "app_testing/enclave_test_support.h"
#include "app_testing/notification_test_support.h"
#include "core/build_settings.h"
#include "enclave_client/methods.h"
#include "hollistern/keystore.h"
#include "hollistern/paths.h"
#include "hollistern/testing/fake_clock.h"

namespace hollistern::app {
namespace {

using namespace std::chrono_literals;
using testing::empty_key_store;

constexpr std::string_view kAllWindows = "*";

// Records what leaves through the events interface, and what was true at that moment.
class RecordingAppEvents final : public AppEvents {
 public:
  // A snapshot taken as an event leaves. The two flags hold the state at that moment, which could
  // not be found out afterwards, and the names are copied because they arrive as views.
  struct Emitted {
    std::string target;
    std::string event;
    json::Value payload;
    bool startup_done_then;
    bool client_locked_then;
  };

  RecordingAppEvents(bool has_main_window, std::shared_ptr<EnclaveStartupDone> done,
                     std::shared_ptr<SharedEnclaveClient> client)
      : has_main_window_(has_main_window), done_(std::move(done)), client_(std::move(client)) {}

  Status emit_all(const PageEvent& event, const json::Value& payload) override {
    record(kAllWindows, event.name, payload);
    return {};
  }
  bool has_window(std::string_view label) const override { return has_main_window_ && label == kMainWindow; }
  Status emit_to_window(std::string_view label, const PageEvent& event, const json::Value& payload) override {
    record(label, event.name, payload);
    return {};
  }

  std::vector<Emitted> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void record(std::string_view target, std::string_view event, const json::Value& payload) {
    // A failed attempt means that someone holds the client right now. It must not be a waiting
    // lock: the start sequence emits its last event while it holds the client, and waiting here
    // would then never end.
    const bool locked = !client_->try_lock();
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(target), std::string(event), payload, done_->done.load(), locked});
  }

  bool has_main_window_;
  std::shared_ptr<EnclaveStartupDone> done_;
  std::shared_ptr<SharedEnclaveClient> client_;
  std::mutex mutex_;
  std::vector<Emitted> events_;
};

std::filesystem::path vault_marker() { return *paths::data_home() / "Hollistern" / ".vault_configured"; }

// The shared state of one start, handed both to the sequence and to the recorder. `app` is
// declared last because its constructor takes `done` and `client`, and members are initialised in
// declaration order.
struct Startup {
  std::shared_ptr<SharedEnclaveClient> client;
  std::shared_ptr<EnclaveStartupDone> done = std::make_shared<EnclaveStartupDone>();
  std::shared_ptr<QuarantineState> quarantine = std::make_shared<QuarantineState>();
  std::shared_ptr<RecordingAppEvents> app;

  explicit Startup(std::filesystem::path executable, bool has_main_window = true)
      : client(std::make_shared<SharedEnclaveClient>(testing::client_for(std::move(executable)))),
        app(std::make_shared<RecordingAppEvents>(has_main_window, done, client)) {}

  // Runs the thread's function on the test's own thread, so when it returns the start is over and
  // the events can be checked without waiting.
  void run() { enclave_startup_thread(app, client, done, quarantine); }

  // Every path ends the same way: the flag first, then the event, with the client still held.
  void expect_ready_last() {
    const auto events = app->events();
    ASSERT_FALSE(events.empty());
    const auto& last = events.back();
    EXPECT_EQ(last.target, kAllWindows);
    EXPECT_EQ(last.event, kEnclaveReadyEvent.name);
    EXPECT_TRUE(last.payload.is_null());
    EXPECT_TRUE(last.startup_done_then);
    EXPECT_TRUE(last.client_locked_then);
    EXPECT_TRUE(done->done.load());
  }
};

TEST(EnclaveStartup, AForeignDaemonExecutablePutsTheApplicationIntoQuarantine) {
  testing::MockNotificationServer notifications;
  // The window only decides whether the page is told as well. Notification, quarantine flag and
  // final event are required in both rounds.
  for (const bool has_main_window : {true, false}) {
    SCOPED_TRACE(has_main_window ? "with the main window" : "without the main window");
    empty_key_store();
    notifications.clear_calls();
    Startup startup(testing::daemon_copy(testing::kDaemon, /*flip_byte=*/true), has_main_window);
    startup.run();

    EXPECT_TRUE(startup.quarantine->active.load());
    EXPECT_FALSE(startup.client->lock()->client().child_pid());
    EXPECT_EQ(keystore::exists(kKeystoreService, kIpcSecretAccount), Result<bool>(false));
    EXPECT_FALSE(std::filesystem::exists(vault_marker()));

    const auto shown = notifications.notify_calls();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "Hollistern — SECURITY ALERT");
    EXPECT_EQ(shown[0].icon, "dialog-warning");
    EXPECT_EQ(shown[0].urgency, 2) << "not critical";
    // In the desktop notification standard a timeout of 0 means that the message does not expire
    // by itself, whereas -1 would leave the time to the server.
    EXPECT_EQ(shown[0].expire_timeout, 0) << "expires";
    EXPECT_NE(shown[0].body.find("3. Type  " + std::string(kProductWebDomain) + "  in your browser to reinstall"),
              std::string::npos);
    // 34 characters are the 33 of the heading and its newline, so the heading must be a line of
    // its own at the very top.
    EXPECT_EQ(shown[0].body.substr(0, 34), "BINARY INTEGRITY FAILURE DETECTED\n");

    const auto events = startup.app->events();
    ASSERT_EQ(events.size(), has_main_window ? 2u : 1u);
    if (has_main_window) {
      const auto& quarantine = events[0];
      EXPECT_EQ(quarantine.target, kMainWindow);
      EXPECT_EQ(quarantine.event, kSecurityQuarantineEvent.name);
      EXPECT_EQ(quarantine.payload.find("reason")->as_string(), "binary_integrity_failure");
      const auto& steps = quarantine.payload.find("steps")->as_array();
      ASSERT_EQ(steps.size(), 5u);
      for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].find("priority")->as_unsigned(), i + 1);
      // On the page the reinstall instruction is the fourth step, while the notification numbers
      // it 3.
      EXPECT_NE(steps[3].find("detail")->as_string().find("Type  " + std::string(kProductWebDomain) + "  in"),
                std::string::npos);
      EXPECT_EQ(quarantine.payload.find("tools")->find("linux")->as_array().size(), 5u);
      EXPECT_EQ(quarantine.payload.find("tools")->find("windows")->as_array().size(), 5u);
    }
    startup.expect_ready_last();
  }
}

// What an earlier run of the application leaves: a set-up vault in the key store.
void set_up_by_an_earlier_run() {
  // ASSERT needs a function returning void and leaves only that function, so a failure here is
  // recorded but the calling test goes on.
  empty_key_store();
  EnclaveClient earlier = testing::client_for();
  ASSERT_TRUE(start_enclave(earlier));
  auto set_up = setup_passphrases(earlier, testing::set_up_answers());
  ASSERT_TRUE(set_up) << set_up.error().chain();
}

TEST(EnclaveStartup, ANormalStartLoadsTheSetUpDataRegistersTheKeyAndMarksTheVault) {
  // The mark is a file that outlives a test, so it is removed first; found afterwards, it must
  // come from a start made by this test.
  std::filesystem::remove(vault_marker());
  set_up_by_an_earlier_run();

  Startup startup(testing::kDaemon);
  startup.run();
  EXPECT_FALSE(startup.quarantine->active.load());
  EXPECT_TRUE(startup.client->lock()->client().child_pid());
  EXPECT_TRUE(startup.client->lock()->client().has_mlkem_session()) << "the key registration did not complete";
  EXPECT_TRUE(std::filesystem::exists(vault_marker()));
  ASSERT_EQ(startup.app->events().size(), 1u);
  startup.expect_ready_last();
  // Asks the daemon itself: a running child would not yet prove that the stored data was loaded.
  auto configured = is_configured(startup.client->lock()->client());
  EXPECT_EQ(configured, Result<bool>(true)) << testing::error_of(configured);
}

// A daemon that ended (its own quarantine exit, a kill) is started again by the next taker of the
// client, set-up data and key included, but at most once every ten seconds.
TEST(EnclaveStartup, AnEndedDaemonIsStartedAgainByTheNextTakerAtMostEveryTenSeconds) {
  set_up_by_an_earlier_run();
  Startup startup(testing::kDaemon);
  startup.run();
  hollistern::testing::FakeClock clock;
  // Installed after the first start, which therefore does not count towards the interval: the
  // first restart below happens without any advance of the clock.
  install_daemon_restart(*startup.client, startup.app, startup.quarantine, clock);
  // Taking the client is what triggers a restart, so this is more than a read: after a daemon has
  // ended, the call may start a new one and give its pid. 0 means no child.
  const auto pid_of = [&] { return startup.client->lock()->client().child_pid().value_or(0); };
  const auto end = [](pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // SIGKILL may take effect only after `kill` has returned, so the exit is awaited for up to 500
    // × 10 ms = 5 s; otherwise the next taker could still find the old daemon running.
    for (int i = 0; i < 500 && !child_has_exited(pid); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(child_has_exited(pid));
  };

  const pid_t first = pid_of();
  ASSERT_NE(first, 0);
  end(first);
  const pid_t second = pid_of();
  EXPECT_NE(second, first);
  EXPECT_TRUE(testing::process_gone(first)) << "the ended daemon was not reaped";
  EXPECT_TRUE(startup.client->lock()->client().has_mlkem_session()) << "the restart did not finish the start";
  auto configured = is_configured(startup.client->lock()->client());
  EXPECT_EQ(configured, Result<bool>(true)) << testing::error_of(configured);

  // Within ten seconds of that restart, no other.
  end(second);
  // One nanosecond short of the interval the client still reports the dead daemon's pid, and a
  // request to it fails. The further nanosecond reaches the interval exactly, and that is enough
  // for the restart.
  clock.advance(kDaemonRestartInterval - 1ns);
  EXPECT_EQ(pid_of(), second);
  EXPECT_FALSE(is_configured(startup.client->lock()->client()));
  clock.advance(1ns);
  const pid_t third = pid_of();
  EXPECT_NE(third, second);
  EXPECT_EQ(is_configured(startup.client->lock()->client()), Result<bool>(true));
  EXPECT_FALSE(startup.quarantine->active.load());
}

TEST(EnclaveStartup, StartsThatCannotLoadOrCannotStartStillEndWithReady) {
  struct Case {
    const char* name;
    std::filesystem::path executable;
    bool starts;
  };
  // In the first case the daemon runs but has nothing to load, so there is a child and still no
  // key session and no vault mark. In the second there is not even a child.
  const Case cases[] = {
      {"a daemon without set-up data", testing::kDaemon, true},
      {"no daemon executable", "/nonexistent/tarnwick-enclave", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    empty_key_store();
    std::filesystem::remove(vault_marker());
    Startup startup(c.executable);
    startup.run();
    EXPECT_EQ(startup.client->lock()->client().child_pid().has_value(), c.starts);
    // A missing executable counts as an ordinary failed start, unlike the changed copy in the
    // first test, which leads to quarantine.
    EXPECT_FALSE(startup.quarantine->active.load());
    EXPECT_FALSE(startup.client->lock()->client().has_mlkem_session());
    EXPECT_FALSE(std::filesystem::exists(vault_marker()));
    ASSERT_EQ(startup.app->events().size(), 1u);
    startup.expect_ready_last();
  }
}

}  // namespace
}  // namespace hollistern::app
