// Site passwords: the providers' domains, the encoding of a site key into a password, the
// whole derivation against an independent Python computation, the site's rules, and the session
// check of the memory tiers.
#include "storage/site_password.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "enclave_testing/sample_answers.h"
#include "hollistern/codec.h"
#include "hollistern/site_key.h"
#include "hollistern/testing/fake_clock.h"
#include "hollistern/testing/support.h"
#include "storage/tier.h"

namespace hollistern::enclave::storage {
namespace {

using namespace std::chrono_literals;
using hollistern::testing::utf8;

// Checks site passwords at two levels: policy_encode_v2 turning key bytes into characters, and
// generate_password_v2 working on an EnclaveStorage that holds set-up data, a master seed and site
// records. The Derivation fixture prepares that storage, and its password helper turns both
// outcomes into text, so passwords and errors are compared in the same way. Expected passwords
// come from a Python script or from an earlier derivation in the same test. The storage and the
// tests share a fake clock, so sessions expire without waiting. A test calls unlock or hold_seed
// before it derives, since without a held seed the answer is a locked session.
constexpr std::string_view kSeedA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kSeedB = "c0ffee00deadbeef8badf00d0123456789abcdeffedcba987654321000112233";
// 4294967295: a counter cut to fewer bits, or read as signed, would not match the oracle at this
// value.
constexpr std::uint32_t kMaxCounter = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kOracleScript = "tarnwick-enclave/tests/oracles/site_password.py";

// Copies the secret into an ordinary string so that it can be compared and printed; a failure
// becomes "ERROR " and its message, as in "ERROR SESSION_LOCKED".
std::string text_of(const Result<SecretBuffer>& password) {
  return password ? std::string(password->view()) : "ERROR " + password.error().message();
}

bool has_any(std::string_view text, std::string_view set) { return text.find_first_of(set) != std::string_view::npos; }

// ---- the derivation domain ----

TEST(DerivationDomain, ProvidersAreTheirOwnDomains) {
  for (const SignInProvider& provider : kSignInProviders) {
    // A domain that is already reduced must come back unchanged.
    EXPECT_EQ(site_key::derivation_domain(provider.domain), provider.domain);
    EXPECT_TRUE(provider.domain.ends_with(".com")) << provider.domain;
  }
}

// ---- policy_encode_v2 ----

TEST(PolicyEncode, EveryPasswordHasItsClassesAndNoLookAlikes) {
  // A fixed seed gives the same keys on each run, so a failing round can be repeated.
  std::mt19937 random(20261201);
  // Drawn as int because the standard does not allow uniform_int_distribution over a one-byte
  // type.
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 400; ++round) {
    Bytes key(32);
    for (auto& b : key) b = static_cast<std::uint8_t>(byte(random));
    const bool symbols = round % 2 == 0;
    // Lengths run from 4, the least that holds four classes, to 64 and start again at round 61. As
    // 61 is odd, a length met with symbols comes back without them: length 4 has them in round 0
    // and not in round 61.
    const std::size_t length = 4 + static_cast<std::size_t>(round % 61);
    const std::string password = text_of(policy_encode_v2(key, {length, true, true, true, symbols}));
    ASSERT_EQ(password.size(), length) << password;
    EXPECT_TRUE(has_any(password, kLowerCaseSet) && has_any(password, kUpperCaseSet) && has_any(password, kDigitSet))
        << password;
    // Compared with the flag, so a symbol must appear when asked for and must not when not.
    EXPECT_EQ(has_any(password, kSymbolSet), symbols) << password;
    EXPECT_FALSE(has_any(password, "loIO01")) << password;
    const std::string alphabet = std::string(kLowerCaseSet) + std::string(kUpperCaseSet) + std::string(kDigitSet) +
                                 std::string(symbols ? kSymbolSet : "");
    EXPECT_EQ(password.find_first_not_of(alphabet), std::string::npos) << password;
  }
}

TEST(PolicyEncode, LengthLimits) {
  const Bytes key(32, 0x5A);
  // Zero is also less than the four classes, so this message shows that the zero check comes
  // first.
  EXPECT_EQ(text_of(policy_encode_v2(key, {0, true, true, true, true})), "ERROR policy_encode_v2: length must be > 0");
  EXPECT_EQ(text_of(policy_encode_v2(key, {3, true, true, true, true})),
            "ERROR policy_encode_v2: length 3 less than mandatory class count 4");
  EXPECT_EQ(text_of(policy_encode_v2(key, {2, true, true, true, false})),
            "ERROR policy_encode_v2: length 2 less than mandatory class count 3");
  EXPECT_EQ(text_of(policy_encode_v2(key, {257, true, true, true, true})),
            "ERROR policy_encode_v2: length 257 above maximum 256");
  // The longest length accepted, next to the 257 refused above.
  EXPECT_EQ(policy_encode_v2(key, {256, true, true, true, true})->size(), 256U);
  // With no class required every character is free; with every class and four positions there are none.
  EXPECT_EQ(policy_encode_v2(key, {1, false, false, false, false})->size(), 1U);
  // Four positions for four required classes leave no free character, so each class must appear
  // exactly once.
  const std::string exact = text_of(policy_encode_v2(key, {4, true, true, true, true}));
  ASSERT_EQ(exact.size(), 4U) << exact;
  for (std::string_view set : {kLowerCaseSet, kUpperCaseSet, kDigitSet, kSymbolSet}) {
    EXPECT_EQ(std::ranges::count_if(exact, [&](char c) { return set.find(c) != std::string_view::npos; }), 1) << exact;
  }
}

// ---- the derivation ----

PassphraseData setup_answers(std::uint8_t password_length) {
  PassphraseData data = enclave::testing::sample_answers();
  data.password_length = password_length;
  return data;
}

// A storage in a memory tier with set-up data and a master seed held, as after an unlock.
class Derivation : public ::testing::Test {
 protected:
  // The fixture holds its seed in memory under the OsKeychain tier, which does not fit a machine
  // whose probe answers Tpm2. Skipping in SetUp also keeps the test body from running.
  void SetUp() override {
    if (probe_storage_tier() == StorageTier::Tpm2) GTEST_SKIP() << "this machine has a TPM";
  }

