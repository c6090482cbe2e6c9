// The one PIN check against the test environment's gnome-keyring on a fake clock: concurrent
// guesses served one at a time, the session's own lockout deadline, what a right and a wrong PIN
// count, a damaged record, the block, and the identity check's use of the same lockout.
#include "pin_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "enclave_client/launch.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/fake_clock.h"

namespace hollistern::app::pin {
namespace {

using hollistern::testing::FakeClock;
using namespace std::chrono_literals;

// The PIN that setup_pin(12, 345) stores: each page is padded to three digits, so 12 and 345 give
// "012" and "345". Change one together with the other.
constexpr char kRightPin[] = "012345";
// Six digits, so it passes the form check and counts as a failure; a malformed PIN would not be
// counted.
constexpr char kWrongPin[] = "543210";

std::string outcome(const Result<bool>& r) { return r ? (*r ? "true" : "false") : "error: " + r.error().message(); }

// The hash and the failure record live in the key store and outlast a test, so both are cleared
// before and after each one.
class PinGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_pin();
    ASSERT_TRUE(setup_pin(12, 345));
  }
  void TearDown() override { clear_pin(); }

  // Gates made on this manager follow clock_, so a test ends cooldowns and lockouts by advancing
  // it.
  std::shared_ptr<session::SessionManager> manager(SessionSettings settings = {}) {
    return std::make_shared<session::SessionManager>(clock_, settings);
  }

  std::uint32_t stored_count() {
    auto record = load_failure_record();
    EXPECT_TRUE(record);
    // An unreadable record also gives 0, but the expectation above has then already failed the
    // test.
    return record ? record->failure_count : 0;
  }

  FakeClock clock_;
};

TEST_F(PinGateTest, ConcurrentWrongGuessesAreServedOneAtATime) {
  auto session = manager();
  PinGate gate(session);
  // Sized before the threads start: each thread writes only its own element, so the vector needs
  // no lock.
  std::vector<std::string> outcomes(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = outcome(gate.check(kWrongPin)); });
  }
  for (auto& t : threads) t.join();
  // The clock stands still, so the first wrong guess starts a 5 s cooldown that the other seven
  // run into: 1 + 7 = 8.
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "false"), 1);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(),
                       "error: Too many failed attempts (1 total). Try again in 5 seconds. [Tier 0 — cooldown]"),
            7);
  // A refused guess is not counted, neither in the stored record nor in the session.
  EXPECT_EQ(stored_count(), 1u);
  EXPECT_EQ(session->failed_attempts(), 1u);
}

TEST_F(PinGateTest, TheSessionsDeadlineHoldsPastTheTiersCooldown) {
  SessionSettings settings;
  settings.pin_attempts_before_lockout = 3;
  settings.lockout_duration_seconds = 300;
  auto session = manager(settings);
  PinGate gate(session);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(outcome(gate.check(kWrongPin)), "false") << i;
    // 6 s outlast the 5 s cooldown after the first two guesses. The third reaches the session's
    // limit, and 10 s later 290 of its 300 s remain, which round up to 5 minutes.
    clock_.advance(i < 2 ? 6s : 10s);
  }
  // The tier's 5 s are over; the session's 300 s are not.
  EXPECT_EQ(outcome(gate.check(kRightPin)),
            "error: Too many failed attempts (3 total). Try again in 5 minutes. [Tier 0 — cooldown]");
  EXPECT_EQ(stored_count(), 3u);
  // 10 s + 289 s leave one second; the advance after it lands exactly on the deadline, where
  // checks are allowed again.
  clock_.advance(289s);
  EXPECT_EQ(outcome(gate.check(kRightPin)),
            "error: Too many failed attempts (3 total). Try again in 1 second. [Tier 0 — cooldown]");
  clock_.advance(1s);
  EXPECT_EQ(outcome(gate.check(kRightPin)), "true");
  EXPECT_EQ(stored_count(), 0u);
  EXPECT_EQ(session->failed_attempts(), 0u);
  EXPECT_EQ(session->lockout_remaining(), std::nullopt);
}

