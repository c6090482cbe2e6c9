// The unlock and PIN commands against the real daemon: the pepper opens both sessions and lifts a
// PIN block; the PIN opens the application and then the daemon, and a daemon step that fails leaves
// the application locked; the PIN may be replaced only while nobody could take over a set-up vault;
// a command refused by its gate never reaches the daemon, whose audit log records every connection;
// once checked, a typed PIN is nowhere left in the application's memory.
#include "dispatch/unlock_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app_testing/dispatch_daemon_support.h"
#include "app_testing/dispatch_test_support.h"
#include "app_testing/enclave_daemon_support.h"
#include "app_testing/enclave_test_support.h"
#include "enclave_client/launch.h"
#include "enclave_client/methods.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/memory_search.h"
#include "pin.h"

namespace hollistern::app::dispatch {
namespace {

using namespace std::chrono_literals;
using hollistern::testing::clear_text_of;
using hollistern::testing::found_in_memory;
using hollistern::testing::kDigits;
using hollistern::testing::kMask;
using hollistern::testing::Needle;
using hollistern::testing::SecretMaker;
using testing::CommandHarness;
using testing::HarnessOptions;
using testing::kPepper;
using testing::outcome;
using testing::set_up_daemon;

const std::string kPepperBody = std::string(R"({"pepper":")") + kPepper + "\"}";
constexpr char kRightPin[] = R"({"pin":"012345"})";  // the PIN of the set-up pages 12 and 345
constexpr char kWrongPin[] = R"({"pin":"012346"})";

// The daemon's audit log, which gains a record for every connection that completes its handshake.
std::filesystem::path audit_log() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  EXPECT_NE(config, nullptr);
  return std::filesystem::path(config != nullptr ? config : "/nonexistent") / "hollistern" / "audit.log";
}
std::size_t audit_records(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) lines += line.empty() ? 0 : 1;
  return lines;
}

// Whether the daemon's session is open: a password is derived only then.
bool daemon_unlocked(CommandHarness& harness) {
  auto client = harness.enclave().lock();
  return client && generate_password_v2(client->client(), "example.com", "alice", 1).has_value();
}

TEST(UnlockCommandsWithTheDaemon, ThePepperOpensBothSessionsAndEmptiesTheFailureRecord) {
  CommandHarness harness(set_up_daemon(/*unlocked_once=*/true), HarnessOptions::keeping_pin());
  ASSERT_TRUE(pin::save_failure_record({20, 4102444800}));  // blocked
  EXPECT_EQ(outcome(harness.invoke("validate_pin", kRightPin)),
            "error: PIN blocked after too many failed attempts. Re-enter your passphrase to reset.");

  struct Refused {
    const char* pepper;
    const char* text;
  };
  for (const auto& refused : {Refused{"too few words", "UnlockSession failed: Pepper must contain at least 6 words"},
                              Refused{"six words that are not it", "UnlockSession failed: Wrong passphrase"}}) {
    SCOPED_TRACE(refused.pepper);
    EXPECT_EQ(outcome(harness.invoke("unlock_session", std::string(R"({"pepper":")") + refused.pepper + "\"}")),
              std::string("error: ") + refused.text);
    EXPECT_FALSE(harness.session().is_unlocked());
    EXPECT_FALSE(daemon_unlocked(harness));
    EXPECT_EQ(pin::load_failure_record()->failure_count, 20u) << "a refused pepper lifted the block";
  }

  EXPECT_EQ(outcome(harness.invoke("unlock_session", kPepperBody)), R"(ok {"tier":"OS Keychain"})");
  EXPECT_TRUE(harness.session().is_unlocked());
  EXPECT_TRUE(daemon_unlocked(harness));
  const auto record = pin::load_failure_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, pin::PinFailureRecord{});
  EXPECT_EQ(outcome(harness.invoke("validate_pin", kRightPin)), "ok true") << "the block was not lifted";
}

TEST(UnlockCommandsWithTheDaemon, ThePinOpensTheApplicationThenTheDaemon) {
  CommandHarness harness(set_up_daemon(/*unlocked_once=*/true), HarnessOptions::keeping_pin());
  ASSERT_FALSE(daemon_unlocked(harness));

  EXPECT_EQ(outcome(harness.invoke("validate_pin", kWrongPin)), "ok false");
  EXPECT_EQ(outcome(harness.invoke("validate_pin", kRightPin)),
            "error: Too many failed attempts (1 total). Try again in 5 seconds. [Tier 0 — cooldown]");
  EXPECT_FALSE(harness.session().is_unlocked());
  harness.clock.advance(5s);

  EXPECT_EQ(outcome(harness.invoke("validate_pin", kRightPin)), "ok true");
  EXPECT_TRUE(harness.session().is_unlocked());
  EXPECT_TRUE(daemon_unlocked(harness));
  EXPECT_EQ(pin::load_failure_record()->failure_count, 0u);

  // With the daemon gone the right PIN still passes the check, but the application stays locked.
  harness.session().lock();
  ASSERT_TRUE(stop_enclave(harness.enclave().lock()->client()));
  const auto answer = outcome(harness.invoke("validate_pin", kRightPin));
  EXPECT_TRUE(answer.starts_with("error: Failed to connect to enclave socket")) << answer;
  EXPECT_FALSE(harness.session().is_unlocked());
}

