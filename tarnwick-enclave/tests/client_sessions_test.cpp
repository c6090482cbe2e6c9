// Client sessions over a fake clock: numbering, the 900 s lifetime and pruning.
#include "daemon/client_sessions.h"

#include <gtest/gtest.h>

#include "hollistern/testing/fake_clock.h"

namespace hollistern::enclave {
namespace {

using namespace std::chrono_literals;

TEST(ClientSessions, AreNumberedFromOneAndLastNineHundredSecondsFromAcceptance) {
  testing::FakeClock clock;
  ClientSessionTable table(clock);
  const auto first = table.open();
  clock.advance(100s);
  const auto second = table.open();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);

  // The first session was opened at 0 s and the second at 100 s, so they are now 900 s less 1 ns
  // and 800 s old. One more nanosecond takes the first to exactly 900 s, at which age it has
  // already lapsed.
  clock.advance(800s - 1ns);
  EXPECT_TRUE(table.is_valid(first));
  clock.advance(1ns);
  EXPECT_FALSE(table.is_valid(first));  // 900 s old
  EXPECT_TRUE(table.is_valid(second));
  EXPECT_FALSE(table.is_valid(3));

  table.remove(second);
  EXPECT_FALSE(table.is_valid(second));
  EXPECT_EQ(table.open(), 3u);  // numbers are never reused
}

TEST(ClientSessions, PruningRemovesOnlySessionsThatHaveLapsed) {
  testing::FakeClock clock;
  ClientSessionTable table(clock);
  table.open();
  clock.advance(500s);
  const auto young = table.open();
  // The sessions are now 900 s and 400 s old; prune() returns how many it dropped, here one.
  clock.advance(400s);
  EXPECT_EQ(table.prune(), 1u);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.is_valid(young));
}

}  // namespace
}  // namespace hollistern::enclave
