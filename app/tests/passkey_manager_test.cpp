// The passkey request manager on a fake clock: ids and times of new requests, their JSON form, the expiry
// that every operation applies, approval only while pending, the sweep of finished requests, the active
// choices, and a thread that polls a request's status as the browser bridge does.
#include "passkey_manager/passkey_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "hollistern/testing/fake_clock.h"

namespace hollistern::app::passkey_manager {
namespace {

using hollistern::testing::FakeClock;

std::string json_text(const PasskeyRequest& request) { return std::string(json::to_json(request).view()); }

class PasskeyManager : public ::testing::Test {
 protected:
  std::string create() {
    auto id = manager.create_passkey_request("example.com", "example.com", "alice", "Alice A.", {1, 2}, {3, 4}, 1);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : std::string();
  }
  std::string create_sign() {
    auto id = manager.create_authentication_request("example.com", "alice", {9, 9}, {7});
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : std::string();
  }
  std::uint64_t now() const { return clock.unix_millis() / 1000; }

  FakeClock clock;
  PasskeyRequestManager manager{clock};
};

TEST_F(PasskeyManager, NewRequestsHaveRandomV4IdsAndLiveFiveMinutesFromTheWholeSecond) {
  clock.advance(std::chrono::milliseconds(700));  // a fraction of a second is dropped
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = i % 2 == 0 ? create() : create_sign();
    EXPECT_TRUE(std::regex_match(id, v4)) << id;
    ids.insert(id);
    const auto request = manager.get_request(id);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request_id, id);
    EXPECT_EQ(request->created_at, now());
    EXPECT_EQ(request->expires_at, now() + 300);
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST_F(PasskeyManager, TheJsonFormHasTwelveKeysInOrderWithAbsentOptionalsNull) {
  const std::string created = create();
  const std::string signing = create_sign();
  auto no_name = manager.create_passkey_request("s", "r", "u", std::nullopt, {}, {}, std::nullopt);
  ASSERT_TRUE(no_name);
  const std::string t = std::to_string(now()), e = std::to_string(now() + 300);
  EXPECT_EQ(
      json_text(*manager.get_request(created)),
      R"({"request_id":")" + created +
          R"(","request_type":"create","site":"example.com","rp_id":"example.com",)"
          R"("username":"alice","user_display_name":"Alice A.","user_handle":[1,2],"challenge":[3,4],"version":1,)"
          R"("credential_id":null,"created_at":)" +
          t + R"(,"expires_at":)" + e + "}");
  EXPECT_EQ(json_text(*manager.get_request(signing)),
            R"({"request_id":")" + signing +
                R"(","request_type":"sign","site":"example.com","rp_id":"example.com",)"
                R"("username":"alice","user_display_name":null,"user_handle":[],"challenge":[7],"version":null,)"
                R"("credential_id":[9,9],"created_at":)" +
                t + R"(,"expires_at":)" + e + "}");
  EXPECT_EQ(json_text(*manager.get_request(*no_name)),
            R"({"request_id":")" + *no_name +
                R"(","request_type":"create","site":"s","rp_id":"r",)"
                R"("username":"u","user_display_name":null,"user_handle":[],"challenge":[],"version":null,)"
                R"("credential_id":null,"created_at":)" +
                t + R"(,"expires_at":)" + e + "}");
}

TEST_F(PasskeyManager, ARequestIsPendingThroughItsLastSecondAndExpiredInEveryOperationAfter) {
  EXPECT_TRUE(manager.get_pending_requests().empty());
  const std::string listed = create();
  const std::string polled = create();
  const std::string approved_late = create();
  clock.advance(300s);  // now == expires_at
  EXPECT_EQ(manager.get_pending_requests().size(), 3u);
  EXPECT_EQ(manager.get_request_status(polled), PasskeyRequestStatus::Pending);

  clock.advance(1s);
  // Nobody listed: the status read sees the expiry all the same, and so does an approval.
  EXPECT_EQ(manager.get_request_status(polled), PasskeyRequestStatus::Expired);
  EXPECT_FALSE(manager.approve_request(approved_late, json::Value::object()));
  EXPECT_EQ(manager.get_request_result(approved_late), std::nullopt);
  EXPECT_TRUE(manager.get_pending_requests().empty());
  EXPECT_EQ(manager.get_request_status(listed), PasskeyRequestStatus::Expired);
  EXPECT_EQ(manager.get_request_status(approved_late), PasskeyRequestStatus::Expired);
}

