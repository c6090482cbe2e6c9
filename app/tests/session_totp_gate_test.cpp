// The session codes of the password gate on a fake clock: one code per (site, username) pair, good
// once within 180 s, discarded after five wrong tries; and the prompt decision and the time until
// the next prompt in each frequency mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>

#include "hollistern/testing/fake_clock.h"
#include "session/session_manager.h"

namespace hollistern::app::session {
namespace {

using hollistern::testing::FakeClock;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::string issue(SessionManager& m, std::string_view site, std::string_view user) {
  auto code = m.generate_totp("page-session", site, user);
  EXPECT_TRUE(code) << code.error().chain();
  return code.value_or("");
}

bool check(SessionManager& m, std::string_view site, std::string_view user, std::string_view code) {
  // The page validates under another session id than it asked with: the id plays no part.
  return m.validate_totp("another-session", site, user, code);
}

std::string wrong(const std::string& code) { return code == "100000" ? "100001" : "100000"; }

SessionSettings mode(TotpFrequencyMode m, std::uint64_t validity_minutes = 15) {
  SessionSettings s;
  s.totp_frequency_mode = m;
  s.totp_validity_minutes = validity_minutes;
  return s;
}

TEST(SessionTotpGate, ACodeIsGoodOnceForItsPairWithinItsLifetime) {
  FakeClock clock;
  SessionManager m(clock, SessionSettings{});

  // Two requests for one pair: only the second code is pending.
  const std::string first = issue(m, "example.com", "alice");
  std::string second = issue(m, "example.com", "alice");
  while (second == first) second = issue(m, "example.com", "alice");
  EXPECT_FALSE(check(m, "example.com", "alice", first));
  EXPECT_TRUE(check(m, "example.com", "alice", second));

  // Wrong, then right, then right again.
  const std::string code = issue(m, "example.com", "alice");
  EXPECT_FALSE(check(m, "example.com", "alice", wrong(code)));
  EXPECT_TRUE(check(m, "example.com", "alice", code));
  EXPECT_FALSE(check(m, "example.com", "alice", code));

  // Exactly 180 s still counts; 181 s is too late, and the code is gone afterwards.
  const std::string timely = issue(m, "example.com", "alice");
  clock.advance(180s);
  EXPECT_TRUE(check(m, "example.com", "alice", timely));
  const std::string late = issue(m, "example.com", "alice");
  clock.advance(181s);
  EXPECT_FALSE(check(m, "example.com", "alice", late));
  EXPECT_FALSE(check(m, "example.com", "alice", late));

  // No code for the pair, or for another pair.
  const std::string bobs = issue(m, "example.com", "bob");
  EXPECT_FALSE(check(m, "example.org", "bob", bobs));
  EXPECT_FALSE(check(m, "example.com", "alice", bobs));
  EXPECT_TRUE(check(m, "example.com", "bob", bobs));
}

TEST(SessionTotpGate, PairsThatWouldShareAJoinedKeyKeepTheirOwnCodes) {
  FakeClock clock;
  SessionManager m(clock, SessionSettings{});
  const std::string one = issue(m, "a", "b:c");
  const std::string two = issue(m, "a:b", "c");
  if (one != two) {
    EXPECT_FALSE(check(m, "a:b", "c", one));
  }
  EXPECT_TRUE(check(m, "a", "b:c", one));
  EXPECT_TRUE(check(m, "a:b", "c", two));
}

TEST(SessionTotpGate, FiveWrongTriesDiscardThePendingCode) {
  FakeClock clock;
  SessionManager m(clock, SessionSettings{});
  std::string code = issue(m, "example.com", "alice");
  for (std::uint32_t i = 0; i + 1 < kMaxWrongTotpTries; ++i)
    EXPECT_FALSE(check(m, "example.com", "alice", wrong(code)));
  EXPECT_TRUE(check(m, "example.com", "alice", code));

  code = issue(m, "example.com", "alice");
  for (std::uint32_t i = 0; i < kMaxWrongTotpTries; ++i) EXPECT_FALSE(check(m, "example.com", "alice", wrong(code)));
  EXPECT_FALSE(check(m, "example.com", "alice", code));
  // A new code starts with a clean count.
  code = issue(m, "example.com", "alice");
  EXPECT_FALSE(check(m, "example.com", "alice", wrong(code)));
  EXPECT_TRUE(check(m, "example.com", "alice", code));
}

TEST(SessionTotpGate, ALockDropsThePendingCodes) {
  FakeClock clock;
  SessionManager m(clock, SessionSettings{});
  m.unlock();
  const std::string code = issue(m, "example.com", "alice");
  m.lock();
  m.unlock();
  EXPECT_FALSE(check(m, "example.com", "alice", code));
}

TEST(SessionTotpGate, CodesAreSixDigitsFromTheWholeRange) {
  FakeClock clock;
  SessionManager m(clock, SessionSettings{});
  std::uint32_t lowest = kTotpCodeMax;
  std::uint32_t highest = kTotpCodeMin;
  for (int i = 0; i < 10'000; ++i) {
    const std::string code = issue(m, "example.com", "alice");
    ASSERT_EQ(code.size(), 6u);
    ASSERT_TRUE(std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); })) << code;
    const auto value = static_cast<std::uint32_t>(std::stoul(code));
    ASSERT_GE(value, kTotpCodeMin);
    ASSERT_LE(value, kTotpCodeMax);
    lowest = std::min(lowest, value);
    highest = std::max(highest, value);
  }
  // 10,000 uniform draws from 899,999 values reach both ends' first and last tenth.
  EXPECT_LT(lowest, 190000u);
  EXPECT_GT(highest, 909999u);
}

