// The set-up command against a scripted daemon that accepts the answers but refuses the key
// registration, which the real daemon cannot be made to do: the set-up still succeeds, with the
// warning on standard error, the signing key, the marker and the default length in place.
#include "dispatch/setup_commands.h"

#include <gtest/gtest.h>

#include "app_testing/dispatch_test_support.h"
#include "app_testing/enclave_test_support.h"
#include "hollistern/testing/captured_stderr.h"
#include "setup/markers.h"
#include "setup/signing_key.h"

namespace hollistern::app::dispatch {
namespace {

using testing::CommandHarness;
using testing::outcome;

void accept_set_up_refuse_key(testing::FakeConnection& c, int) {
  if (!c.handshake()) return;
  const auto type = c.read_request_type();
  if (type == "Setup") {
    c.send("{\"type\":\"SetupSuccess\"}\n");
  } else {
    c.send("{\"type\":\"Error\",\"message\":\"no room for another key\"}\n");
  }
  c.wait_for_close();
}

TEST(SetupCommands, AFailedKeyRegistrationIsOnlyAWarning) {
  testing::PrivateFakeDaemon daemon(accept_set_up_refuse_key);
  CommandHarness harness(daemon.take_client());
  harness.session().unlock();
  setup::delete_vault_marker();
  setup::delete_signing_key();

  hollistern::testing::CapturedStderr err;
  EXPECT_EQ(
      outcome(harness.invoke("setup_passphrases", R"({"data":{"template1":"{username} at {site}",)"
                                                  R"("template2":"{site} for {username}","password_length":30}})")),
      "ok null");
  EXPECT_NE(err.text().find("[Hollistern] Warning: P6 Kyber key registration failed: P6 Kyber key registration "
                            "failed: no room for another key\n"),
            std::string::npos)
      << err.text();
  EXPECT_EQ(daemon.connections(), 2);
  EXPECT_TRUE(setup::ensure_signing_keypair());
  EXPECT_TRUE(setup::vault_marker_exists());
  EXPECT_EQ(harness.session().get_settings().default_password_length, 30u);
}

}  // namespace
}  // namespace hollistern::app::dispatch
