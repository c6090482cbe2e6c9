// The set-up, start and identity commands against the real daemon: the set-up and everything it
// leaves behind, the set-up refused while it would let anyone take over a vault, the identity check
// under the PIN lockout with the signing key derived from the daemon's copy, the flags it ends, and
// the daemon's absence as an error rather than "not configured".
#include "dispatch/setup_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app_testing/vault_test_support.h"
#include "enclave_client/methods.h"
#include "hollistern/paths.h"
#include "hollistern/testing/captured_stderr.h"
#include "pin.h"
#include "setup/markers.h"
#include "setup/signing_key.h"

namespace hollistern::app::dispatch {
namespace {

using namespace std::chrono_literals;
using testing::CommandHarness;
using testing::outcome;

// Every test that sends these first runs set_up_through_the_page, whose book and pages the right
// body has to match. The wrong one is off by one in page2 alone, 346 for 345, so refusing it shows
// that the last page number is compared too.
constexpr char kRightIdentity[] = R"({"isbn":"978-0-14-044913-6","page1":12,"page2":345})";
constexpr char kWrongIdentity[] = R"({"isbn":"978-0-14-044913-6","page1":12,"page2":346})";

std::filesystem::path vault_marker() { return *setup::hollistern_data_dir() / ".vault_configured"; }

// A failed read and a missing entry both come back as "(none)", which can never equal a key of 64
// hex digits, so a comparison with a derived key fails instead of an empty result being
// dereferenced.
std::string stored_signing_key() {
  auto stored = keystore::read(setup::kSigningKeyService, setup::kSigningKeyAccount);
  if (!stored || !*stored) return "(none)";
  return std::string((*stored)->view());
}

// The key that the answers give, without the key store.
std::string key_of(const PassphraseData& answers) {
  auto seed = setup::derive_signing_seed(answers);
  // ASSERT_TRUE needs a function that returns void. A failed derivation is therefore recorded
  // here, and the empty string returned makes the caller's equality check fail as well.
  EXPECT_TRUE(seed);
  return seed ? codec::hex_encode(seed->span()) : "";
}

TEST(SetupCommandsWithTheDaemon, TheSetUpLeavesTheDaemonsAnswersTheKeyTheMarkerAndTheLength) {
  CommandHarness harness(testing::started_daemon());
  // A marker left from earlier would satisfy the exists check further down. Removing a file that
  // is not there is no error.
  std::filesystem::remove(vault_marker());
  EXPECT_EQ(outcome(harness.invoke("is_enclave_configured")), "ok false");

  // The page's record without a length: the daemon gets 18, and so do the settings.
  hollistern::testing::CapturedStderr err;
  // The unknown member `extra` is accepted, and the session has not been unlocked: the vault reads
  // as not configured, so there is nothing yet that a new set-up could take over.
  EXPECT_EQ(outcome(harness.invoke("setup_passphrases", R"({"data":{"isbn":"9780140449136","page1":12,"page2":345,)"
                                                        R"("template1":"{username} reads {site}",)"
                                                        R"("template2":"{site} knows {username}","extra":1}})")),
            "ok null");
  // A key registration that fails does not change the command's answer, it only prints a warning,
  // so standard error is the place where that failure would show.
  EXPECT_EQ(err.text().find("Warning"), std::string::npos) << err.text();
  EXPECT_EQ(harness.session().get_settings().default_password_length, 18u);
  EXPECT_TRUE(std::filesystem::exists(vault_marker()));
  EXPECT_TRUE(harness.enclave().lock()->client().has_mlkem_session());
  const std::string stored = stored_signing_key();
  // The seed is stored as lower-case hex, two digits a byte, so 64 digits are 32 bytes.
  EXPECT_EQ(stored.size(), 64u);
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos) << stored;

  EXPECT_EQ(outcome(harness.invoke("is_enclave_configured")), "ok true");
  EXPECT_EQ(outcome(harness.invoke("get_default_username")), R"(ok "")");
  const std::string fingerprint = outcome(harness.invoke("get_verification_fingerprint"));
  EXPECT_TRUE(fingerprint.starts_with("ok \"")) << fingerprint;
  // The lock on the client is a temporary that ends with this statement. A guard kept in a
  // variable would still be held when the next command needs the client.
  auto data = get_passphrase_data(harness.enclave().lock()->client());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->password_length, 18);
  EXPECT_EQ(data->isbn, "9780140449136");
  // Deriving from the daemon's copy, not from the text sent above, shows that what the daemon
  // keeps is enough to rebuild the stored key. The identity check depends on that.
  EXPECT_EQ(stored, key_of(*data));

