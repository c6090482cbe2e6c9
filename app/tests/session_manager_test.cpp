// The session manager's lock state and auto-lock on a fake clock, driven the way the shell drives
// it (a check every 10 s): when the session locks, what the time-until-lock query says on the way,
// suspend, values that would overflow, the failed-attempt deadline and the settings slot.
#include "session/session_manager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <thread>
#include <vector>

#include "app_testing/session_test_support.h"
#include "hollistern/testing/fake_clock.h"
#include "session/boot_clock.h"
#include "session/slot_lock.h"

namespace hollistern::app::session {
namespace {

using hollistern::testing::FakeClock;
using testing::RecordingEvents;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
const std::string kLockedEvent = "session-locked null";

SessionSettings with_timeout(std::uint64_t minutes) {
  SessionSettings s;
  s.inactivity_timeout_minutes = minutes;
  return s;
}

// Runs the checker's ticks every 10 s for `span`, calling `each_second` before every second; gives
// the time after `from` at which the check locked, or nothing.
std::optional<std::chrono::seconds> run_checker(FakeClock& clock, SessionManager& manager, RecordingEvents& app,
                                                std::chrono::seconds span,
                                                const std::function<void()>& each_second = {}) {
  for (auto t = 0s; t < span; t += 1s) {
    if (each_second) each_second();
    if (t % kInactivityCheckPeriod == 0s && manager.is_unlocked()) {
      run_inactivity_check(manager, app);
      if (!manager.is_unlocked()) return t;
    }
    clock.advance(1s);
  }
  return std::nullopt;
}

TEST(SessionManager, StartsLockedAndUnlockRestartsTheSession) {
  FakeClock clock;
  SessionManager manager(clock, SessionSettings{});
  EXPECT_EQ(manager.state(), SessionState::Locked);
  EXPECT_FALSE(manager.is_unlocked());
  EXPECT_EQ(manager.get_time_until_lock(), std::nullopt);
  // A lock of a locked session reports nothing.
  RecordingEvents app;
  clock.advance(1h);
  run_inactivity_check(manager, app);
  EXPECT_TRUE(app.events().empty());

  manager.unlock();
  EXPECT_EQ(manager.state(), SessionState::Unlocked);
  EXPECT_EQ(json::to_json(manager.state()), "\"Unlocked\"");
  EXPECT_EQ(manager.get_time_until_lock(), 300u);
  clock.advance(500ms);
  EXPECT_EQ(manager.get_time_until_lock(), 299u);
  manager.lock();
  EXPECT_EQ(manager.get_time_until_lock(), std::nullopt);
  // Unlocking an unlocked session restarts its activity times.
  manager.unlock();
  clock.advance(200s);
  manager.unlock();
  EXPECT_EQ(manager.get_time_until_lock(), 300u);
}

TEST(SessionManager, ATimeoutOfZeroLocksAtTheFirstCheckAfterTheUnlock) {
  FakeClock clock;
  SessionManager manager(clock, with_timeout(0));
  RecordingEvents app;
  manager.unlock();
  EXPECT_EQ(manager.get_time_until_lock(), 0u);
  // Exactly the timeout is not more than the timeout.
  EXPECT_FALSE(manager.check_inactivity());
  clock.advance(1ns);
  ::testing::internal::CaptureStderr();
  run_inactivity_check(manager, app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Hollistern] Inactivity timeout — session locked\n");
  EXPECT_FALSE(manager.is_unlocked());
  EXPECT_EQ(app.events(), std::vector<std::string>{kLockedEvent});
}

TEST(SessionManager, ActivityInTheWindowAloneKeepsTheSessionOpenUntilItStops) {
  FakeClock clock;
  SessionManager manager(clock, SessionSettings{});
  RecordingEvents app;
  manager.unlock();
  // The user works for 400 s while the browser side stays idle: the more recent activity counts.
  auto locked = run_checker(clock, manager, app, 400s, [&] { manager.update_user_activity(); });
  EXPECT_EQ(locked, std::nullopt);
  EXPECT_TRUE(manager.is_unlocked());
  // The last activity at 400 s: the session locks at a tick between 300 and 310 s later.
  manager.update_user_activity();
  locked = run_checker(clock, manager, app, 400s);
  ASSERT_TRUE(locked.has_value());
  EXPECT_GT(*locked, 300s);
  EXPECT_LE(*locked, 310s);
  EXPECT_EQ(app.events(), std::vector<std::string>{kLockedEvent});
}

TEST(SessionManager, BrowserActivityCountsLikeWindowActivity) {
  FakeClock clock;
  SessionManager manager(clock, SessionSettings{});
  RecordingEvents app;
  manager.unlock();
  clock.advance(200s);
  manager.update_totp_activity();
  EXPECT_EQ(manager.get_time_until_lock(), 300u);
  auto locked = run_checker(clock, manager, app, 400s);
  ASSERT_TRUE(locked.has_value());
  EXPECT_GT(*locked, 300s);
  EXPECT_LE(*locked, 310s);
}

TEST(SessionManager, TheTimeLeftNeverPromisesTimeThatTheCheckTakesAway) {
  FakeClock clock;
  SessionManager manager(clock, with_timeout(1));
  manager.unlock();
  clock.advance(20s);
  manager.update_totp_activity();
  clock.advance(5s);
  manager.update_user_activity();
  // Around the deadline in quarter seconds: whenever time is reported left, the check keeps the
  // session; the first check that locks comes when 0 is reported.
  std::optional<std::uint64_t> before_lock;
  for (int step = 0; step < 400 && manager.is_unlocked(); ++step) {
    const auto left = manager.get_time_until_lock();
    ASSERT_TRUE(left.has_value());
    const bool locked = manager.check_inactivity();
    if (*left > 0) {
      EXPECT_FALSE(locked) << "step " << step;
    }
    before_lock = left;
    clock.advance(250ms);
  }
  EXPECT_FALSE(manager.is_unlocked());
  EXPECT_EQ(before_lock, 0u);
}

TEST(SessionManager, ASuspendCountsAsInactiveTime) {
  FakeClock clock;
  SessionManager manager(clock, SessionSettings{});
  RecordingEvents app;
  manager.unlock();
  clock.advance(3min);
  EXPECT_EQ(manager.get_time_until_lock(), 120u);
  // An hour asleep: the boot clock went on.
  clock.advance(1h);
  EXPECT_EQ(manager.get_time_until_lock(), 0u);
  run_inactivity_check(manager, app);
  EXPECT_FALSE(manager.is_unlocked());

  // The product's clock is the one that counts suspend.
  const auto monotonic = std::chrono::steady_clock::now().time_since_epoch();
  EXPECT_GE(boot_clock().now().time_since_epoch(), monotonic);
}

TEST(SessionManager, HugeSettingsSaturateInsteadOfWrapping) {
  FakeClock clock;
  SessionSettings s = with_timeout(kMaxU64);
  s.lockout_duration_seconds = kMaxU64;
  s.pin_attempts_before_lockout = 1;
  SessionManager manager(clock, s);
  manager.unlock();
  clock.advance(std::chrono::hours(24 * 365 * 200));
  EXPECT_FALSE(manager.check_inactivity());
  const auto left = manager.get_time_until_lock();
  ASSERT_TRUE(left.has_value());
  EXPECT_GT(*left, kMaxU64 - 200ull * 366 * 86400);

  manager.record_failed_attempt();
  const auto wait = manager.lockout_remaining();
  ASSERT_TRUE(wait.has_value());
  EXPECT_GT(*wait, std::chrono::hours(24 * 365 * 50));
}

TEST(SessionManager, FailedAttemptsSetTheDeadlineFromTheLimitOnAndAnUnlockClearsThem) {
  FakeClock clock;
  SessionManager manager(clock, SessionSettings{});  // 5 attempts, 30 s
  for (int i = 1; i <= 8; ++i) {
    manager.record_failed_attempt();
    EXPECT_EQ(manager.failed_attempts(), static_cast<std::uint32_t>(i));
    EXPECT_EQ(manager.lockout_remaining().has_value(), i >= 5) << i;
    clock.advance(1s);
  }
  EXPECT_EQ(manager.lockout_remaining(), 29s);
  clock.advance(29s);
  EXPECT_EQ(manager.lockout_remaining(), std::nullopt);
  manager.record_failed_attempt();
  manager.unlock();
  EXPECT_EQ(manager.failed_attempts(), 0u);
  EXPECT_EQ(manager.lockout_remaining(), std::nullopt);
  // A lock leaves the count alone.
  manager.record_failed_attempt();
  manager.lock();
  EXPECT_EQ(manager.failed_attempts(), 1u);
  manager.reset_failed_attempts();
  EXPECT_EQ(manager.failed_attempts(), 0u);
}

TEST(SessionManager, SettingsTakeEffectOnlyOnceSaved) {
  testing::PrivateConfigDir config("session-manager");
  FakeClock clock;
  SessionManager manager(clock, SessionSettings{});
  manager.unlock();
  SessionSettings changed = with_timeout(10);
  ASSERT_TRUE(manager.update_settings(changed));
  EXPECT_EQ(manager.get_settings(), changed);
  EXPECT_EQ(settings_storage::load_settings(), changed);
  // The timeout is read at every use.
  EXPECT_EQ(manager.get_time_until_lock(), 600u);

  // A file where the directory belongs: the save fails and the old record stays in force.
  std::filesystem::remove_all(config.path() / "hollistern");
  std::ofstream(config.path() / "hollistern") << "not a directory";
  auto failed = manager.update_settings(with_timeout(1));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Cannot create app directory: "));
  EXPECT_EQ(manager.get_settings(), changed);
  EXPECT_EQ(manager.get_time_until_lock(), 600u);
}

TEST(SessionManager, CreateStartsWithTheSettingsFile) {
  testing::PrivateConfigDir config("session-create");
  ASSERT_TRUE(settings_storage::save_settings(with_timeout(42)));
  auto manager = SessionManager::create(boot_clock());
  EXPECT_EQ(manager->get_settings().inactivity_timeout_minutes, 42u);
  EXPECT_FALSE(manager->is_unlocked());
}

TEST(SessionManager, ConcurrentCallersSeeWholeValues) {
  testing::PrivateConfigDir config("session-concurrent");
  FakeClock clock;
  auto manager = std::make_shared<SessionManager>(clock, with_timeout(0));
  RecordingEvents app;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        switch ((t + i) % 8) {
          case 0: manager->unlock(); break;
          case 1: run_inactivity_check(*manager, app); break;
          case 2: (void)manager->get_time_until_lock(); break;
          case 3: manager->record_failed_attempt(); break;
          case 4: (void)manager->generate_totp("s", "example.com", "alice"); break;
          case 5: (void)manager->validate_totp("s", "example.com", "alice", "123456"); break;
          case 6: (void)manager->get_time_until_next_totp(); break;
          case 7:
            clock.advance(1ms);
            manager->lock();
            break;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  SUCCEED();
}

#ifndef NDEBUG
TEST(SessionManagerDeathTest, TakingSlotsOutOfOrderIsCaughtInDebugBuilds) {
  using detail::SlotOrder;
  detail::Slot<int> first;
  detail::Slot<int> later;
  EXPECT_DEATH(
      {
        auto held = detail::write_slot(SlotOrder::Settings, later);
        auto earlier = detail::read_slot(SlotOrder::State, first);
      },
      "out of order");
  // In order is fine, as is taking one again after letting it go.
  {
    auto a = detail::read_slot(SlotOrder::State, first);
    auto b = detail::write_slot(SlotOrder::Settings, later);
  }
  auto again = detail::read_slot(SlotOrder::State, first);
}
#endif

}  // namespace
}  // namespace hollistern::app::session
