// The push approval against the real daemon: approving a pending request returns the code oathtool
// gives for the account's secret, shows it in a transient notification that expires after 30 s, keeps
// it for the browser side and records the approval; a request for an account without a TOTP
// configuration is refused and stays pending.
#include "dispatch/push_commands.h"

#include <gtest/gtest.h>

#include "app_testing/notification_test_support.h"
#include "app_testing/vault_test_support.h"
#include "hollistern/testing/support.h"

namespace hollistern::app::dispatch {
namespace {

using testing::CommandHarness;
using testing::outcome;

constexpr char kSecret[] = "JBSWY3DPEHPK3PXP";

std::string request_body(std::string_view id) { return R"({"requestId":")" + std::string(id) + "\"}"; }

// A local request for the account; its id.
std::string local_request(CommandHarness& harness, std::string_view username) {
  const std::string made = outcome(harness.invoke(
      "trigger_local_push_request", R"({"site":"example.com","username":")" + std::string(username) + "\"}"));
  EXPECT_TRUE(made.starts_with("ok \"")) << made;
  return made.size() >= 40 ? made.substr(4, 36) : std::string();
}

TEST(PushApprovalWithTheDaemon, AnApprovalReturnsShowsAndKeepsTheDaemonsCode) {
  testing::MockNotificationServer notifications;
  CommandHarness harness(testing::started_daemon());
  testing::set_up_through_the_page(harness);
  ASSERT_EQ(outcome(harness.invoke("add_totp_config",
                                   R"({"site":"example.com","username":"alice","secret":")" + std::string(kSecret) +
                                       R"(","issuer":"Example","account":"alice","algorithm":"SHA1","digits":6,)"
                                       R"("period":30})")),
            "ok null");
  const std::string id = local_request(harness, "alice");
  notifications.clear_calls();

  // The code of this instant; a period boundary between the two readings shows as one retry.
  std::string ours;
  std::string theirs;
  for (int attempt = 0; attempt < 2 && (attempt == 0 || ours != theirs); ++attempt) {
    ours = outcome(harness.invoke("approve_push_request", request_body(id)));
    theirs = "ok \"" + testing::oathtool_code(kSecret) + "\"";
  }
  ASSERT_EQ(ours, theirs);
  const std::string code = ours.substr(4, 6);

  const auto calls = notifications.notify_calls();
  ASSERT_FALSE(calls.empty());
  const auto& shown = calls.back();
  EXPECT_EQ(shown.summary, "TOTP Code Generated");
  EXPECT_EQ(shown.body, "Your 2FA code for example.com\n\n" + code + "\n\nCode will auto-fill in browser.");
  EXPECT_TRUE(shown.transient);
  EXPECT_EQ(shown.expire_timeout, 30'000);

  auto kept = harness.app->push->lock()->get_totp_code(id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->view(), code);
  EXPECT_EQ(outcome(harness.invoke("get_push_approval_status", request_body(id))), R"(ok "approved")");
}

TEST(PushApprovalWithTheDaemon, AnAccountWithoutTotpIsRefusedAndStaysPending) {
  CommandHarness harness(testing::started_daemon());
  testing::set_up_through_the_page(harness);
  const std::string id = local_request(harness, "bob");
  EXPECT_EQ(outcome(harness.invoke("approve_push_request", request_body(id))),
            "error: No TOTP configuration found for example.com/bob");
  EXPECT_EQ(outcome(harness.invoke("get_push_approval_status", request_body(id))), R"(ok "pending")");
  EXPECT_FALSE(harness.app->push->lock()->get_totp_code(id));
}

}  // namespace
}  // namespace hollistern::app::dispatch
