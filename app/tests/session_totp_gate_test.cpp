// The session codes of the password gate on a fake clock: one code per (site, username) pair, good
// once within 180 s, discarded after five wrong tries; and the prompt decision and the time until
// the next prompt in each frequency mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

#include <fmt/format.h>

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

// ---- The bridge's guard ------------------------------------------------------------------------

using CodeCheck = SessionManager::CodeCheck;

std::string bridge_issue(SessionManager& m, std::string_view site, std::string_view user = "alice") {
  auto code = m.issue_bridge_totp(site, user);
  EXPECT_TRUE(code) << code.error().chain();
  EXPECT_TRUE(code && *code) << "refused";
  return code && *code ? **code : std::string();
}

std::optional<CodeRefusal> refusal_of(SessionManager& m, std::string_view site, std::string_view user = "alice") {
  auto code = m.issue_bridge_totp(site, user);
  EXPECT_TRUE(code) << code.error().chain();
  if (!code || *code) return std::nullopt;
  return code->error();
}

TEST(SessionCodeGuard, WrongTriesCountAcrossCodesAndPauseThePairForADoublingTime) {
  FakeClock clock;
  SessionManager m(clock, SessionSettings{});
  // Five wrong tries spread over two codes: the run counts per pair, not per code.
  std::string code = bridge_issue(m, "example.com");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.check_bridge_totp("example.com", "alice", wrong(code)), CodeCheck::Wrong);
  code = bridge_issue(m, "example.com");
  EXPECT_EQ(m.check_bridge_totp("example.com", "alice", wrong(code)), CodeCheck::Wrong);
  EXPECT_EQ(m.check_bridge_totp("example.com", "alice", wrong(code)), CodeCheck::Wrong);
  // The pause: no new code, and even the pending right one is refused without a comparison.
  EXPECT_EQ(refusal_of(m, "example.com"), CodeRefusal::PairPaused);
  EXPECT_EQ(m.check_bridge_totp("example.com", "alice", code), CodeCheck::Paused);
  // Other pairs and the page's own generator go on.
  EXPECT_EQ(m.check_bridge_totp("example.com", "bob", "123456"), CodeCheck::Wrong);
  EXPECT_FALSE(bridge_issue(m, "example.com", "bob").empty());
  const std::string page = issue(m, "example.com", "alice");
  EXPECT_TRUE(check(m, "example.com", "alice", page)) << "the page's code ends the run";
  EXPECT_FALSE(bridge_issue(m, "example.com").empty());
  clock.advance(60s);

  // Five more wrong tries: 60 s, then every wrong try in a row doubles it, up to one hour. The
  // clock moves on between the codes so that the issue rate plays no part.
  for (int i = 0; i < 5; ++i) {
    clock.advance(20s);
    if (i % 3 == 0) code = bridge_issue(m, "example.com");
    ASSERT_EQ(m.check_bridge_totp("example.com", "alice", wrong(code)), CodeCheck::Wrong);
  }
  for (const auto pause : {60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s}) {
    SCOPED_TRACE(pause.count());
    clock.advance(pause - 1ns);
    EXPECT_EQ(refusal_of(m, "example.com"), CodeRefusal::PairPaused);
    clock.advance(1ns);
    code = bridge_issue(m, "example.com");
    EXPECT_EQ(m.check_bridge_totp("example.com", "alice", wrong(code)), CodeCheck::Wrong);
  }
  // A right code ends the run: the next wrong one pauses nothing.
  clock.advance(3600s);
  code = bridge_issue(m, "example.com");
  EXPECT_EQ(m.check_bridge_totp("example.com", "alice", code), CodeCheck::Accepted);
  code = bridge_issue(m, "example.com");
  EXPECT_EQ(m.check_bridge_totp("example.com", "alice", wrong(code)), CodeCheck::Wrong);
  EXPECT_EQ(m.check_bridge_totp("example.com", "alice", code), CodeCheck::Accepted);
}

TEST(SessionCodeGuard, AnUnlockForgivesTheWrongTriesButALockDoesNot) {
  FakeClock clock;
  SessionManager m(clock, SessionSettings{});
  m.unlock();
  std::string code = bridge_issue(m, "example.com");
  for (int i = 0; i < 5; ++i) (void)m.check_bridge_totp("example.com", "alice", wrong(code));  // counted
  m.lock();
  EXPECT_EQ(refusal_of(m, "example.com"), CodeRefusal::PairPaused);
  m.unlock();
  code = bridge_issue(m, "example.com");
  EXPECT_EQ(m.check_bridge_totp("example.com", "alice", code), CodeCheck::Accepted);
}

TEST(SessionCodeGuard, CodesAreIssuedAtMostThreePerPairAndTwentyInAllPerMinute) {
  FakeClock clock;
  SessionManager m(clock, SessionSettings{});
  for (int i = 0; i < 3; ++i) bridge_issue(m, "a.example");
  EXPECT_EQ(refusal_of(m, "a.example"), CodeRefusal::TooManyRequests);
  clock.advance(30s);
  for (int site = 0; site < 17; ++site) bridge_issue(m, fmt::format("s{}.example", site));
  EXPECT_EQ(refusal_of(m, "fresh.example"), CodeRefusal::TooManyRequests);
  EXPECT_TRUE(issue(m, "fresh.example", "alice").size() == 6) << "the page's generator is not counted";
  // 60 s after the first three the pair may ask again, and the window in all has room for three.
  clock.advance(30s - 1ns);
  EXPECT_EQ(refusal_of(m, "a.example"), CodeRefusal::TooManyRequests);
  clock.advance(1ns);
  for (int i = 0; i < 3; ++i) bridge_issue(m, "a.example");
  EXPECT_EQ(refusal_of(m, "b.example"), CodeRefusal::TooManyRequests);
}

// An attacker that asks and guesses as fast as it can for ten minutes gets only a handful of
// guesses compared, whatever it does with the time.
TEST(SessionCodeGuard, TenMinutesOfGuessingAtFullSpeedGetAFewGuessesCompared) {
  FakeClock clock;
  SessionManager m(clock, SessionSettings{});
  m.unlock();
  std::size_t compared = 0;
  std::size_t accepted = 0;
  std::size_t issued = 0;
  for (auto spent = 0ms; spent < 10min; spent += 1ms) {
    clock.advance(1ms);
    auto code = m.issue_bridge_totp("bank.example", "alice");
    ASSERT_TRUE(code);
    const std::string guess = *code ? wrong(**code) : "123456";
    issued += *code ? 1 : 0;
    for (int i = 0; i < 5; ++i) {
      const auto check = m.check_bridge_totp("bank.example", "alice", guess);
      compared += check != CodeCheck::Paused ? 1 : 0;
      accepted += check == CodeCheck::Accepted ? 1 : 0;
    }
  }
  EXPECT_EQ(accepted, 0u);
  EXPECT_LE(compared, 20u) << "guesses compared";
  EXPECT_LE(issued, 10u) << "codes issued";
}

}  // namespace
}  // namespace hollistern::app::session