  // A set-up with a length of its own; a length beyond eight bits never reaches the daemon.
  harness.session().unlock();
  // The unlock above is needed because a vault now exists, and a locked session may not replace
  // it.
  PassphraseData answers = testing::set_up_answers();
  answers.password_length = 24;
  EXPECT_EQ(outcome(harness.invoke("setup_passphrases", testing::set_up_body(answers))), "ok null");
  EXPECT_EQ(harness.session().get_settings().default_password_length, 24u);
  EXPECT_EQ(outcome(harness.invoke("get_default_username")), R"(ok "alice")");
  // 256 is the first value that eight bits cannot hold. The error names the argument `data`, so
  // the refusal comes while the arguments are read, and the length set before, 24, stays.
  EXPECT_TRUE(outcome(harness.invoke("setup_passphrases", R"({"data":{"template1":"a","template2":"b",)"
                                                          R"("password_length":256}})"))
                  .starts_with("error: invalid args `data`"));
  EXPECT_EQ(harness.session().get_settings().default_password_length, 24u);
}

TEST(SetupCommandsWithTheDaemon, ASetUpVaultIsNotReplacedWhileTheApplicationIsLocked) {
  CommandHarness harness(testing::started_daemon());
  testing::set_up_through_the_page(harness);
  // Pages 12 and 345 make the PIN 012345, each padded to three digits. With the vault set up and a
  // PIN stored, the lock that follows gives the state in which a replacement must be refused.
  ASSERT_EQ(outcome(harness.invoke("setup_pin", R"({"page1":12,"page2":345})")), "ok null");
  harness.session().lock();

  PassphraseData other = testing::set_up_answers();
  other.isbn = "0-306-40615-2";
  other.page1 = 7;
  EXPECT_EQ(outcome(harness.invoke("setup_passphrases", testing::set_up_body(other))),
            "error: Session is locked. Please unlock first.");
  // The right identity has to be asked first: a wrong answer starts the cooldown, after which even
  // the right one gets the lockout error.
  EXPECT_EQ(outcome(harness.invoke("check_passphrase_identity", kRightIdentity)), "ok true");
  // This is the identity of the refused answers, with page2 unchanged at 345. It would pass if the
  // set-up had gone through in spite of its error.
  EXPECT_EQ(outcome(harness.invoke("check_passphrase_identity", R"({"isbn":"0-306-40615-2","page1":7,"page2":345})")),
            "ok false");
}

TEST(SetupCommandsWithTheDaemon, TheIdentityCheckCountsAsAPinTestAndRederivesTheKeyFromTheDaemonsCopy) {
  CommandHarness harness(testing::started_daemon());
  testing::set_up_through_the_page(harness);
  harness.session().lock();

  // A wrong answer is one PIN failure; a second try within the cooldown gets the lockout text.
  EXPECT_EQ(outcome(harness.invoke("check_passphrase_identity", kWrongIdentity)), "ok false");
  // The failure record is the one that the PIN check uses, so wrong identities and wrong PINs add
  // to a single count.
  EXPECT_EQ(pin::load_failure_record()->failure_count, 1u);
  EXPECT_EQ(outcome(harness.invoke("check_passphrase_identity", kRightIdentity)),
            "error: Too many failed attempts (1 total). Try again in 5 seconds. [Tier 0 — cooldown]");
  // Only the harness's clock moves, by exactly the five seconds named in the lockout text, so the
  // next check comes at the very end of the cooldown.
  harness.clock.advance(5s);

  // A launch flag asked for the check; a random key stands in for the derived one.
  std::ofstream(*setup::hollistern_data_dir() / "verify_on_launch") << "";
  EXPECT_EQ(outcome(harness.invoke("consume_reset_flag")), R"(ok "verify")");
  // The second reading shows that reading does not use the flag up. It lasts until the right
  // identity is given below, after which the answer is "none".
  EXPECT_EQ(outcome(harness.invoke("consume_reset_flag")), R"(ok "verify")");
  ASSERT_TRUE(setup::generate_signing_keypair());
  // Without this difference the equality after the check would prove nothing, since the key from
  // the set-up would still be in the store.
  EXPECT_NE(stored_signing_key(), key_of(testing::set_up_answers()));

  EXPECT_EQ(outcome(harness.invoke("check_passphrase_identity", kRightIdentity)), "ok true");
  EXPECT_EQ(pin::load_failure_record()->failure_count, 0u);
  EXPECT_EQ(stored_signing_key(), key_of(testing::set_up_answers()));
  EXPECT_EQ(outcome(harness.invoke("consume_reset_flag")), R"(ok "none")");
  EXPECT_FALSE(harness.session().is_unlocked()) << "the identity check unlocks nothing";
}

