// RFC 3339 as the sessions file and the replies write it, and as the reader takes it in any offset.
#include "messaging/utc_time.h"

#include <gtest/gtest.h>

#include "host_testing/host_test_support.h"

namespace hollistern::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Midday UTC on 1 March 2025, the instant the tables below measure from. The sum is exact because
// sys_days counts whole days and twelve hours are added to it.
const UtcTime kNoon = UtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) + std::chrono::hours(12));

// Fraction digits come in groups of three: 250 ms is written as .250, not .25, and a single
// nanosecond needs all nine digits. A whole second has no fraction and no point.
TEST(UtcTime, WritesTheFewestFractionDigitsThatHoldTheTimeExactly) {
  struct Case {
    nanoseconds past_noon;
    std::string_view z;
  };
  const Case cases[] = {
      {nanoseconds(0), "2025-03-01T12:00:00Z"},
      {milliseconds(250), "2025-03-01T12:00:00.250Z"},
      {nanoseconds(123'456'000), "2025-03-01T12:00:00.123456Z"},
      {nanoseconds(123'456'789), "2025-03-01T12:00:00.123456789Z"},
      {nanoseconds(1), "2025-03-01T12:00:00.000000001Z"},
      {seconds(59) + milliseconds(1), "2025-03-01T12:00:59.001Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339(kNoon + c.past_noon), c.z);
    // The text just written is read back, so a digit lost in either direction fails the case.
    // ASSERT_TRUE has to come before the dereference, since an empty result holds no instant to
    // compare.
    auto parsed = parse_rfc3339(c.z);
    ASSERT_TRUE(parsed) << c.z;
    EXPECT_EQ(*parsed, kNoon + c.past_noon) << c.z;
  }
  // The suffix choice changes only the ending; the fraction follows the same grouping with +00:00
  // as with Z.
  EXPECT_EQ(format_rfc3339(kNoon, UtcSuffix::Offset), "2025-03-01T12:00:00+00:00");
  EXPECT_EQ(format_rfc3339(kNoon + milliseconds(250), UtcSuffix::Offset), "2025-03-01T12:00:00.250+00:00");
  EXPECT_EQ(format_rfc3339(UtcTime(nanoseconds(0))), "1970-01-01T00:00:00Z");
}

// The instant is the written time minus its offset: 12:00 at +02:00 is 10:00Z, and 12:00 at -05:30
// is 17:30Z. The subtraction may cross a date, as 00:30 on 1 March at +01:00 is 23:30Z on 28
// February.
TEST(UtcTime, ReadsAnyOffsetAsTheSameInstantInUtc) {
  struct Case {
    std::string_view text;
    UtcTime instant;
  };
  const Case cases[] = {
      {"2025-03-01T12:00:00+02:00", kNoon - std::chrono::hours(2)},
      {"2025-03-01T12:00:00-05:30", kNoon + std::chrono::hours(5) + std::chrono::minutes(30)},
      {"2025-03-01T12:00:00+00:00", kNoon},
      {"2025-03-01t12:00:00z", kNoon},
      {"2025-03-01 12:00:00Z", kNoon},
      {"2025-03-01T00:30:00+01:00", kNoon - std::chrono::hours(12) - std::chrono::minutes(30)},
      // Digits past the ninth are read and dropped.
      {"2025-03-01T12:00:00.1234567891234Z", kNoon + nanoseconds(123'456'789)},
      // A leap second is the first instant of the next second.
      {"2016-12-31T23:59:60Z", UtcTime(std::chrono::sys_days(std::chrono::year(2017) / 1 / 1))},
      {"2024-02-29T12:00:00Z",
       UtcTime(std::chrono::sys_days(std::chrono::year(2024) / 2 / 29) + std::chrono::hours(12))},
  };
  for (const Case& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.instant) << c.text;
  }
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("2025-03-01T12:00:00+02:00")), "2025-03-01T10:00:00Z");
}

// Ranges are checked as well as shape. Second 60 is accepted above as a leap second, so 61 is the
// first one refused, while hour 24 is refused both in the time and in the offset.
TEST(UtcTime, RefusesWhatIsNoRfc3339DateTime) {
  const std::string_view cases[] = {
      "",
      "2025-03-01",
      "2025-03-01T12:00:00",  // no offset
      "2025-03-01T12:00Z",  // no seconds
      "2025-03-01T12:00:00.Z",  // an empty fraction
      "2025-02-29T12:00:00Z",  // not a leap year
      "2025-13-01T12:00:00Z",
      "2025-03-32T12:00:00Z",
      "2025-03-01T24:00:00Z",
      "2025-03-01T12:60:00Z",
      "2025-03-01T12:00:61Z",
      "2025-03-01T12:00:00+24:00",
      "2025-03-01T12:00:00+0200",
      "2025-03-01T12:00:00Z ",  // text after it
      "25-03-01T12:00:00Z",
      "2025/03/01T12:00:00Z",
      "2025-03-01X12:00:00Z",
      "+2025-03-01T12:00:00Z",
      "2025-03-01T12:00:00.25",
      "1700000000",
  };
  for (std::string_view text : cases) EXPECT_FALSE(parse_rfc3339(text)) << '"' << text << '"';
}

TEST(UtcTime, UnixTimeDropsTheFraction) {
  // 1'700'000'029.999 must give 1'700'000'029; rounding to nearest would give 1'700'000'030.
  testing::FakeWallClock clock(UtcTime(seconds(1'700'000'029) + milliseconds(999)));
  EXPECT_EQ(unix_time_now(clock), 1'700'000'029u);
}

TEST(UtcTimeDeathTest, AClockBefore1970StopsTheHost) {
  // One nanosecond before the epoch is the closest time that must be refused. EXPECT_EXIT runs the
  // call in a child process, so the exit with status 1 does not end the test run.
  testing::FakeWallClock clock(UtcTime(nanoseconds(-1)));
  EXPECT_EXIT(unix_time_now(clock), ::testing::ExitedWithCode(1), "Time went backwards");
}

}  // namespace
}  // namespace hollistern::host