TEST_F(PinGateTest, AWrongPinCountsARightOneEmptiesAndAFailedCheckCountsNothing) {
  auto session = manager();
  PinGate gate(session);
  EXPECT_EQ(outcome(gate.check(kWrongPin)), "false");
  EXPECT_EQ(stored_count(), 1u);
  // Ends the cooldown, so the refusals below can only come from the PIN's form.
  clock_.advance(5s);
  EXPECT_EQ(outcome(gate.check("12345")), "error: Invalid PIN format");
  EXPECT_EQ(outcome(gate.check("１２３４５６")), "error: Invalid PIN format");
  EXPECT_EQ(stored_count(), 1u);
  EXPECT_EQ(outcome(gate.check(kRightPin)), "true");
  EXPECT_EQ(stored_count(), 0u);
  // The gate unlocks nothing: that is the caller's decision.
  EXPECT_FALSE(session->is_unlocked());

  // Without a hash no PIN can be judged, so the check is an error and the session counts no
  // failure.
  clear_pin();
  EXPECT_EQ(outcome(gate.check(kRightPin)), "error: PIN storage error: PIN not set up yet");
  EXPECT_EQ(session->failed_attempts(), 0u);
}

TEST_F(PinGateTest, ADamagedRecordLetsTheRightPinThroughAndBlocksAfterOneWrongOne) {
  auto session = manager();
  PinGate gate(session);
  // An unreadable record loads as a count one short of the 20 that block: a right PIN still passes
  // and resets it, a wrong one blocks.
  ASSERT_TRUE(keystore::write(kKeystoreService, kFailureRecordEntry, "{not json"));
  EXPECT_EQ(outcome(gate.check(kRightPin)), "true");
  EXPECT_EQ(stored_count(), 0u);

  ASSERT_TRUE(keystore::write(kKeystoreService, kFailureRecordEntry, "{not json"));
  EXPECT_EQ(outcome(gate.check(kWrongPin)), "false");
  EXPECT_EQ(stored_count(), 20u);
  // Far longer than the longest cooldown of 2 hours: a block does not run out with time.
  clock_.advance(24h);
  EXPECT_EQ(outcome(gate.check(kRightPin)), std::string("error: ") + std::string(kBlockedMessage));
  // Proving the passphrase lifts the block.
  ASSERT_TRUE(gate.clear_failures());
  EXPECT_EQ(outcome(gate.check(kRightPin)), "true");
}

TEST_F(PinGateTest, TheIdentityCheckGoesThroughTheSameLockout) {
  auto session = manager();
  PinGate gate(session);
  int tests_run = 0;
  // Builds the test handed to the gate. The counter is shared by reference and shows whether the
  // gate ran the test at all.
  auto pages = [&](Result<bool> answer) {
    return [&tests_run, answer] {
      ++tests_run;
      return answer;
    };
  };
  EXPECT_EQ(outcome(gate.check_with(pages(false))), "false");
  EXPECT_EQ(stored_count(), 1u);
  // While the cooldown runs the test is not even made, and a PIN check is refused alike.
  EXPECT_EQ(outcome(gate.check_with(pages(true))),
            "error: Too many failed attempts (1 total). Try again in 5 seconds. [Tier 0 — cooldown]");
  EXPECT_EQ(outcome(gate.check(kRightPin)),
            "error: Too many failed attempts (1 total). Try again in 5 seconds. [Tier 0 — cooldown]");
  EXPECT_EQ(tests_run, 1);
  clock_.advance(5s);
  // An error from the test is passed on and neither counts nor starts a cooldown, so the next
  // check may follow at once.
  EXPECT_EQ(outcome(gate.check_with(pages(std::unexpected(Error("Cannot reach the enclave"))))),
            "error: Cannot reach the enclave");
  EXPECT_EQ(stored_count(), 1u);
  EXPECT_EQ(outcome(gate.check_with(pages(true))), "true");
  EXPECT_EQ(stored_count(), 0u);
  // The false, the error and the final true; the test refused during the cooldown never ran.
  EXPECT_EQ(tests_run, 3);
}

}  // namespace
}  // namespace hollistern::app::pin