TEST(SetupCommandsWithTheDaemon, ADaemonThatCannotBeReachedIsAnErrorNotAnAnswer) {
  CommandHarness harness(testing::started_daemon());
  testing::set_up_through_the_page(harness);
  ASSERT_TRUE(stop_enclave(harness.enclave().lock()->client()));
  // A swallowed connection error could pass for a real answer here: "ok false" from
  // is_enclave_configured is also what a vault that was never set up gives.
  for (const char* command : {"is_enclave_configured", "get_default_username", "get_verification_fingerprint"}) {
    SCOPED_TRACE(command);
    const std::string answer = outcome(harness.invoke(command));
    EXPECT_TRUE(answer.starts_with("error: Failed to connect to enclave socket")) << answer;
  }
  const std::string identity = outcome(harness.invoke("check_passphrase_identity", kRightIdentity));
  EXPECT_TRUE(identity.starts_with("error: Failed to connect to enclave socket")) << identity;
  EXPECT_EQ(pin::load_failure_record()->failure_count, 0u) << "an unanswered check counted as a wrong PIN";

  // A daemon that refuses the set-up: nothing after it runs.
  EXPECT_EQ(outcome(harness.invoke("start_enclave")), "ok null");
  // The first set-up left a marker, which must go before its absence can show that the refused
  // set-up wrote none.
  std::filesystem::remove(vault_marker());
  // Read before the attempt and compared after it, so a command that saved the new length ahead of
  // the daemon's reply would be noticed.
  const auto length = harness.session().get_settings().default_password_length;
  PassphraseData refused = testing::set_up_answers();
  refused.password_length = 40;
  refused.template1 = "";
  const std::string answer = outcome(harness.invoke("setup_passphrases", testing::set_up_body(refused)));
  EXPECT_TRUE(answer.starts_with("error: Setup failed: ")) << answer;
  EXPECT_FALSE(std::filesystem::exists(vault_marker()));
  EXPECT_EQ(harness.session().get_settings().default_password_length, length);
}

TEST(SetupCommandsWithTheDaemon, ClearingNeedsTheUnlockedSessionAndForgetsTheAnswers) {
  CommandHarness harness(testing::started_daemon());
  testing::set_up_through_the_page(harness);
  harness.session().lock();
  EXPECT_EQ(outcome(harness.invoke("clear_enclave_passphrases")), "error: Session is locked. Please unlock first.");
  // The refused clearing must leave the answers in the daemon, so the vault still counts as
  // configured.
  EXPECT_EQ(outcome(harness.invoke("is_enclave_configured")), "ok true");
  harness.session().unlock();
  EXPECT_EQ(outcome(harness.invoke("clear_enclave_passphrases")), "ok null");
  EXPECT_EQ(outcome(harness.invoke("is_enclave_configured")), "ok false");
  EXPECT_TRUE(std::filesystem::exists(vault_marker())) << "clearing leaves the marker";
  EXPECT_EQ(outcome(harness.invoke("get_quarantine_status")), "ok false");
}

TEST(SetupCommandsWithTheDaemon, TheSigningKeyRotatesOnlyWhileUnlocked) {
  CommandHarness harness(testing::started_daemon());
  testing::set_up_through_the_page(harness);
  const std::string derived = stored_signing_key();
  harness.session().lock();
  EXPECT_EQ(outcome(harness.invoke("rotate_signing_key")), "error: Session is locked. Please unlock first.");
  EXPECT_EQ(stored_signing_key(), derived);

  harness.session().unlock();
  const std::string first = outcome(harness.invoke("rotate_signing_key"));
  const std::string second = outcome(harness.invoke("rotate_signing_key"));
  // Two rotations in a row give different results, so the new key is not derived from the answers,
  // which have not changed in between.
  EXPECT_NE(first, second);
  // ensure_signing_keypair answers for the pair already in the store, so the text returned by the
  // latest rotation belongs to the key that was kept.
  EXPECT_EQ(second, "ok \"" + *setup::ensure_signing_keypair() + "\"");
  EXPECT_NE(stored_signing_key(), derived);
}

}  // namespace
}  // namespace hollistern::app::dispatch
