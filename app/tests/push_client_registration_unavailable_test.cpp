// The device registration on a session bus without a Secret Service: registration fails with the
// key store's text and adopts nothing, the page's look-up finds nothing, and a removal that cannot be
// made is reported; the start-up task logs the failure and starts no connection.
#include <gtest/gtest.h>

#include "app_testing/session_test_support.h"
#include "hollistern/testing/captured_stderr.h"
#include "hollistern/testing/fake_clock.h"
#include "push_client/push_client.h"
#include "push_client/registration.h"

namespace hollistern::app::push_client {
namespace {

TEST(PushRegistrationWithoutKeyStore, FailsWithTheKeyStoresTextAndAdoptsNothing) {
  hollistern::testing::FakeClock clock;
  PushClient client(clock);
  auto adopted = client.register_device("Laptop");
  ASSERT_FALSE(adopted);
  EXPECT_EQ(adopted.error().message(), "Failed to create keyring entry for push config");
  EXPECT_EQ(client.get_config(), std::nullopt);

  EXPECT_FALSE(push_config_exists());
  auto load = load_push_config();
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(), "Failed to create keyring entry for push config");
  auto saved = save_push_config(PushConfig{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "Failed to save push config to keyring");
  auto removed = delete_push_config();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "Failed to delete push config from keyring");
}

TEST(PushRegistrationWithoutKeyStore, TheStartUpTaskLogsTheFailureAndStaysDisconnected) {
  hollistern::testing::FakeClock clock;
  SharedPushClient shared(clock);
  auto events = std::make_shared<testing::RecordingEvents>();
  hollistern::testing::CapturedStderr captured;
  auto_start_push_client(shared, events);
  EXPECT_NE(
      captured.text().find("[PushClient] Push registration failed: Failed to create keyring entry for push config"),
      std::string::npos)
      << captured.text();
  auto client = shared.lock();
  EXPECT_EQ(client->app_handle(), events);
  EXPECT_EQ(client->get_state(), ConnectionState::Disconnected);
  EXPECT_TRUE(client->stop()) << "no connection task was started";
}

}  // namespace
}  // namespace hollistern::app::push_client