  // Opens a session with set-up data and seed together. A failed ASSERT here leaves only this
  // helper, not the test that called it. The seed text must be valid hex, as the decoded result is
  // dereferenced unchecked.
  void unlock(std::string_view seed_hex, std::uint8_t password_length = 20) {
    ASSERT_TRUE(open_session(storage, setup_answers(password_length), StorageTier::OsKeychain,
                             *codec::hex_decode_secret(seed_hex)));
  }
  // Puts a seed in place without opening a session: either to swap the seed under an open one, or
  // to have a seed with no set-up data. The activity time is set too, so the seed does not count
  // as idle.
  void hold_seed(std::string_view seed_hex) {
    storage.master_seed.lock()->master_seed_v2 = *codec::hex_decode_secret(seed_hex);
    storage.master_seed.lock()->master_seed_activity = clock.now();
  }
  // Writes the record straight into the map, replacing what was there and passing by
  // set_site_metadata. The key is used as it stands, so callers give the reduced domain, or the
  // domain with "#" and a username's id. A nullopt leaves that rule unset, while an empty symbols
  // string bars symbols.
  void set_rules(const std::string& key, std::optional<std::uint8_t> length, std::optional<std::string> symbols) {
    SiteMetadata record;
    record.length_override = length;
    record.allowed_symbols = std::move(symbols);
    (*storage.site_metadata.lock())[key] = record;
  }
  std::string password(std::string_view site, std::string_view username = "alice", std::uint32_t counter = 0) {
    return text_of(generate_password_v2(storage, site, username, counter));
  }
  bool seed_held() { return storage.master_seed.lock()->master_seed_v2.has_value(); }

