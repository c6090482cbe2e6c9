// The lock-state commands as the page sees them: the state in two words that agree, the time left
// until the auto-lock, a lock that sends nothing, and activity that moves the auto-lock.
#include "dispatch/session_commands.h"

#include <gtest/gtest.h>

#include "app_testing/dispatch_test_support.h"

namespace hollistern::app::dispatch {
namespace {

using namespace std::chrono_literals;
using testing::CommandHarness;
using testing::outcome;

TEST(SessionCommands, ReportLockAndUnlockAndTheTimeLeft) {
  CommandHarness harness;
  auto expect_state = [&](const char* state, const char* unlocked, const char* left) {
    EXPECT_EQ(outcome(harness.invoke("get_session_state")), std::string("ok \"") + state + "\"");
    EXPECT_EQ(outcome(harness.invoke("is_session_unlocked")), std::string("ok ") + unlocked);
    EXPECT_EQ(outcome(harness.invoke("get_time_until_lock")), std::string("ok ") + left);
  };
  expect_state("Locked", "false", "null");
  EXPECT_EQ(outcome(harness.invoke("update_user_activity")), "ok null");
  expect_state("Locked", "false", "null");

  harness.session().unlock();
  expect_state("Unlocked", "true", "300");
  harness.clock.advance(100500ms);
  expect_state("Unlocked", "true", "199");
  EXPECT_EQ(outcome(harness.invoke("update_user_activity")), "ok null");
  expect_state("Unlocked", "true", "300");

  EXPECT_EQ(outcome(harness.invoke("lock_session")), "ok null");
  expect_state("Locked", "false", "null");
  EXPECT_EQ(outcome(harness.invoke("lock_session")), "ok null");
  EXPECT_TRUE(harness.events->events().empty()) << "locking from the page sends no event";
  EXPECT_TRUE(harness.window->calls().empty());
}

}  // namespace
}  // namespace hollistern::app::dispatch
