// The page's push commands on the managed state's push client: a local request made by the page is
// listed in its JSON form and reads pending, a denial takes it out and reads denied, and a denial of an
// id that was never pending is still recorded.
#include "dispatch/push_commands.h"

#include <gtest/gtest.h>

#include "app_testing/dispatch_test_support.h"

namespace hollistern::app::dispatch {
namespace {

using testing::CommandHarness;
using testing::outcome;

std::string status_body(std::string_view id) { return R"({"requestId":")" + std::string(id) + "\"}"; }

TEST(PushCommands, APageRequestIsListedPendingUntilItIsDenied) {
  CommandHarness harness;
  EXPECT_EQ(outcome(harness.invoke("get_pending_push_requests")), "ok []");
  const std::string made = outcome(harness.invoke(
      "trigger_local_push_request", R"({"site":"shop.example.com","username":"alice","location":"Oslo"})"));
  ASSERT_TRUE(made.starts_with("ok \"")) << made;
  const std::string id = made.substr(4, 36);

  // The fake clock's wall time: 2026-12-01 00:00:00 UTC.
  EXPECT_EQ(outcome(harness.invoke("get_pending_push_requests")),
            R"(ok [{"request_id":")" + id +
                R"(","site":"shop.example.com","username":"alice","ip_address":"127.0.0.1","location":"Oslo",)"
                R"("user_agent":"Hollistern Extension","challenge":"","timestamp":1796083200,"expires_at":1796083500}])");
  EXPECT_EQ(outcome(harness.invoke("get_push_approval_status", status_body(id))), R"(ok "pending")");

  EXPECT_EQ(outcome(harness.invoke("deny_push_request", status_body(id))), "ok null");
  EXPECT_EQ(outcome(harness.invoke("get_pending_push_requests")), "ok []");
  EXPECT_EQ(outcome(harness.invoke("get_push_approval_status", status_body(id))), R"(ok "denied")");

  EXPECT_EQ(outcome(harness.invoke("get_push_approval_status", status_body("never-made"))), R"(ok "expired")");
  EXPECT_EQ(outcome(harness.invoke("deny_push_request", status_body("never-made"))), "ok null");
  EXPECT_EQ(outcome(harness.invoke("get_push_approval_status", status_body("never-made"))), R"(ok "denied")");
}

}  // namespace
}  // namespace hollistern::app::dispatch