  // Must stay above storage, which is built from it: members are constructed in the order they are
  // declared.
  hollistern::testing::FakeClock clock;
  EnclaveStorage storage{clock};
};

// One derivation for both sides. Site and username are kept as a caller would give them, so the
// script and the C++ code each do their own reduction and case folding.
struct OracleCase {
  std::string_view seed;
  std::string site;
  std::string username;
  std::uint32_t counter;
  std::uint8_t length;  // the set-up's length
  bool symbols;  // false: the domain's record has allowed_symbols present and empty
};

// Runs the Python oracle once over every case; one password (or "ERROR ...") per case.
std::vector<std::string> oracle_passwords(const std::vector<OracleCase>& cases) {
  std::string input;
  for (const OracleCase& c : cases) {
    // dump() without an indent writes one line and escapes line feeds inside strings, so one case
    // is one input line.
    input += nlohmann::json{{"seed", c.seed},       {"site", c.site},     {"username", c.username},
                            {"counter", c.counter}, {"length", c.length}, {"symbols", c.symbols}}
                 .dump() +
             "\n";
  }
  const auto script = hollistern::testing::source_dir() / kOracleScript;
  const auto run = hollistern::testing::run_command({"python3", script.string()}, input);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns one. The caller notices missing lines by their count.
  EXPECT_EQ(run.status, 0) << "the oracle failed";
  std::vector<std::string> lines;
  std::istringstream out(run.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  return lines;
}

TEST_F(Derivation, MatchesTheIndependentComputation) {
  // Lower-casing turns a capital sigma at the end of a word into U+03C2 instead of U+03C3. The
  // name is used twice below, so one sigma stands before a space and one at the end of the text.
  const std::string greek_name = utf8(0x039F) + utf8(0x0394) + utf8(0x039F) + utf8(0x03A3);  // ends in capital sigma
  // Full Unicode lower-casing turns U+0130 into two code points, i and U+0307, so a one-to-one
  // mapping would give a different username.
  const std::string dotted_name = utf8(0x0130) + "LKER " + utf8(0x00C4) + "LICE";
  // The lengths include the shortest that fit, 4 with symbols and 3 without, and 255, the most a
  // uint8_t holds. The two provider sites carry set-up lengths of 8 and 64, which the provider's
  // own rules override.
  const std::vector<OracleCase> cases{
      {kSeedA, "example.com", "alice", 0, 20, true},
      {kSeedA, "example.com", "alice", 1, 20, true},
      {kSeedA, "example.com", "alice", kMaxCounter, 20, true},
      {kSeedB, "https://www.Shop.Example.co.uk:8443/cart", "Bob@Example.com", 7, 16, true},
      {kSeedB, "example.org", "bob", 0, 4, true},
      {kSeedB, "example.org", "bob", 0, 3, false},
      {kSeedA, "intranet.local", "carol", 2, 8, false},
      {kSeedA, "wiki.example.net", "carol", 0, 64, true},
      {kSeedB, "wiki.example.net", "carol", 0, 128, false},
      {kSeedA, "archive.example.net", "dave", 0, 255, true},
      {kSeedA, "accounts.google.com", "alice", 0, 8, true},
      {kSeedB, "login.live.com", "alice", kMaxCounter, 64, true},
      {kSeedA, "[::1]:8080", "root", 0, 20, true},
      {kSeedA, "192.168.1.10:443", "admin", 0, 20, true},
      {kSeedA, "", "alice", 0, 20, true},
      {kSeedB, "greek.example.gr", greek_name + " " + greek_name, 0, 20, true},
      {kSeedB, "turkish.example.com.tr", dotted_name, 0, 20, true},
  };
  const std::vector<std::string> expected = oracle_passwords(cases);
  // Stops here on a short answer, as expected[i] below would otherwise read past the end.
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OracleCase& c = cases[i];
    SCOPED_TRACE("case " + std::to_string(i) + ": site [" + c.site + "] counter " + std::to_string(c.counter));
    // The cases share one storage. example.org and wiki.example.net appear both with and without
    // symbols, so a record left from an earlier case could change a later password.
    storage.site_metadata.lock()->clear();
    unlock(c.seed, c.length);
    if (!c.symbols) set_rules(site_key::derivation_domain(c.site), std::nullopt, "");
    EXPECT_EQ(password(c.site, c.username, c.counter), expected[i]);
  }
}

TEST_F(Derivation, SameSiteAndUserInAnyFormGiveTheSamePassword) {
  unlock(kSeedA);
  const std::string base = password("example.com", "alice");
  ASSERT_EQ(base.size(), 20U) << base;
  // These forms differ from the base in scheme, www prefix, port, path, letter case and outer
  // spaces; none of that may reach the derivation.
  for (std::string_view site : {"https://www.Example.com:443/login?x#y", "http://EXAMPLE.com", "  example.com  "}) {
    EXPECT_EQ(password(site, "ALICE"), base) << site;
  }
  // From here each check changes one input and keeps the rest: counter, username, site, then the
  // seed.
  EXPECT_NE(password("example.com", "alice", 1), base);
  EXPECT_NE(password("example.com", "alice2"), base);
  EXPECT_NE(password("example.org", "alice"), base);
  hold_seed(kSeedB);
  EXPECT_NE(password("example.com", "alice"), base);
}

TEST_F(Derivation, ProvidersGetTwentyCharactersOfEveryClass) {
  // A set-up length of 8 and a record length of 50 are both different from the expected 20, so
  // neither can pass for the provider's rule.
  unlock(kSeedA, 8);
  for (const SignInProvider& provider : kSignInProviders) {
    const std::string host = "accounts." + std::string(provider.domain);
    set_rules(std::string(provider.domain), 50, "");  // a provider's own rules win over any record
    const std::string p = password(host);
    EXPECT_EQ(p.size(), 20U) << provider.name << ": " << p;
    EXPECT_TRUE(has_any(p, kLowerCaseSet) && has_any(p, kUpperCaseSet) && has_any(p, kDigitSet) &&
                has_any(p, kSymbolSet))
        << provider.name << ": " << p;
  }
}

TEST_F(Derivation, SiteRules) {
  // 17 differs from the helper's default of 20, so the length seen must come from the set-up data.
  unlock(kSeedA, 17);
  EXPECT_EQ(password("plain.example").size(), 17U) << "the set-up's length without a record";

  set_rules("nosymbols.example", std::nullopt, "");
  set_rules("anysymbols.example", std::nullopt, "-_");
  set_rules("short.example", 3, std::nullopt);
  // A stored zero is an override like another: it reaches the encoder and fails there, instead of
  // falling back to the set-up's 17.
  set_rules("zero.example", 0, std::nullopt);
  // The same length as short.example, but without symbols there are three required classes, so 3
  // is just enough.
  set_rules("tight.example", 3, "");
  // Twenty counters give many passwords to look at, so a missing symbol is not just the luck of
  // one derivation.
  for (int counter = 0; counter < 20; ++counter) {
    const std::string none = password("nosymbols.example", "alice", static_cast<std::uint32_t>(counter));
    EXPECT_FALSE(has_any(none, kSymbolSet)) << none;
    EXPECT_EQ(none.size(), 17U);
    const std::string any = password("anysymbols.example", "alice", static_cast<std::uint32_t>(counter));
    EXPECT_TRUE(has_any(any, kSymbolSet)) << any;
    EXPECT_FALSE(has_any(any, "-_")) << "the record's own symbols are never used: " << any;
  }
  EXPECT_EQ(password("short.example"), "ERROR policy_encode_v2: length 3 less than mandatory class count 4");
  EXPECT_EQ(password("zero.example"), "ERROR policy_encode_v2: length must be > 0");
  EXPECT_EQ(password("tight.example").size(), 3U);
}

TEST_F(Derivation, RulesUnderTheUsernamesKeyWinOverTheBareDomain) {
  unlock(kSeedA);
  (*storage.username_registry.lock())[0] = "bob";
  (*storage.username_registry.lock())[3] = "alice";
  // alice has id 3 in the registry, so this record is hers alone; the lengths 12 and 30 tell which
  // record was used.
  set_rules("example.com#3", 12, std::nullopt);
  set_rules("example.com", 30, "");
  EXPECT_EQ(password("https://example.com/", "alice").size(), 12U);
  // bob's id is 0 and there is no example.com#0, so the look-up falls back to the bare domain.
  const std::string bob = password("example.com", "bob");  // registered, but no record of its own
  EXPECT_EQ(bob.size(), 30U);
  EXPECT_FALSE(has_any(bob, kSymbolSet));
  EXPECT_EQ(password("example.com", "Alice").size(), 30U) << "the registry is searched by exact name";
  EXPECT_EQ(password("example.com", "carol").size(), 30U) << "not in the registry";
}

TEST_F(Derivation, SetUpDataThatCannotBeReadIsAnErrorNeverDefaultRules) {
  hold_seed(kSeedA);  // a seed without set-up data
  EXPECT_EQ(password("example.com"),
            "ERROR Cannot read the set-up data for the password rules: No passphrase data configured");
  EXPECT_EQ(password("accounts.google.com").size(), 20U) << "a provider's rules need no set-up data";

  // Set-up data that lapsed with its session key while the seed is held ends the session.
  unlock(kSeedA, 16);
  // Drops the session key but leaves the seed, a state in which the set-up data can no longer be
  // read.
  storage.session.lock()->session_key.reset();
  EXPECT_EQ(password("example.com"), "ERROR SESSION_LOCKED");
  // The failed derivation itself clears the seed, so a later call cannot go on with half a
  // session.
  EXPECT_FALSE(seed_held());
}

// ---- the session of the memory tiers ----

TEST_F(Derivation, AnIdleSessionLocksAtTheTimeout) {
  unlock(kSeedA);
  // Set by hand so that its clearing can be seen below.
  storage.master_seed.lock()->tpm_session_time = clock.now();
  // Exactly the timeout: 900 seconds idle already locks, while the next test stays open at 899.
  clock.advance(900s);
  EXPECT_EQ(password("example.com"), "ERROR SESSION_LOCKED");
  EXPECT_FALSE(seed_held()) << "the held seed is cleared";
  EXPECT_FALSE(storage.master_seed.lock()->tpm_session_time.has_value());
  // A fresh activity time cannot revive the session, because the seed is gone.
  storage.master_seed.lock()->master_seed_activity = clock.now();
  EXPECT_EQ(password("example.com"), "ERROR SESSION_LOCKED") << "the session stays locked";
}

TEST_F(Derivation, EachDerivationKeepsTheSessionAliveForAnotherTimeout) {
  unlock(kSeedA);
  const std::string first = password("example.com");
  for (int round = 0; round < 3; ++round) {
    // Three steps make 2697 seconds, far past one timeout, so the session lasts only if each
    // derivation renews it.
    clock.advance(899s);
    EXPECT_EQ(password("example.com"), first) << "round " << round;
  }
  EXPECT_EQ(storage.master_seed.lock()->master_seed_activity, clock.now());
  // The session key was touched as well, so the held set-up data has not lapsed.
  EXPECT_FALSE(expire_idle_session_key(storage.session, clock));
  EXPECT_TRUE(passphrase_data(storage).has_value());
}

TEST_F(Derivation, NoSeedHeldIsALockedSession) {
  // The reverse of hold_seed: set-up data is there but no seed.
  ASSERT_TRUE(hold_passphrase_data(storage, setup_answers(20)));
  EXPECT_EQ(password("example.com"), "ERROR SESSION_LOCKED");
  const TimePoint before = storage.master_seed.lock()->master_seed_activity;
  // Moves time on so that a refreshed activity time would differ from the one noted before.
  clock.advance(1s);
  EXPECT_EQ(password("example.com"), "ERROR SESSION_LOCKED");
  EXPECT_EQ(storage.master_seed.lock()->master_seed_activity, before) << "a failed derivation refreshes nothing";
}

// One thread opens sessions and lets them lapse, others derive at the same time: each derivation
// either finds the session locked or gives the one password of the set-up's rules, never one made
// with other rules because the session changed under it.
TEST_F(Derivation, UnlocksAndExpiryUnderWayNeverChangeAPassword) {
  constexpr std::uint8_t kLength = 16;  // not the length of any fallback
  constexpr int kDerivationThreads = 3;
  constexpr int kDerivationsPerThread = 150;
  unlock(kSeedA, kLength);
  const std::string expected = password("example.com");
  ASSERT_EQ(expected.size(), kLength) << expected;

  // Counts the derivers still at work; the session thread goes on until it reaches zero.
  std::atomic<int> running{kDerivationThreads};
  std::atomic<int> rounds{0};
  std::thread sessions([&] {
    for (int round = 0; running > 0; ++round, ++rounds) {
      // After an even round the session is still open, so the next unlock replaces a live session;
      // after an odd one it replaces a lapsed one.
      unlock(kSeedA, kLength);
      if (round % 2 == 1) {
        clock.advance(kSessionTimeout);
        expire_idle_session_key(storage.session, clock);
      }
    }
  });
  // Sized before the threads start, and each thread appends only to its own inner vector, so the
  // results need no lock.
  std::vector<std::vector<std::string>> results(kDerivationThreads);
  std::vector<std::thread> derivers;
  for (int t = 0; t < kDerivationThreads; ++t) {
    // t is captured by value, since the loop changes it while the threads run.
    derivers.emplace_back([&, t] {
      for (int i = 0; i < kDerivationsPerThread; ++i) results[t].push_back(password("example.com"));
      --running;
    });
  }
  // The derivers are joined first: once they have finished, running is zero and the session thread
  // can end. The results are read after both joins.
  for (auto& thread : derivers) thread.join();
  sessions.join();

  int derived = 0;
  for (const auto& of_thread : results) {
    for (const std::string& result : of_thread) {
      if (result == "ERROR SESSION_LOCKED") continue;
      ++derived;
      ASSERT_EQ(result, expected);
    }
  }
  // Without this the test would also pass if each derivation had found the session locked.
  EXPECT_GT(derived, 0) << "some derivations found the session open";
  EXPECT_GT(rounds.load(), kDerivationThreads) << "sessions changed while derivations ran";
}

}  // namespace
}  // namespace hollistern::enclave::storage
