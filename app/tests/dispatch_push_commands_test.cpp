// The page's push commands on the managed state's push client: a local request made by the page is
// listed in its JSON form and reads pending, a denial takes it out and reads denied, and a denial of an
// id that was never pending is still recorded; the device's registration in the test key store made,
// shown and forgotten, with the token never shown to the page.
#include "dispatch/push_commands.h"

#include <gtest/gtest.h>

#include "app_testing/dispatch_test_support.h"
#include "hollistern/keystore.h"
#include "push_client/registration.h"

namespace hollistern::app::dispatch {
namespace {

using testing::CommandHarness;
using testing::outcome;

std::string status_body(std::string_view id) { return R"({"requestId":")" + std::string(id) + "\"}"; }

// Follows one request through list and status. The clock stands still, so both times in the list
// are fixed: the expiry is the timestamp plus 300 seconds, 1796083200 + 300 = 1796083500.
TEST(PushCommands, APageRequestIsListedPendingUntilItIsDenied) {
  CommandHarness harness;
  EXPECT_EQ(outcome(harness.invoke("get_pending_push_requests")), "ok []");
  const std::string made = outcome(harness.invoke(
      "trigger_local_push_request", R"({"site":"shop.example.com","username":"alice","location":"Oslo"})"));
  // Has to stop the test on failure: the answer must hold at least the four characters of the
  // prefix before substr(4, 36) can cut out the 36-character id behind them.
  ASSERT_TRUE(made.starts_with("ok \"")) << made;
  const std::string id = made.substr(4, 36);

  // The fake clock's wall time: 2026-12-01 00:00:00 UTC.
  EXPECT_EQ(
      outcome(harness.invoke("get_pending_push_requests")),
      R"(ok [{"request_id":")" + id +
          R"(","site":"shop.example.com","username":"alice","ip_address":"127.0.0.1","location":"Oslo",)"
          R"("user_agent":"Hollistern Extension","challenge":"","timestamp":1796083200,"expires_at":1796083500}])");
  EXPECT_EQ(outcome(harness.invoke("get_push_approval_status", status_body(id))), R"(ok "pending")");

  // The denial empties the pending list, but its outcome is kept apart from the list, so the
  // status still answers for the id.
  EXPECT_EQ(outcome(harness.invoke("deny_push_request", status_body(id))), "ok null");
  EXPECT_EQ(outcome(harness.invoke("get_pending_push_requests")), "ok []");
  EXPECT_EQ(outcome(harness.invoke("get_push_approval_status", status_body(id))), R"(ok "denied")");

  // An unknown id reads as expired, not as an error. Denying it is accepted and recorded, after
  // which the same id reads denied.
  EXPECT_EQ(outcome(harness.invoke("get_push_approval_status", status_body("never-made"))), R"(ok "expired")");
  EXPECT_EQ(outcome(harness.invoke("deny_push_request", status_body("never-made"))), "ok null");
  EXPECT_EQ(outcome(harness.invoke("get_push_approval_status", status_body("never-made"))), R"(ok "denied")");
}

// Start and stop only send the client on its way, so the test has to wait for the end of the
// connection by watching what a further stop answers.
TEST(PushCommands, TheConnectionIsStartedStoppedAndReadAndTheFlagFollowsTheDialog) {
  CommandHarness harness;
  EXPECT_EQ(outcome(harness.invoke("get_push_connection_state")), R"(ok "disconnected")");
  EXPECT_EQ(outcome(harness.invoke("stop_push_client")), "ok null") << "nothing to stop before a start";

  EXPECT_EQ(outcome(harness.invoke("set_push_approval_active")), "ok null");
  // The flag is read from the managed state directly, since the commands that set it answer only
  // null.
  EXPECT_TRUE(harness.app->push_approval->active.load());
  EXPECT_EQ(outcome(harness.invoke("set_push_approval_inactive")), "ok null");
  EXPECT_FALSE(harness.app->push_approval->active.load());

  EXPECT_EQ(outcome(harness.invoke("start_push_client")), "ok null");
  EXPECT_TRUE(harness.app->push->lock()->get_config()) << "the start registered the device";
  EXPECT_EQ(outcome(harness.invoke("stop_push_client")), "ok null");
  // The wait runs on the real steady clock, not on the harness's fake one, which moves only when a
  // test advances it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string again;
  while (std::chrono::steady_clock::now() < deadline) {
    // While the client is still shutting down a stop is accepted; once it has ended, the command
    // can no longer be sent and the answer changes. If ten seconds pass first, the last answer is
    // still "ok null" and the check below fails.
    again = outcome(harness.invoke("stop_push_client"));
    if (again != "ok null") break;
  }
  EXPECT_EQ(again, "error: Failed to send shutdown command");
  EXPECT_EQ(outcome(harness.invoke("get_push_connection_state")), R"(ok "disconnected")");
  // The start left a registration in the test key store. This test does not use the
  // PushDeviceCommands fixture, so it has to remove the entry itself.
  ASSERT_TRUE(push_client::delete_push_config());
}

// Each step clears one obstacle to show the order of the checks: quarantine first, then the
// session lock, then the lookup of the request.
TEST(PushCommands, AnApprovalIsRefusedInQuarantineAndWhileLockedBeforeAnythingElse) {
  CommandHarness harness;
  const std::string body = status_body("no-such-request");
  EXPECT_EQ(outcome(harness.invoke("approve_push_request", body)), "error: Session is locked. Please unlock first.");
  // The session is still locked here, so getting the alert instead of the lock message shows that
  // quarantine is checked first.
  harness.app->quarantine->active.store(true);
  EXPECT_TRUE(outcome(harness.invoke("approve_push_request", body)).starts_with("error: SECURITY ALERT: "));
  harness.app->quarantine->active.store(false);
  harness.session().unlock();
  EXPECT_EQ(outcome(harness.invoke("approve_push_request", body)), "error: Request no-such-request not found");
}

