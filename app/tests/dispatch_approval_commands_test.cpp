// The approval commands up to the daemon: the PIN gate with the shared lockout, the request's
// existence, kind and state, and the queue commands, all with no daemon running (a body that gets
// past its checks answers the failed connection).
#include <gtest/gtest.h>

#include "app_testing/dispatch_test_support.h"
#include "dispatch/approval_commands.h"
#include "pin.h"

namespace hollistern::app::dispatch {
namespace {

using namespace std::chrono_literals;
using testing::CommandHarness;
using testing::outcome;

// Checks the order in which the approval commands refuse: first the PIN and its lockout, then
// whether the request exists, is of the command's kind and is still pending. The fixture sets a
// PIN and leaves the session locked, and its helpers queue requests and build bodies with or
// without a PIN. Each test reads the refusal text to see how far a command got; this text,
// compared as a prefix, means that it passed all those checks and tried to reach the daemon.
// Cooldown and expiry depend on the harness's fake clock.
const std::string kNoDaemon = "error: Failed to connect to enclave socket";

class ApprovalCommands : public ::testing::Test {
 protected:
  // Each page number fills three digits, so 12 becomes 012 and 345 stays as it is.
  void SetUp() override { ASSERT_TRUE(pin::setup_pin(12, 345)); }  // the PIN 012345

  std::string create_request() {
    auto id = harness.app->passkeys->lock()->create_passkey_request("example.com", "example.com", "alice", std::nullopt,
                                                                    {1}, {2}, std::nullopt);
    EXPECT_TRUE(id);
    return id ? *id : std::string();
  }
  // The credential 5 and the challenge 6 differ so that the pending list shows which value landed
  // in which member.
  std::string sign_request() {
    auto id = harness.app->passkeys->lock()->create_authentication_request("example.com", "alice", {5}, {6});
    EXPECT_TRUE(id);
    return id ? *id : std::string();
  }
  // A null pin leaves the member out, while an empty string sends an empty PIN. The two are
  // answered differently: the first asks for a PIN, the second has an invalid format.
  static std::string body(const std::string& id, const char* pin = nullptr) {
    std::string b = R"({"requestId":")" + id + "\"";
    if (pin != nullptr) b += std::string(R"(,"pin":")") + pin + "\"";
    return b + "}";
  }
  std::uint32_t failures() { return pin::load_failure_record()->failure_count; }

