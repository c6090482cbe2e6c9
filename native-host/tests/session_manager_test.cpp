// Browser sessions on a fake clock: the code as b3sum computes it, the back-off ladder, the token
// window and the session's end, and what a restart sees of each change.
#include "session/manager.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "hollistern/codec.h"
#include "hollistern/testing/captured_stderr.h"
#include "hollistern/testing/support.h"
#include "host_testing/host_test_support.h"

namespace hollistern::host {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::FakeWallClock;

// With chapter 7 and page 123 this is the credential most tests here use. Its code is 071996 for
// any time in the step that holds 1'700'000'029.
constexpr std::string_view kIsbn = "9780306406157";

// Feeds the input to the b3sum program on standard input, so these tests need that program
// installed. The first 64 hex digits are the 32-byte digest, and cutting there drops the line end.
std::string b3sum_hex(const std::string& input) {
  const auto out = hollistern::testing::run_command({"b3sum", "--no-names"}, input);
  EXPECT_EQ(out.status, 0);
  return out.out.substr(0, 64);
}

// The code an independent BLAKE3 (b3sum) gives for `secret` at `unix_seconds`.
std::string oracle_code(const std::vector<std::uint8_t>& secret, std::int64_t unix_seconds) {
  std::string input(secret.begin(), secret.end());
  // Integer division numbers the 30-second steps: 1'700'000'029 / 30 is 56'666'667, the step that
  // runs from 1'700'000'010 through 1'700'000'039.
  const std::int64_t counter = unix_seconds / 30;
  // The counter follows the secret as eight bytes, lowest byte first. The other byte order would
  // hash a different input and give a different code.
  for (int i = 0; i < 8; ++i) input += static_cast<char>((static_cast<std::uint64_t>(counter) >> (8 * i)) & 0xFF);
  const auto h = *codec::hex_decode(b3sum_hex(input));
  // The low four bits of the last digest byte pick a start from 0 to 15, so the four bytes read
  // from there end at index 18 at the latest, well within the 32.
  const std::size_t o = h[31] & 0x0F;
  // Four bytes are joined highest first, and the mask clears the top bit, which leaves a value of
  // at most 31 bits.
  const std::uint32_t value =
      (std::uint32_t{h[o] & 0x7Fu} << 24) | (std::uint32_t{h[o + 1]} << 16) | (std::uint32_t{h[o + 2]} << 8) | h[o + 3];
  // The remainder is padded to six digits, so 71996 becomes 071996 and keeps its leading zero.
  return fmt::format("{:06}", value % 1'000'000);
}

// Copies the secret into a plain vector, the form oracle_code takes.
std::vector<std::uint8_t> bytes_of(const SecretBuffer& secret) {
  return std::vector<std::uint8_t>(secret.data(), secret.data() + secret.size());
}

// The expected values come from two sources, b3sum and a literal code, so a mistake shared by the
// host and oracle_code would still show against the literal.
TEST(SessionCode, SecretAndCodeAreWhatB3sumComputes) {
  const SecretBuffer secret = derive_totp_secret(kIsbn, 7, 123);
  EXPECT_EQ(codec::hex_encode(secret.span()), b3sum_hex("TOTP_SECRET:9780306406157007123"));
  EXPECT_EQ(compute_session_code(secret.span(), UtcTime(seconds(1'700'000'029))), "071996");
  EXPECT_EQ(oracle_code(bytes_of(secret), 1'700'000'029), "071996");
  // Pages below 100 are padded to three digits; five digits are written in full.
  EXPECT_EQ(codec::hex_encode(derive_totp_secret("x", 5, 12345).span()), b3sum_hex("TOTP_SECRET:x00512345"));
  // The smallest inputs: an empty first part, then 0 padded to 000 and 99 padded to 099.
  EXPECT_EQ(codec::hex_encode(derive_totp_secret("", 0, 99).span()), b3sum_hex("TOTP_SECRET:000099"));

  // 29 and 30 lie on either side of a step boundary, and the last time is too large for a signed
  // 32-bit count of seconds. The 999 ms added to each must not push it into the next step.
  for (std::int64_t t : {std::int64_t{0}, std::int64_t{29}, std::int64_t{30}, std::int64_t{1'700'000'030},
                         std::int64_t{4'102'444'800}}) {
    const std::string code = compute_session_code(secret.span(), UtcTime(seconds(t) + milliseconds(999)));
    EXPECT_EQ(code, oracle_code(bytes_of(secret), t)) << t;
    EXPECT_EQ(code.size(), 6u);
  }
}

TEST(SessionCode, IdentifiersAreDrawnFromTheSixtyTwoCharacters) {
  auto id = generate_alphanumeric(4096, crypto::kernel_random());
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 4096u);
  EXPECT_EQ(id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
  // The ends of the three character ranges must all turn up, which catches a range cut short by
  // one. With 4096 draws from 62 characters, missing one by chance is practically impossible.
  for (char c : std::string_view("AZaz09")) EXPECT_NE(id->find(c), std::string::npos) << c;
}

class SessionManagerTest : public ::testing::Test {
 protected:
  // The file path depends on the test name alone, so a second manager made with the same name
  // works on the first one's file. The restart test relies on this; other tests need names of
  // their own.
  SessionManager make(std::string_view test) {
    return SessionManager(testing::test_sessions_file(test), clock, crypto::kernel_random());
  }
  // Shared by the managers of a test, so one advance moves time for all of them. As a fixture
  // member it outlives the managers, which are locals of the test body.
  FakeWallClock clock;
};

TEST_F(SessionManagerTest, OneCredentialInOneStepGivesOneCodeInTwoSessions) {
  SessionManager store = make("same-step");
  // 1'700'000'010 is 56'666'667 times 30, the first second of a step. Nineteen seconds later is
  // still the same step, so both sessions get the same code and differ only in their identifiers.
  clock.set(UtcTime(seconds(1'700'000'010)));
  auto first = store.create_session(kIsbn, 7, 123);
  clock.advance(seconds(19));
  auto second = store.create_session(kIsbn, 7, 123);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->session_id, second->session_id);
  EXPECT_EQ(first->session_id.size(), 32u);
  EXPECT_EQ(first->code, "071996");
  EXPECT_EQ(second->code, "071996");
  const Session& s = store.sessions().at(first->session_id);
  // An empty token marks a session that has not been validated. Its hour, its idle window and its
  // first permitted attempt are all counted from the moment of creation.
  EXPECT_EQ(s.session_token, "");
  EXPECT_EQ(s.expires_at, s.created_at + seconds(3600));
  EXPECT_EQ(s.next_attempt_at, s.created_at);
  EXPECT_EQ(s.last_accessed, s.created_at);
}

TEST_F(SessionManagerTest, WrongCodesMeetTheBackOffLadder) {
  SessionManager store = make("ladder");
  auto session = store.create_session(kIsbn, 7, 123);
  ASSERT_TRUE(session);
  // The first wrong code costs no wait, the next ones 2, 5, 15 and 60 seconds, and from the sixth
  // on the wait stays at 300. The waits before the seventh attempt add up to 382 seconds, which is
  // within the 900-second window.
  const std::uint64_t expected[] = {0, 2, 5, 15, 60, 300, 300};
  for (std::uint64_t delay : expected) {
    auto verdict = store.validate_session(session->session_id, "000000");
    ASSERT_TRUE(verdict);
    EXPECT_FALSE(verdict->token);
    EXPECT_EQ(verdict->retry_after_seconds, delay);
    // Advancing by exactly the reported delay puts the next attempt on the first instant it is
    // permitted. An attempt made any earlier would not be judged or counted, and the total of
    // seven below would be wrong.
    clock.advance(seconds(delay));
  }
  EXPECT_EQ(store.sessions().at(session->session_id).failed_attempts, 7u);
}

TEST_F(SessionManagerTest, NoCodeIsJudgedDuringABackOff) {
  SessionManager store = make("back-off");
  auto session = store.create_session(kIsbn, 7, 123);
  ASSERT_TRUE(session);
  // The first failure brings no wait, so the second is judged at the same instant and starts a
  // two-second back-off. The rest of the test walks through it at 0.5, 1.5 and 2 seconds.
  ASSERT_EQ(store.validate_session(session->session_id, "000001")->retry_after_seconds, 0u);
  ASSERT_EQ(store.validate_session(session->session_id, "000002")->retry_after_seconds, 2u);

  // Half a second in, 1.5 seconds remain and are reported as 1, because the remainder is cut to
  // whole seconds.
  clock.advance(milliseconds(500));
  {
    // The block ends this capture before the second one further down begins.
    hollistern::testing::CapturedStderr captured;
    auto verdict = store.validate_session(session->session_id, session->code);
    ASSERT_TRUE(verdict);
    EXPECT_FALSE(verdict->token) << "not even the right code";
    EXPECT_EQ(verdict->retry_after_seconds, 1u);
    EXPECT_NE(captured.text().find("[TOTP Validation] Backoff active: 1 seconds remaining\n"), std::string::npos);
    EXPECT_EQ(captured.text().find("Codes match"), std::string::npos) << "nothing was compared";
    EXPECT_EQ(captured.text().find(session->code), std::string::npos);
  }
  // At 1.5 seconds the half second left is cut to 0, the same answer a first wrong code gets. The
  // count still at 2 and the empty token show that the right code was not judged.
  clock.advance(seconds(1));
  EXPECT_EQ(store.validate_session(session->session_id, session->code)->retry_after_seconds, 0u)
      << "less than a second left reads as an invalid code";
  EXPECT_EQ(store.sessions().at(session->session_id).failed_attempts, 2u);
  EXPECT_TRUE(store.sessions().at(session->session_id).session_token.empty());

  // Exactly two seconds after the second failure the wait is over, so the instant of
  // next_attempt_at itself is already permitted.
  clock.advance(milliseconds(500));
  hollistern::testing::CapturedStderr captured;
  auto verdict = store.validate_session(session->session_id, session->code);
  ASSERT_TRUE(verdict && verdict->token);
  EXPECT_EQ(verdict->token->size(), 64u);
  EXPECT_NE(captured.text().find("[TOTP Validation] Codes match: true\n[TOTP Validation] SUCCESS! Codes match\n"),
            std::string::npos);
  // The log tells whether the codes matched but must not contain the code itself.
  EXPECT_EQ(captured.text().find(session->code), std::string::npos);
  EXPECT_EQ(store.sessions().at(session->session_id).failed_attempts, 0u);
  EXPECT_EQ(store.validate_session(session->session_id, "999999")->retry_after_seconds, 0u)
      << "after a success the ladder starts again";
}

TEST_F(SessionManagerTest, ACodeIsComparedExactly) {
  SessionManager store = make("exact");
  auto session = store.create_session(kIsbn, 7, 123);
  ASSERT_TRUE(session);
  for (std::string padded : {" " + session->code, session->code + " ", session->code.substr(0, 5), std::string()}) {
    auto verdict = store.validate_session(session->session_id, padded);
    ASSERT_TRUE(verdict);
    EXPECT_FALSE(verdict->token) << '"' << padded << '"';
    // 300 seconds is the longest wait on the ladder, so each variant is past any back-off and is
    // refused for its own text.
    clock.advance(seconds(300));
  }
  // An unknown identifier gives a verdict without a token, not an empty result, so a caller sees
  // the same shape as for a wrong code.
  EXPECT_FALSE(store.validate_session("unknown", session->code)->token);
}

TEST_F(SessionManagerTest, TheTokenWindowSlidesUntilTheSessionEnds) {
  SessionManager store = make("window");
  auto session = store.create_session(kIsbn, 7, 123);
  ASSERT_TRUE(session);
  // The stored token is still empty here, so a bare comparison with the empty string would
  // succeed. An unvalidated session has to be refused all the same.
  EXPECT_FALSE(store.get_valid_session(session->session_id, "")) << "never validated";
  auto token = *store.validate_session(session->session_id, session->code)->token;
  EXPECT_FALSE(store.get_valid_session(session->session_id, token + "x"));

  // Each accepted poll restarts the 900-second window, and a poll at exactly 900 seconds still
  // counts as inside it. Three polls carry the session to 2700 seconds.
  for (int poll = 0; poll < 3; ++poll) {
    clock.advance(seconds(900));
    ASSERT_TRUE(store.get_valid_session(session->session_id, token)) << "poll " << poll;
  }
  // One nanosecond past the window. At 2700 + 900 seconds the session's hour has run out too, so
  // either limit is enough to end it here.
  clock.advance(seconds(900) + nanoseconds(1));
  EXPECT_FALSE(store.get_valid_session(session->session_id, token));
  EXPECT_FALSE(store.sessions().contains(session->session_id)) << "an expired session is removed";

  // Polled within the window, a session still ends an hour after it began.
  auto other = store.create_session(kIsbn, 7, 123);
  auto other_token = *store.validate_session(other->session_id, other->code)->token;
  const UtcTime end = store.sessions().at(other->session_id).expires_at;
  // Polling every 600 seconds stays inside the window, so only the fixed end can stop this
  // session. Six polls fit into its 3600 seconds.
  while (clock.now() + seconds(600) <= end) {
    clock.advance(seconds(600));
    ASSERT_TRUE(store.get_valid_session(other->session_id, other_token));
  }
  clock.set(end);
  // The end is inclusive: expires_at itself is still valid and the next nanosecond is not. The
  // session was polled a moment ago, so the idle window plays no part in the refusal.
  ASSERT_TRUE(store.get_valid_session(other->session_id, other_token));
  clock.advance(nanoseconds(1));
  EXPECT_FALSE(store.get_valid_session(other->session_id, other_token));
}

TEST_F(SessionManagerTest, AnExpiredSessionCannotBeValidatedAndIsRemoved) {
  SessionManager store = make("expired-validate");
  auto session = store.create_session(kIsbn, 7, 123);
  ASSERT_TRUE(session);
  // Without any access the window runs from creation, so the session is over after 900 seconds
  // although its hour is not. The right code then gets the same verdict as a wrong one, with no
  // wait.
  clock.advance(seconds(900) + nanoseconds(1));
  auto verdict = store.validate_session(session->session_id, session->code);
  ASSERT_TRUE(verdict);
  EXPECT_FALSE(verdict->token);
  EXPECT_EQ(verdict->retry_after_seconds, 0u);
  EXPECT_FALSE(store.sessions().contains(session->session_id));
}

TEST_F(SessionManagerTest, TheSweepDropsExpiredSessionsOnly) {
  SessionManager store = make("sweep");
  auto old_session = store.create_session(kIsbn, 7, 123);
  clock.advance(seconds(600));
  auto fresh = store.create_session(kIsbn, 7, 123);
  // The old session is now 900 seconds and one nanosecond old, just past its window, while the
  // fresh one is only 300 seconds old. Both are still within their hour, so the window alone
  // decides.
  clock.advance(seconds(300) + nanoseconds(1));
  store.remove_expired();
  EXPECT_FALSE(store.sessions().contains(old_session->session_id));
  EXPECT_TRUE(store.sessions().contains(fresh->session_id));
}

TEST_F(SessionManagerTest, ARestartSeesEveryChange) {
  auto session_id = std::string();
  std::string code;
  {
    SessionManager store = make("restart");
    auto created = store.create_session(kIsbn, 7, 123);
    auto removed = store.create_session(kIsbn, 7, 123);
    ASSERT_TRUE(created && removed);
    session_id = created->session_id;
    code = created->code;
    // Both failures happen at one instant, since the first brings no wait. The clock then stands
    // still, which is why the restored back-off must be exactly two seconds from now.
    ASSERT_EQ(store.validate_session(session_id, "000000")->retry_after_seconds, 0u);
    ASSERT_EQ(store.validate_session(session_id, "000000")->retry_after_seconds, 2u);
    store.remove_session(removed->session_id);
  }
  // The first manager is gone by now, so whatever this one knows came from the file.
  SessionManager restarted = make("restart");
  restarted.load();
  ASSERT_EQ(restarted.sessions().size(), 1u) << "the removed session stays removed";
  const Session& s = restarted.sessions().at(session_id);
  EXPECT_EQ(s.failed_attempts, 2u);
  EXPECT_EQ(s.next_attempt_at, clock.now() + seconds(2)) << "the back-off survives";
  // The right code is held back as well, for the full two seconds, so a restart does not shorten
  // the back-off.
  EXPECT_EQ(restarted.validate_session(session_id, code)->retry_after_seconds, 2u);

  // The file keeps no code secret.
  const std::string text = hollistern::testing::read_file(testing::test_sessions_file("restart"));
  // The field is still written, but as an empty array; leaving it out altogether would fail here
  // too.
  EXPECT_NE(text.find("\"totp_secret_bytes\":[]"), std::string::npos) << text;

  clock.advance(seconds(3600) + nanoseconds(1));
  SessionManager later = make("restart");
  later.load();
  EXPECT_TRUE(later.sessions().empty()) << "expired sessions are dropped at load";
}

}  // namespace
}  // namespace hollistern::host