TEST(UnlockCommandsWithTheDaemon, ThePinIsReplacedOnlyWhileNobodyCouldTakeOverTheVault) {
  CommandHarness harness(set_up_daemon(/*unlocked_once=*/true), HarnessOptions::keeping_pin());
  const auto daemons_hash = keystore::read(kKeystoreService, pin::kPinHashEntry);
  ASSERT_TRUE(daemons_hash && *daemons_hash);

  // Set up, a PIN stored, the application locked.
  EXPECT_EQ(outcome(harness.invoke("setup_pin", R"({"page1":7,"page2":215})")),
            "error: Session is locked. Please unlock first.");
  EXPECT_EQ(pin::validate_pin("012345"), true) << "the PIN was replaced";

  harness.session().unlock();
  EXPECT_EQ(outcome(harness.invoke("setup_pin", R"({"page1":1000,"page2":5})")), "error: Invalid PIN format");
  EXPECT_EQ(outcome(harness.invoke("setup_pin", R"({"page1":7,"page2":215})")), "ok null");
  EXPECT_EQ(pin::validate_pin("007215"), true);

  // A daemon that holds no set-up: the PIN may be set up anew, also while locked.
  harness.session().lock();
  {
    auto client = harness.enclave().lock();
    ASSERT_TRUE(client);
    ASSERT_TRUE(clear_passphrases(client->client()));
  }
  EXPECT_EQ(outcome(harness.invoke("setup_pin", R"({"page1":42,"page2":7})")), "ok null");
  EXPECT_EQ(pin::validate_pin("042007"), true);
}

// Six random digits that are nowhere in this process's memory yet, so that finding them later can
// only mean a copy the code under test left behind.
Needle unseen_pin(SecretMaker& make, std::string name) {
  for (;;) {
    Needle pin = make.text(name, kDigits, 6);
    if (found_in_memory({&pin}).empty()) return pin;
  }
}

// The page number that three of the PIN's digits make, read from the masked digits.
std::uint32_t page_of(const Needle& pin, std::size_t first) {
  std::uint32_t page = 0;
  for (std::size_t i = first; i < first + 3; ++i)
    page = page * 10 + static_cast<std::uint32_t>((pin.masked[i] ^ kMask) - '0');
  return page;
}

// The page's body for `pin`, made only in the type that wipes it, and in its own block from the start:
// a text that outgrows the string's inline buffer leaves what it held there behind.
SecretString pin_body(const Needle& pin) {
  SecretString body;
  body.reserve(64);
  body.append(R"({"pin":")");
  body.append(clear_text_of(pin).view());
  body.append(R"("})");
  return body;
}

TEST(UnlockCommandsWithTheDaemon, ACheckedPinIsNowhereLeftInTheApplicationsMemory) {
  SecretMaker make;
  const Needle right = unseen_pin(make, "the right PIN");
  const Needle wrong = unseen_pin(make, "a wrong PIN");
  PassphraseData answers = testing::set_up_answers();
  answers.page1 = page_of(right, 0);
  answers.page2 = page_of(right, 3);
  // On the application's own worker threads, as the application runs its commands.
  HarnessOptions options = HarnessOptions::keeping_pin();
  options.runtime = HarnessOptions::on_worker_pools().runtime;
  CommandHarness harness(set_up_daemon(/*unlocked_once=*/true, /*keep_connection=*/true, answers), options);

  // A wrong PIN, refused; the right one after the cooldown, which opens the application and the
  // daemon; then the application locks again.
  EXPECT_EQ(outcome(harness.invoke("validate_pin", pin_body(wrong).view())), "ok false");
  harness.clock.advance(5s);
  EXPECT_EQ(outcome(harness.invoke("validate_pin", pin_body(right).view())), "ok true");
  EXPECT_TRUE(daemon_unlocked(harness));
  harness.session().lock();

  EXPECT_EQ(found_in_memory({&right, &wrong}), std::vector<std::string>{});
}

TEST(UnlockCommandsWithTheDaemon, CommandsRefusedBeforeTheirBodyNeverReachTheDaemon) {
  // A connection for each command, so that each command that reaches the daemon leaves a record.
  EnclaveClient client = set_up_daemon(/*unlocked_once=*/true, /*keep_connection=*/false);
  // Where the daemon keeps it: the harness points the configuration directory elsewhere.
  const std::filesystem::path log = audit_log();
  CommandHarness harness(std::move(client), HarnessOptions::keeping_pin());
  const std::size_t before = audit_records(log);
  ASSERT_GT(before, 0u) << "no audit log at " << log;

  EXPECT_TRUE(outcome(harness.invoke("unlock_session")).starts_with("error: invalid args `pepper`"));
  harness.app->quarantine->active.store(true);
  const std::string refused = "error: " + quarantine_refusal();
  EXPECT_EQ(outcome(harness.invoke("unlock_session", kPepperBody)), refused);
  EXPECT_EQ(outcome(harness.invoke("validate_pin", kRightPin)), refused);
  EXPECT_EQ(pin::load_failure_record()->failure_count, 0u);
  EXPECT_FALSE(harness.session().is_unlocked());
  EXPECT_EQ(audit_records(log), before);

  harness.app->quarantine->active.store(false);
  EXPECT_EQ(outcome(harness.invoke("unlock_session", kPepperBody)), R"(ok {"tier":"OS Keychain"})");
  EXPECT_EQ(audit_records(log), before + 1);
}

}  // namespace
}  // namespace hollistern::app::dispatch