// The stored record's text with its token, as the connection keeps it once the service has issued one.
constexpr std::string_view kStoredWithToken =
    R"({"device_id":"0b6f2c1e-3d4a-4f5b-9c8d-7e6f5a4b3c2d","device_name":"Home","server_url":"wss://push.example/ws",)"
    R"("registration_token":"issued-token","registered_at":10,"expires_at":20})";
// The same record as the page gets it: equal to the stored text except that the token is an empty
// string. The key stays in place, so the page sees one shape with or without a token.
constexpr std::string_view kPageForm =
    R"({"device_id":"0b6f2c1e-3d4a-4f5b-9c8d-7e6f5a4b3c2d","device_name":"Home","server_url":"wss://push.example/ws",)"
    R"("registration_token":"","registered_at":10,"expires_at":20})";

// Empty both when there is no entry and when the read fails, but a failed read also fails the
// test. The outer check must come first, since only a successful read holds the inner optional.
std::optional<std::string> stored_entry() {
  auto stored = keystore::read(push_client::kKeyStoreService, push_client::kPushConfigEntry);
  EXPECT_TRUE(stored) << stored.error().chain();
  if (!stored || !*stored) return std::nullopt;
  return std::string((*stored)->view());
}

// The key store entry outlives a harness, so it is deleted before and after each test; otherwise
// one test's registration would be found by the next. The delete must also succeed when nothing is
// stored.
class PushDeviceCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(push_client::delete_push_config()); }
  void TearDown() override { EXPECT_TRUE(push_client::delete_push_config()); }
};

TEST_F(PushDeviceCommands, ARegistrationIsMadeShownAndForgottenWithoutEverShowingTheToken) {
  CommandHarness harness;
  EXPECT_EQ(outcome(harness.invoke("get_push_device_config")), "ok null");
  // A null name asks for the default one, of which only the fixed beginning is checked. The
  // registration lasts 365 days: 1827619200 - 1796083200 = 31536000 seconds.
  const std::string made = outcome(harness.invoke("register_push_device", R"({"deviceName":null})"));
  ASSERT_TRUE(made.starts_with(R"(ok {"device_id":")")) << made;
  EXPECT_NE(made.find(R"(,"device_name":"Hollistern Desktop - )"), std::string::npos) << made;
  EXPECT_NE(
      made.find(
          R"(,"server_url":"wss://push.hollistern.com/ws","registration_token":"","registered_at":1796083200,"expires_at":1827619200})"),
      std::string::npos)
      << made;
  EXPECT_EQ(outcome(harness.invoke("get_push_device_config")), made);

  EXPECT_EQ(outcome(harness.invoke("revoke_push_device")), "ok null");
  EXPECT_EQ(outcome(harness.invoke("get_push_device_config")), "ok null");
  // Revoking again with nothing stored is no error.
  EXPECT_EQ(outcome(harness.invoke("revoke_push_device")), "ok null");
  // Revoking removes the stored entry, while the configuration held by the push client in memory
  // stays.
  EXPECT_TRUE(harness.app->push->lock()->get_config()) << "the running client forgot its registration";
}

TEST_F(PushDeviceCommands, AStoredTokenStaysInTheKeyStoreAndNeverReachesThePage) {
  // Written before the harness exists, so the commands meet a registration left by an earlier run.
  ASSERT_TRUE(keystore::write(push_client::kKeyStoreService, push_client::kPushConfigEntry, kStoredWithToken));
  CommandHarness harness;
  EXPECT_EQ(outcome(harness.invoke("get_push_device_config")), "ok " + std::string(kPageForm));
  // With a record already stored, registering answers that record and ignores the new name.
  EXPECT_EQ(outcome(harness.invoke("register_push_device", R"({"deviceName":"Other name"})")),
            "ok " + std::string(kPageForm));
  EXPECT_EQ(stored_entry(), std::string(kStoredWithToken));
  // The token is blanked only in the answer to the page; the push client keeps the issued one.
  EXPECT_EQ(harness.app->push->lock()->get_config()->registration_token, SecretString("issued-token"));
}

TEST_F(PushDeviceCommands, AStoredTextThatIsNoRecordIsReportedAndThenReplaced) {
  // Valid JSON without the record's fields: reading it is an error, not "no registration", yet
  // registering may overwrite it.
  ASSERT_TRUE(keystore::write(push_client::kKeyStoreService, push_client::kPushConfigEntry, "{}"));
  CommandHarness harness;
  EXPECT_EQ(outcome(harness.invoke("get_push_device_config")), "error: Failed to deserialize push config");
  // An empty name is kept as given; only null brings in the default.
  const std::string made = outcome(harness.invoke("register_push_device", R"({"deviceName":""})"));
  EXPECT_NE(made.find(R"("device_name":"",)"), std::string::npos) << made;
  EXPECT_EQ(outcome(harness.invoke("get_push_device_config")), made);
  EXPECT_EQ(outcome(harness.invoke("register_push_device", R"({"deviceName":5})")).substr(0, 22),
            "error: invalid args `d")
      << "a name of the wrong kind is the dispatcher's refusal";
}

}  // namespace
}  // namespace hollistern::app::dispatch
