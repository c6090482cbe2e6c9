// The bridge's PIN unlock against the real daemon through the independent Python client: the right
// PIN opens the application and the daemon and the next ping says so; the right PIN again while
// unlocked answers the same and forgets the failures counted before.
#include <gtest/gtest.h>

#include "app_testing/bridge_test_support.h"
#include "app_testing/dispatch_daemon_support.h"
#include "pin.h"

namespace hollistern::app::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kPing[] = R"({"type":"ping"})";
constexpr char kUnlockedPong[] = R"({"type":"pong","session_locked":false,"time_until_lock":300})";

constexpr double kReplyWait = 60;

class BridgePinUnlockWithTheDaemon : public BridgeFixture {
 protected:
  void SetUp() override {
    app_->enclave = std::make_shared<SharedEnclaveClient>(set_up_daemon(/*unlocked_once=*/true));
    start_server();
  }

  // Whether the daemon's session is open: a password is derived only then.
  bool daemon_unlocked() {
    auto client = app_->enclave->lock();
    return client && generate_password_v2(client->client(), "example.com", "alice", 1).has_value();
  }
};

TEST_F(BridgePinUnlockWithTheDaemon, TheRightPinOpensTheApplicationAndTheDaemon) {
  ASSERT_FALSE(daemon_unlocked());
  const auto events = run_bridge_client(
      authenticated({sealed(unlock_request("012345", "tab-42")), recv(kReplyWait), sealed(kPing), recv(kReplyWait)}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["opened"], R"({"type":"session_unlocked","session_id":"tab-42"})");
  EXPECT_EQ(events[1]["opened"], kUnlockedPong);
  EXPECT_TRUE(session_->is_unlocked());
  EXPECT_TRUE(daemon_unlocked());
}

TEST_F(BridgePinUnlockWithTheDaemon, TheRightPinWhileUnlockedAnswersAgainAndForgetsEarlierFailures) {
  session_->unlock();
  const auto wrong = run_bridge_client(authenticated({sealed(unlock_request("012346", "s")), recv(kReplyWait)}));
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0]["opened"], R"({"type":"error","message":"Invalid PIN"})");
  EXPECT_EQ(session_->failed_attempts(), 1u);
  EXPECT_TRUE(session_->is_unlocked()) << "a wrong PIN locked an open session";

  clock_.advance(5s);  // past the first failure's cooldown
  const auto right = run_bridge_client(authenticated({sealed(unlock_request("012345", "s")), recv(kReplyWait)}));
  ASSERT_EQ(right.size(), 1u);
  EXPECT_EQ(right[0]["opened"], R"({"type":"session_unlocked","session_id":"s"})");
  EXPECT_EQ(session_->failed_attempts(), 0u);
  EXPECT_EQ(pin::load_failure_record()->failure_count, 0u);
  EXPECT_EQ(session_->get_time_until_lock(), 300u) << "the activity times were not restarted";
}

}  // namespace
}  // namespace hollistern::app::testing