TEST_F(PasskeyManager, OnlyAPendingRequestIsApprovedOrDenied) {
  const std::string approved = create();
  const std::string denied = create();
  EXPECT_TRUE(manager.approve_request(approved, json::Value::string("first")));
  EXPECT_FALSE(manager.approve_request(approved, json::Value::string("second")));
  EXPECT_EQ(manager.get_request_result(approved), json::Value::string("first"));
  EXPECT_TRUE(manager.deny_request(approved)) << "a finished request may be denied without effect";
  EXPECT_EQ(manager.get_request_status(approved), PasskeyRequestStatus::Approved);

  EXPECT_TRUE(manager.deny_request(denied));
  EXPECT_TRUE(manager.deny_request(denied));
  EXPECT_EQ(manager.get_request_status(denied), PasskeyRequestStatus::Denied);
  EXPECT_FALSE(manager.approve_request(denied, json::Value::object()));
  EXPECT_EQ(manager.get_request_status(denied), PasskeyRequestStatus::Denied);
  EXPECT_EQ(manager.get_request_result(denied), std::nullopt);

  // An expired request, and one whose waiter gave up, are denied all the same.
  const std::string expired = create();
  const std::string abandoned = create();
  manager.expire_request(abandoned);
  clock.advance(301s);
  for (const std::string& finished : {expired, abandoned}) {
    EXPECT_TRUE(manager.deny_request(finished));
    EXPECT_EQ(manager.get_request_status(finished), PasskeyRequestStatus::Denied);
  }

  EXPECT_FALSE(manager.approve_request("unknown", json::Value::object()));
  const auto unknown = manager.deny_request("unknown");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Request not found");
  EXPECT_EQ(manager.get_request_status("unknown"), std::nullopt);
  EXPECT_EQ(manager.get_request("unknown"), std::nullopt);
}

// A waiter that gives up expires its request; a decided one keeps its outcome. The expired request
// then goes the way of every finished one, 600 s later.
TEST_F(PasskeyManager, ARequestWhoseWaiterGaveUpCanNoLongerBeApproved) {
  const std::string abandoned = create();
  const std::string approved = create();
  ASSERT_TRUE(manager.approve_request(approved, json::Value::object()));
  manager.expire_request(abandoned);
  manager.expire_request(approved);
  manager.expire_request("unknown");
  EXPECT_EQ(manager.get_request_status(abandoned), PasskeyRequestStatus::Expired);
  EXPECT_EQ(manager.get_request_status(approved), PasskeyRequestStatus::Approved);
  EXPECT_FALSE(manager.approve_request(abandoned, json::Value::object()));
  EXPECT_EQ(manager.get_request_result(abandoned), std::nullopt);
  EXPECT_TRUE(manager.get_pending_requests().empty());

  clock.advance(std::chrono::seconds(kFinishedRetentionSeconds));
  EXPECT_EQ(manager.get_request_status(abandoned), std::nullopt);
  EXPECT_EQ(manager.request_count(), 0u);
}