  CommandHarness harness;
};

TEST_F(ApprovalCommands, ThePinGateUsesTheSharedLockoutAndARightPinUnlocks) {
  const std::string id = create_request();
  for (const char* command : {"approve_passkey_creation", "approve_passkey_authentication"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(outcome(harness.invoke(command, body(id))), "error: Session is locked. Please provide PIN to unlock.");
    // An explicit null counts as no PIN. The id r is not in the queue, yet the answer is about the
    // lock, so the gate comes before the lookup.
    EXPECT_EQ(outcome(harness.invoke(command, R"({"requestId":"r","pin":null})")),
              "error: Session is locked. Please provide PIN to unlock.");
  }
  // One digit short, one too many, a letter and nothing at all: none is tried as a PIN, so the
  // failure count stays at 0 and no cooldown starts.
  for (const char* malformed : {"01234", "0123456", "01234a", ""}) {
    SCOPED_TRACE(malformed);
    EXPECT_EQ(outcome(harness.invoke("approve_passkey_creation", body(id, malformed))), "error: Invalid PIN format");
  }
  EXPECT_EQ(failures(), 0u);

  EXPECT_EQ(outcome(harness.invoke("approve_passkey_creation", body(id, "012346"))), "error: Invalid PIN");
  EXPECT_EQ(failures(), 1u);
  // The wrong PIN went to the other command, so this refusal shows one lockout for both. An
  // attempt during the cooldown is not counted either, even with the right PIN: the count stays at
  // 1.
  EXPECT_EQ(outcome(harness.invoke("approve_passkey_authentication", body(id, "012345"))),
            "error: Too many failed attempts (1 total). Try again in 5 seconds. [Tier 0 — cooldown]");
  EXPECT_FALSE(harness.session().is_unlocked());
  EXPECT_EQ(failures(), 1u);

  // After the cooldown the right PIN unlocks before the request is even looked up.
  harness.clock.advance(5s);
  // The unknown id makes the command fail after the gate, which shows that the unlock and the
  // reset of the count do not depend on a successful approval.
  EXPECT_EQ(outcome(harness.invoke("approve_passkey_creation", body("unknown", "012345"))), "error: Request not found");
  EXPECT_TRUE(harness.session().is_unlocked());
  EXPECT_EQ(failures(), 0u);

  // An unlocked session does not skip a PIN that is given.
  EXPECT_EQ(outcome(harness.invoke("approve_passkey_creation", body(id, "999999"))), "error: Invalid PIN");
  EXPECT_EQ(failures(), 1u);
}

TEST_F(ApprovalCommands, ThePinBlockRefusesEvenTheRightPin) {
  // Writing the count directly reaches the block without 20 wrong PINs and the cooldowns between
  // them.
  ASSERT_TRUE(pin::save_failure_record({20, 0}));
  EXPECT_EQ(outcome(harness.invoke("approve_passkey_creation", body(create_request(), "012345"))),
            "error: PIN blocked after too many failed attempts. Re-enter your passphrase to reset.");
  EXPECT_FALSE(harness.session().is_unlocked());
}

TEST_F(ApprovalCommands, OnlyAPendingRequestOfTheCommandsKindIsApproved) {
  // With the session unlocked the bodies need no PIN, so the answers below come from the checks on
  // the request.
  harness.session().unlock();
  const std::string create = create_request();
  const std::string sign = sign_request();
  EXPECT_EQ(outcome(harness.invoke("approve_passkey_creation", body(sign))),
            "error: Wrong approval command for this request");
  EXPECT_EQ(outcome(harness.invoke("approve_passkey_authentication", body(create))),
            "error: Wrong approval command for this request");
  // Pending and of the right kind: on to the daemon.
  EXPECT_TRUE(outcome(harness.invoke("approve_passkey_creation", body(create))).starts_with(kNoDaemon));
  EXPECT_TRUE(outcome(harness.invoke("approve_passkey_authentication", body(sign))).starts_with(kNoDaemon));

  EXPECT_EQ(outcome(harness.invoke("deny_passkey_request", body(create))), "ok null");
  // Denying a denied request succeeds again and changes nothing, whereas an unknown id is an
  // error, as the last check shows.
  EXPECT_EQ(outcome(harness.invoke("deny_passkey_request", body(create))), "ok null");
  EXPECT_EQ(outcome(harness.invoke("approve_passkey_creation", body(create))), "error: Request is no longer pending");
  // One second past its expires_at, unlisted: no longer pending either.
  harness.clock.advance(301s);
  EXPECT_EQ(outcome(harness.invoke("approve_passkey_authentication", body(sign))),
            "error: Request is no longer pending");
  EXPECT_EQ(outcome(harness.invoke("deny_passkey_request", body("unknown"))), "error: Request not found");
}

TEST_F(ApprovalCommands, ThePendingListServesTheManagersFormWhileLocked) {
  EXPECT_EQ(outcome(harness.invoke("get_pending_passkey_requests")), "ok []");
  const std::string id = sign_request();
  // Both times are taken before the clock moves. They are whole seconds, the milliseconds divided
  // by 1000 and rounded down, with the expiry 300 s after creation.
  const std::string t = std::to_string(harness.clock.unix_millis() / 1000);
  const std::string e = std::to_string(harness.clock.unix_millis() / 1000 + 300);
  // The whole text is compared, so a renamed, reordered or dropped member fails here. Bytes appear
  // as arrays of numbers, and a sign request shows an empty user_handle and null for the values it
  // was not given.
  EXPECT_EQ(outcome(harness.invoke("get_pending_passkey_requests")),
            R"(ok [{"request_id":")" + id +
                R"(","request_type":"sign","site":"example.com","rp_id":"example.com",)"
                R"("username":"alice","user_display_name":null,"user_handle":[],"challenge":[6],"version":null,)"
                R"("credential_id":[5],"created_at":)" +
                t + R"(,"expires_at":)" + e + "}]");
  // The expiry second itself still counts as pending: the request is listed at 300 s after its
  // creation and gone at 301 s.
  harness.clock.advance(300s);
  EXPECT_NE(outcome(harness.invoke("get_pending_passkey_requests")), "ok []");
  harness.clock.advance(1s);
  EXPECT_EQ(outcome(harness.invoke("get_pending_passkey_requests")), "ok []");
}

}  // namespace
}  // namespace hollistern::app::dispatch