// The prompt answer and the time until the next prompt, as the page reads them.
std::string gate(const SessionManager& m) {
  const auto time = m.get_time_until_next_totp();
  return std::string(m.should_prompt_for_totp() ? "prompt" : "no prompt") + ", " +
         (time ? std::to_string(*time) : "null");
}

TEST(SessionTotpGate, TheFrequencyModesDecideWhenACodeIsNeeded) {
  struct Step {
    const char* name;
    std::function<void(FakeClock&, SessionManager&)> act;
    std::string expected;
  };
  auto validate = [](FakeClock&, SessionManager& m) {
    const std::string code = issue(m, "example.com", "alice");
    ASSERT_TRUE(check(m, "example.com", "alice", code));
  };
  auto relock = [](FakeClock&, SessionManager& m) {
    m.lock();
    m.unlock();
  };
  auto wait = [](std::chrono::nanoseconds d) { return [d](FakeClock& c, SessionManager&) { c.advance(d); }; };
  auto nothing = [](FakeClock&, SessionManager&) {};
  auto record = [](FakeClock&, SessionManager& m) { m.record_valid_totp(); };

  struct Mode {
    SessionSettings settings;
    std::vector<Step> steps;
  };
  const Mode modes[] = {
      {mode(TotpFrequencyMode::Always),
       {{"unlocked", nothing, "prompt, null"}, {"after a valid code", validate, "prompt, null"}}},
      {mode(TotpFrequencyMode::OncePerSession),
       {{"unlocked", nothing, "prompt, 0"},
        {"after a valid code", validate, "no prompt, " + std::to_string(kMaxU64)},
        {"an hour later", wait(1h), "no prompt, " + std::to_string(kMaxU64)},
        {"locked and unlocked again", relock, "prompt, 0"},
        {"a record without a validation does nothing", record, "prompt, 0"}}},
      {mode(TotpFrequencyMode::TimeBased),
       {{"unlocked", nothing, "prompt, 0"},
        {"after a valid code", validate, "no prompt, 900"},
        {"half a second on", wait(500ms), "no prompt, 900"},
        {"at exactly 900 s", wait(899s + 500ms), "no prompt, 0"},
        {"901 s after it", wait(1s), "prompt, 0"},
        {"validated again", validate, "no prompt, 900"},
        {"30 s on", wait(30s), "no prompt, 870"},
        {"a record within 60 s moves the window", record, "no prompt, 900"},
        {"61 s after the validation", wait(31s), "no prompt, 869"},
        {"a later record does nothing", record, "no prompt, 869"},
        {"locked and unlocked again", relock, "prompt, 0"}}},
      {mode(TotpFrequencyMode::TimeBased, kMaxU64),
       {{"after a valid code", validate, "no prompt, " + std::to_string(kMaxU64)},
        {"a century on", wait(std::chrono::hours(24 * 365 * 100)), "no prompt, *"}}},
  };
  for (const Mode& m : modes) {
    FakeClock clock;
    SessionManager manager(clock, m.settings);
    EXPECT_EQ(gate(manager), "prompt, null") << "while locked";
    manager.unlock();
    for (const Step& step : m.steps) {
      SCOPED_TRACE(std::string(json::wire_name(m.settings.totp_frequency_mode)) + ": " + step.name);
      step.act(clock, manager);
      const std::string actual = gate(manager);
      if (step.expected.ends_with('*')) {
        EXPECT_TRUE(actual.starts_with(step.expected.substr(0, step.expected.size() - 1))) << actual;
      } else {
        EXPECT_EQ(actual, step.expected);
      }
    }
    manager.lock();
    EXPECT_EQ(gate(manager), "prompt, null") << "locked again";
  }
}

}  // namespace
}  // namespace hollistern::app::session
