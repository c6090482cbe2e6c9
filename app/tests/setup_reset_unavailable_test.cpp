// The reset on a session bus without a Secret Service: the key store is asked before the daemon, so
// the command answers the key store's error and never reaches the daemon (here none listens, whose
// failure would be another text), and the markers stay.
#include "setup/reset.h"

#include <gtest/gtest.h>

#include "app_testing/dispatch_test_support.h"
#include "app_testing/install_test_support.h"
#include "hollistern/keystore.h"
#include "setup/markers.h"

namespace hollistern::app::setup {
namespace {

using hollistern::testing::TempHome;
using testing::CommandHarness;
using testing::outcome;

TEST(ResetWithoutAKeyStore, AnswersTheKeyStoresErrorAndChangesNothing) {
  TempHome home;
  CommandHarness harness;
  harness.session().unlock();
  ASSERT_TRUE(write_vault_marker());
  TempHome::put(home.setup_dir() / ".setup_complete", "0.6.0");
  const std::string answer = outcome(harness.invoke("reset_to_initialization"));
  EXPECT_TRUE(answer.starts_with(std::string("error: ") + std::string(keystore::kUnavailable))) << answer;
  EXPECT_TRUE(vault_marker_exists());
  EXPECT_EQ(TempHome::read(home.setup_dir() / ".setup_complete"), "0.6.0");
}

}  // namespace
}  // namespace hollistern::app::setup