TEST_F(PasskeyManager, FinishedRequestsAreDroppedSixHundredSecondsAfterTheyFinished) {
  const std::string approved = create();
  const std::string denied = create();
  const std::string expired = create();
  const std::string pending_long = create();
  ASSERT_TRUE(manager.approve_request(approved, json::Value::object()));
  ASSERT_TRUE(manager.deny_request(denied));
  // One second past their expires_at the other two have expired; they finished at expires_at.
  clock.advance(301s);
  EXPECT_EQ(manager.get_request_status(expired), PasskeyRequestStatus::Expired);

  // 599 s after the approval and the denial: both still readable; at 600 s they are gone.
  clock.advance(298s);
  EXPECT_EQ(manager.get_request_status(approved), PasskeyRequestStatus::Approved);
  EXPECT_EQ(manager.get_request_status(denied), PasskeyRequestStatus::Denied);
  clock.advance(1s);
  EXPECT_EQ(manager.get_request_status(approved), std::nullopt);
  EXPECT_EQ(manager.get_request_status(denied), std::nullopt);
  EXPECT_EQ(manager.request_count(), 2u);

  // The expired ones go 600 s after their expires_at; a create sweeps too, and so does the list.
  clock.advance(299s);
  (void)create();
  EXPECT_EQ(manager.request_count(), 3u);
  clock.advance(1s);
  (void)manager.get_pending_requests();
  EXPECT_EQ(manager.get_request_status(expired), std::nullopt);
  EXPECT_EQ(manager.get_request_status(pending_long), std::nullopt);
  EXPECT_EQ(manager.request_count(), 1u);
}

TEST_F(PasskeyManager, ActiveChoicesAreKeptPerExactRelyingPartyAndClearedByCredential) {
  EXPECT_EQ(manager.get_active_passkey("example.com"), std::nullopt);
  manager.set_active_passkey("example.com", {1});
  manager.set_active_passkey("example.com", {2});
  manager.set_active_passkey("Example.com", {});
  manager.set_active_passkey("other.org", {2});
  manager.set_active_passkey("third.net", {3});
  EXPECT_EQ(manager.get_active_passkey("example.com"), Bytes{2});
  EXPECT_EQ(manager.get_active_passkey("Example.com"), Bytes{});

  const Bytes removed{2};
  manager.clear_active_passkey(removed);
  EXPECT_EQ(manager.get_active_passkey("example.com"), std::nullopt);
  EXPECT_EQ(manager.get_active_passkey("other.org"), std::nullopt);
  EXPECT_EQ(manager.get_active_passkey("Example.com"), Bytes{});
  EXPECT_EQ(manager.get_active_passkey("third.net"), Bytes{3});
}

// The bridge's wait, played by a thread that reads the status every 500 ms of the fake clock while the
// page decides, the two in lockstep: the page approves after the fourth read, and the fifth read must see
// the approval.
TEST(PasskeyManagerBridge, APollingThreadSeesTheDecisionAtItsNextRead) {
  FakeClock clock;
  SharedPasskeyManager shared(clock);
  auto id = shared.lock()->create_passkey_request("example.com", "example.com", "alice", std::nullopt, {1}, {2},
                                                  std::nullopt);
  ASSERT_TRUE(id);
  const json::Value result = json::Value::object({{"credential_id", json::Value::array()}});

  std::atomic<int> reads{0}, released{0};
  std::optional<PasskeyRequestStatus> seen;
  int seen_at = 0;
  std::thread bridge([&] {
    for (int i = 1; i <= 600; ++i) {
      const auto status = shared.lock()->get_request_status(*id);
      if (status && *status != PasskeyRequestStatus::Pending) {
        seen = status;
        seen_at = i;
        break;
      }
      reads.store(i);
      while (released.load() < i) std::this_thread::yield();
      clock.advance(500ms);
    }
  });
  for (int i = 1; i <= 4; ++i) {
    while (reads.load() < i) std::this_thread::yield();
    if (i == 4) {
      EXPECT_TRUE(shared.lock()->approve_request(*id, result));
    }
    released.store(i);
  }
  bridge.join();
  EXPECT_EQ(seen, PasskeyRequestStatus::Approved);
  EXPECT_EQ(seen_at, 5);
  EXPECT_EQ(shared.lock()->get_request_result(*id), result);
}

}  // namespace
}  // namespace hollistern::app::passkey_manager
