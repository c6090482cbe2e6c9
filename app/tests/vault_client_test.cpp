// A vault operation's answer of the daemon's locked session locks the application session and tells
// the page; every other answer passes untouched.
#include "vault/vault_client.h"

#include <gtest/gtest.h>

#include "app_testing/dispatch_test_support.h"

namespace hollistern::app::vault {
namespace {

using testing::CommandHarness;

TEST(VaultClient, TheDaemonsLockedSessionLocksTheApplicationToo) {
  CommandHarness harness;
  harness.session().unlock();
  auto other = with_vault_client(*harness.app, [](EnclaveClient&) -> Status { return fail("Failed to set note: x"); });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "Failed to set note: x");
  EXPECT_TRUE(harness.session().is_unlocked());
  EXPECT_TRUE(harness.events->events().empty());

  auto locked = with_vault_client(*harness.app, [](EnclaveClient&) -> Result<bool> {
    return fail(ErrorKind::SessionLocked, std::string(kSessionLocked));
  });
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "SESSION_LOCKED");
  EXPECT_FALSE(harness.session().is_unlocked());
  EXPECT_EQ(harness.events->events(), std::vector<std::string>{"session-locked null"});
}

}  // namespace
}  // namespace hollistern::app::vault
