// The PIN store against the test environment's gnome-keyring: the PIN from the pages and its
// Argon2id hash (checked with libargon2's own verifier), the checks of a PIN, the failure record's
// forms and tiers on a fake clock, and the wait as text.
#include "pin.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include "enclave_client/launch.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/fake_clock.h"

namespace hollistern::app::pin {
namespace {

using hollistern::testing::FakeClock;

// One string for all outcomes, so a comparison tells a wrong PIN ("false") from a check that could
// not be made.
std::string outcome(const PinResult<bool>& r) { return r ? (*r ? "true" : "false") : "error: " + r.error().display(); }
std::string outcome(const PinResult<void>& r) { return r ? "ok" : "error: " + r.error().display(); }

// An absent entry gives nullopt quietly; a failed read gives nullopt too, but fails the test
// first.
std::optional<std::string> entry(std::string_view name) {
  auto stored = keystore::read(kKeystoreService, name);
  EXPECT_TRUE(stored) << stored.error().chain();
  if (!stored || !*stored) return std::nullopt;
  return std::string((*stored)->view());
}

// ASSERT_TRUE returns only from this helper: after a failed write the calling test is marked
// failed but runs on.
void store(std::string_view name, std::string_view text) { ASSERT_TRUE(keystore::write(kKeystoreService, name, text)); }

// Reduces the status to a text. Whatever is neither Allowed nor Blocked must be Locked, or
// std::get throws; a new alternative needs its own branch here.
std::string lockout(const Clock& clock) {
  auto status = check_pin_lockout(clock);
  if (!status) return "error: " + status.error().display();
  if (std::holds_alternative<Allowed>(*status)) return "allowed";
  if (std::holds_alternative<Blocked>(*status)) return "blocked";
  return std::get<Locked>(*status).message;
}

// Entries in the key store outlast the process, so each test clears them first as well as last; an
// aborted run would otherwise leave its count behind.
class PinStore : public ::testing::Test {
 protected:
  void SetUp() override { clear_pin(); }
  void TearDown() override { clear_pin(); }
};

TEST_F(PinStore, SetUpMakesTheSixDigitPinOfThePagesAndItsPhcString) {
  // Page 7 becomes "007" and page 215 stays "215", hence the PIN 007215 below.
  ASSERT_EQ(outcome(setup_pin(7, 215)), "ok");
  const auto hash = entry(kPinHashEntry);
  ASSERT_TRUE(hash);
  // The standard PHC string of the fixed costs, with a 16-byte salt and a 32-byte hash.
  EXPECT_TRUE(hash->starts_with("$argon2id$v=19$m=65536,t=3,p=1$")) << *hash;
  const std::string tail = hash->substr(std::string_view("$argon2id$v=19$m=65536,t=3,p=1$").size());
  // Unpadded base64 needs 22 characters for 16 bytes and 43 for 32 bytes, with one '$' between
  // salt and hash.
  EXPECT_EQ(tail.find('$'), 22u);
  EXPECT_EQ(tail.size(), 22u + 1 + 43);
  // libargon2 reads the stored string itself, so a mistake shared by setup_pin and validate_pin
  // would still show here.
  EXPECT_EQ(::argon2id_verify(hash->c_str(), "007215", 6), ARGON2_OK);
  EXPECT_EQ(::argon2id_verify(hash->c_str(), "007216", 6), ARGON2_VERIFY_MISMATCH);
  EXPECT_EQ(outcome(validate_pin("007215")), "true");
  EXPECT_EQ(outcome(validate_pin("007216")), "false");
  EXPECT_EQ(outcome(is_pin_setup()), "true");

  // Every set-up draws its own salt, and replaces the earlier hash.
  ASSERT_EQ(outcome(setup_pin(0, 0)), "ok");
  const auto zeros = entry(kPinHashEntry);
  // The PIN differs too, so this shows the replacement; the two checks after it show that only the
  // new PIN is accepted.
  EXPECT_NE(zeros, hash);
  EXPECT_EQ(outcome(validate_pin("000000")), "true");
  EXPECT_EQ(outcome(validate_pin("007215")), "false");

  // A page has at most three digits, so 1000 is the first value refused, on either side. The
  // largest 32-bit number would expose a range check made after an overflowing multiplication.
  for (auto [page1, page2] : {std::pair{1000u, 5u}, std::pair{5u, 1000u}, std::pair{4294967295u, 0u}}) {
    EXPECT_EQ(outcome(setup_pin(page1, page2)), "error: Invalid PIN format") << page1 << " " << page2;
  }
  // A refused set-up must not have touched the hash already stored.
  EXPECT_EQ(entry(kPinHashEntry), zeros);
  // Setting up leaves the failure record alone.
  FakeClock clock;
  // The failure is recorded before the new set-up, so a count of 1 afterwards shows that choosing
  // a new PIN does not reset the lockout.
  ASSERT_TRUE(record_pin_failure(clock));
  ASSERT_EQ(outcome(setup_pin(42, 7)), "ok");
  EXPECT_EQ(load_failure_record()->failure_count, 1u);
  EXPECT_EQ(outcome(validate_pin("042007")), "true");
}

TEST_F(PinStore, ChecksThatCannotBeMadeSayWhy) {
  // The full-width digits are six characters but 18 bytes, and "+12345" has the right length and
  // would pass a number parser: only six ASCII digits count as a PIN.
  const std::pair<const char*, const char*> formats[] = {
      {"five digits", "12345"},
      {"seven digits", "1234567"},
      {"a letter", "12345a"},
      {"full-width digits", "\xef\xbc\x90\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95"},
      {"a sign", "+12345"},
      {"empty", ""},
  };
  // No PIN is set up at this point, so this answer also shows that the form is checked before the
  // hash is looked up.
  for (const auto& [name, pin] : formats) EXPECT_EQ(outcome(validate_pin(pin)), "error: Invalid PIN format") << name;

  EXPECT_EQ(outcome(validate_pin("123456")), "error: PIN storage error: PIN not set up yet");
  EXPECT_EQ(outcome(is_pin_setup()), "false");

  store(kPinHashEntry, "not a hash");
  EXPECT_EQ(outcome(validate_pin("123456")), "error: Argon2 error: Cannot parse stored hash: missing leading $");
  // A damaged hash counts as no PIN set up, while validate_pin reports the damage itself.
  EXPECT_EQ(outcome(is_pin_setup()), "false");
  // The damaged entry stays.
  EXPECT_EQ(entry(kPinHashEntry), "not a hash");
}

TEST(PhcString, ShapesThatAreAndAreNotArgon2idStrings) {
  const std::string good = "$argon2id$v=19$m=65536,t=3,p=1$c29tZXNhbHRzb21lc2FsdA$" + std::string(43, 'A');
  // The version part may be absent. The refused shapes each break one thing: the type, the order
  // or number of parameters, a value, the count of parts, a salt of only 4 bytes, or base64
  // padding.
  const std::pair<std::string, std::string> cases[] = {
      {good, "ok"},
      {"$argon2id$m=65536,t=3,p=1$c29tZXNhbHQ$aGFzaGhhc2g", "ok"},
      {"$argon2i$v=19$m=65536,t=3,p=1$c29tZXNhbHQ$aGFzaGhhc2g", "not an argon2id hash"},
      {"$argon2id$v=19$t=3,m=65536,p=1$c29tZXNhbHQ$aGFzaGhhc2g", "missing parameter m"},
      {"$argon2id$v=19$m=65536,t=3$c29tZXNhbHQ$aGFzaGhhc2g", "invalid parameter list"},
      {"$argon2id$v=19$m=x,t=3,p=1$c29tZXNhbHQ$aGFzaGhhc2g", "invalid parameter m"},
      {"$argon2id$v=19$m=65536,t=3,p=1$c29tZXNhbHQ", "missing salt or hash"},
      {"$argon2id$v=19$m=65536,t=3,p=1$c2FsdA$aGFzaGhhc2g", "invalid salt"},
      {"$argon2id$v=19$m=65536,t=3,p=1$c29tZXNhbHQ$aGFzaGhhc2g=", "invalid hash"},
      {"$argon2id$v=19$m=65536,t=3,p=1$c29tZXNhbHQ$aGFzaGhhc2g$x", "missing salt or hash"},
  };
  for (const auto& [text, expected] : cases) {
    auto checked = detail::check_phc_string(text);
    EXPECT_EQ(checked ? "ok" : checked.error().message(), expected) << text;
  }
}

TEST_F(PinStore, FailuresClimbThroughTheTiers) {
  FakeClock clock;
  EXPECT_EQ(lockout(clock), "allowed");
  // Recorded without asking for the lockout in between, all at the same instant: the cooldown is
  // set anew each time, not added up, so 5 s remain and not 20.
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(record_pin_failure(clock));
  EXPECT_EQ(lockout(clock), "Too many failed attempts (4 total). Try again in 5 seconds. [Tier 0 — cooldown]");
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(lockout(clock), "allowed");

  ::testing::internal::CaptureStderr();
  // The fifth failure is the first of the next tier; the log line names the tier just entered.
  ASSERT_TRUE(record_pin_failure(clock));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[PinManager] Failure #5 — 30 seconds applied [Tier 1/4 — 30 seconds]\n");
  EXPECT_EQ(lockout(clock), "Too many failed attempts (5 total). Try again in 30 seconds. [Tier 1/4 — 30 seconds]");
  // 29 of 30 s leave one, written in the singular; the lockout ends exactly at 30 s.
  clock.advance(std::chrono::seconds(29));
  EXPECT_EQ(lockout(clock), "Too many failed attempts (5 total). Try again in 1 second. [Tier 1/4 — 30 seconds]");
  clock.advance(std::chrono::seconds(1));
  // A cooldown that ended leaves the count where it was.
  EXPECT_EQ(lockout(clock), "allowed");
  EXPECT_EQ(load_failure_record()->failure_count, 5u);

  // Writing the count directly reaches the edge of a tier without nine recorded failures; the next
  // one makes it 10.
  ASSERT_TRUE(save_failure_record(PinFailureRecord{9, std::nullopt}));
  ASSERT_TRUE(record_pin_failure(clock));
  EXPECT_EQ(lockout(clock), "Too many failed attempts (10 total). Try again in 5 minutes. [Tier 2/4 — 5 minutes]");
  // The deadline is stored in whole seconds: the clock's milliseconds divided by 1000, plus the
  // tier's 300 s.
  EXPECT_EQ(entry(kFailureRecordEntry),
            "{\"failure_count\":10,\"locked_until_unix\":" + std::to_string(clock.unix_millis() / 1000 + 300) + "}");

  ASSERT_TRUE(save_failure_record(PinFailureRecord{19, std::nullopt}));
  ::testing::internal::CaptureStderr();
  // The twentieth failure is logged with a 2 hour cooldown, but the lockout check answers with a
  // block, which 30 days do not end.
  ASSERT_TRUE(record_pin_failure(clock));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[PinManager] Failure #20 — 2 hours applied [Tier 4/4 — 2 hours]\n");
  EXPECT_EQ(lockout(clock), "blocked");
  clock.advance(std::chrono::hours(24 * 30));
  EXPECT_EQ(lockout(clock), "blocked");
}

TEST_F(PinStore, TheFailureRecordReadsItsFormsAndNeverLiftsALockoutWhenDamaged) {
  // No entry at all means no failures; only an entry that cannot be read counts as damaged.
  EXPECT_EQ(load_failure_record(), (PinFailureRecord{0, std::nullopt}));
  // An object or a two-element array is accepted, unknown members are skipped, and a missing or
  // null deadline means none. A missing, repeated or negative count, a short array or trailing
  // text makes the record damaged; reading it as 0 would hand out fresh guesses.
  const std::pair<const char*, PinFailureRecord> cases[] = {
      {R"({"failure_count":3,"locked_until_unix":1796083205})", {3, 1796083205}},
      {R"({"failure_count":3})", {3, std::nullopt}},
      {R"({"locked_until_unix":null,"other":[1],"failure_count":4})", {4, std::nullopt}},
      {R"([6, 1796083205])", {6, 1796083205}},
      {" [6, null] \n", {6, std::nullopt}},
      {"not JSON", {kDamagedRecordFailures, std::nullopt}},
      {R"({"locked_until_unix":5})", {kDamagedRecordFailures, std::nullopt}},
      {R"({"failure_count":1,"failure_count":2})", {kDamagedRecordFailures, std::nullopt}},
      {R"({"failure_count":-1})", {kDamagedRecordFailures, std::nullopt}},
      {R"([6])", {kDamagedRecordFailures, std::nullopt}},
      {R"({"failure_count":1} x)", {kDamagedRecordFailures, std::nullopt}},
  };
  for (const auto& [text, expected] : cases) {
    store(kFailureRecordEntry, text);
    EXPECT_EQ(load_failure_record(), expected) << text;
  }
  // Saving writes the object form with both members, an absent deadline as null.
  ASSERT_TRUE(save_failure_record(PinFailureRecord{}));
  EXPECT_EQ(entry(kFailureRecordEntry), R"({"failure_count":0,"locked_until_unix":null})");
}

TEST(PinTiers, WaitsAsText) {
  // The unit is chosen before rounding up, so 3599 s are 60 minutes and not 1 hour. For the
  // largest value, adding 3599 before dividing would wrap around; the expected number is the
  // quotient 5124095576030431 plus one for the remainder of 15 s.
  const std::pair<std::uint64_t, const char*> durations[] = {
      {0, "0 seconds"},   {1, "1 second"},      {59, "59 seconds"},
      {60, "1 minute"},   {61, "2 minutes"},    {90, "2 minutes"},
      {300, "5 minutes"}, {3599, "60 minutes"}, {3600, "1 hour"},
      {3601, "2 hours"},  {7200, "2 hours"},    {std::numeric_limits<std::uint64_t>::max(), "5124095576030432 hours"},
  };
  for (const auto& [seconds, text] : durations) EXPECT_EQ(format_duration(seconds), text) << seconds;

  // Both edges of each tier: 1 to 4, 5 to 9, 10 to 14, 15 to 19, and 20 upwards without end.
  const std::pair<std::uint32_t, std::uint64_t> tiers[] = {{1, 5},    {4, 5},     {5, 30},    {9, 30},    {10, 300},
                                                           {14, 300}, {15, 1800}, {19, 1800}, {20, 7200}, {1000, 7200}};
  for (const auto& [count, cooldown] : tiers) EXPECT_EQ(tier_for(count).cooldown_seconds, cooldown) << count;
}

TEST_F(PinStore, ClearingRemovesBothEntriesAndNeedsNeither) {
  // The fixture has just cleared the store, so this call finds neither entry and must still do no
  // harm.
  clear_pin();
  ASSERT_TRUE(setup_pin(1, 2));
  FakeClock clock;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(record_pin_failure(clock));
  EXPECT_EQ(lockout(clock), "blocked");
  // Clearing removes the block along with the PIN, since the count lives in the removed entry.
  clear_pin();
  EXPECT_EQ(entry(kPinHashEntry), std::nullopt);
  EXPECT_EQ(entry(kFailureRecordEntry), std::nullopt);
  EXPECT_EQ(outcome(is_pin_setup()), "false");
  EXPECT_EQ(lockout(clock), "allowed");
}

}  // namespace
}  // namespace hollistern::app::pin
