// The request limits over a fake clock: the per-connection rate, the per-connection TOTP cap and
// the daemon-wide window on password and TOTP commands.
#include "daemon/limits.h"

#include <gtest/gtest.h>

#include "hollistern/testing/fake_clock.h"

namespace hollistern::enclave {
namespace {

using namespace std::chrono_literals;
using Kind = CommandVerdict::Kind;

const EnclaveCommand kTotp = command::GetTotpCode{"example.com", "alice"};
const EnclaveCommand kPassword = command::GeneratePasswordV2{"example.com", "alice", 1};
const EnclaveCommand kPlain = command::IsConfigured{};

TEST(RequestRate, FiveRequestsWithinASecondAreTheMostAConnectionGets) {
  testing::FakeClock clock;
  SensitiveCommandWindow window;
  ConnectionLimits limits(window);
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(limits.admit_request(clock.now())) << i;
    if (i < 4) clock.advance(200ms);
  }
  EXPECT_FALSE(limits.admit_request(clock.now()));
  // Exactly one second after the first, the first still counts.
  clock.advance(200ms);
  EXPECT_FALSE(limits.admit_request(clock.now()));
  // A moment later it has left the window; had the two refusals been recorded, this would fail too.
  clock.advance(1ns);
  EXPECT_TRUE(limits.admit_request(clock.now()));
  EXPECT_FALSE(limits.admit_request(clock.now()));
}

TEST(TotpCap, TheFiftyFirstCodeOnAConnectionIsRefusedAndANewConnectionStartsAgain) {
  testing::FakeClock clock;
  SensitiveCommandWindow window;
  ConnectionLimits limits(window);
  for (int i = 1; i <= 50; ++i) {
    clock.advance(61s);  // spaced out, so the daemon-wide window never fills
    EXPECT_EQ(limits.check_command(kTotp, clock.now()).kind, Kind::Proceed) << i;
  }
  EXPECT_EQ(limits.check_command(kTotp, clock.now()).kind, Kind::TotpCapReached);
  EXPECT_EQ(limits.check_command(kTotp, clock.now()).kind, Kind::TotpCapReached);
  // Passwords are not capped per connection.
  EXPECT_EQ(limits.check_command(kPassword, clock.now()).kind, Kind::Proceed);

  ConnectionLimits next(window);
  clock.advance(61s);
  EXPECT_EQ(next.check_command(kTotp, clock.now()).kind, Kind::Proceed);
}

TEST(SensitiveWindow, RefusesFromTheThirtyFirstAndStopsAtTheFiftyFirstArrivalAcrossConnections) {
  testing::FakeClock clock;
  SensitiveCommandWindow window;
  ConnectionLimits a(window);
  ConnectionLimits b(window);
  for (int i = 1; i <= 30; ++i) {
    auto verdict = (i % 2 ? a : b).check_command(i % 3 ? kPassword : kTotp, clock.now());
    ASSERT_EQ(verdict.kind, Kind::Proceed) << i;
    EXPECT_EQ(verdict.sensitive_in_window, static_cast<std::size_t>(i - 1));
  }
  for (int i = 31; i <= 50; ++i) {
    auto verdict = a.check_command(kPassword, clock.now());
    ASSERT_EQ(verdict.kind, Kind::SensitiveLimited) << i;
    EXPECT_EQ(verdict.sensitive_in_window, static_cast<std::size_t>(i - 1));
  }
  auto stop = b.check_command(kPassword, clock.now());
  EXPECT_EQ(stop.kind, Kind::Stop);
  EXPECT_EQ(stop.sensitive_in_window, 50u);
  // Other commands never enter the window.
  EXPECT_EQ(a.check_command(kPlain, clock.now()).kind, Kind::Proceed);
}

TEST(SensitiveWindow, ArrivalsOlderThanSixtySecondsLeaveTheWindow) {
  testing::FakeClock clock;
  SensitiveCommandWindow window;
  for (int i = 0; i < 30; ++i) window.record(clock.now());
  clock.advance(60s);
  EXPECT_EQ(window.record(clock.now()), 30u);  // exactly 60 s old still counts
  clock.advance(1ns);
  EXPECT_EQ(window.record(clock.now()), 1u);  // only the arrival of a moment ago is left
}

}  // namespace
}  // namespace hollistern::enclave
