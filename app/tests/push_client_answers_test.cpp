// The push connection's texts and the handling of the service's messages: the register text, the
// approval answer recomputed with OpenSSL, the back-off table up to a saturated counter, and each
// server message's effect on the pending list, the page, the stored registration and the token slot.
#include "push_client/answers.h"

#include <gtest/gtest.h>

#include <limits>

#include "app_testing/session_test_support.h"
#include "push_client/registration.h"

namespace hollistern::app::push_client {
namespace {

using namespace std::chrono_literals;

TEST(PushTexts, RegisterAndApprovalTextsAreFourLines) {
  // The empty token and the two zeros take no part in the register text.
  PushConfig config{"abc", "Laptop", "wss://push.example/ws", SecretString(), 0, 0};
  // Four fields joined by newlines, with none at the end. Signer and verifier must build the same
  // bytes, so neither the order nor the separators may change.
  EXPECT_EQ(register_text(config, 1000), "abc\nLaptop\n0.6.0\n1000");
  EXPECT_EQ(registration_signature("aa", "bb"), "ed25519:aa:bb");
  EXPECT_EQ(approval_text("r1", "abc", true, "ch"), "r1\nabc\ntrue\nch");
  // An empty challenge keeps the newline before it, so the text still has four fields.
  EXPECT_EQ(approval_text("r1", "abc", false, ""), "r1\nabc\nfalse\n");
}

TEST(PushTexts, TheAnswerIsTheHmacOfTheApprovalTextUnderTheToken) {
  // RFC 4231 test case 2.
  auto answer = approval_answer(SecretString("Jefe"), "what do ya want for nothing?");
  ASSERT_TRUE(answer);
  // A published vector checks both the digest and its form as lower-case hex, independently of
  // this code.
  EXPECT_EQ(*answer, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(PushBackoff, DoublesFromFourSecondsAndSaturatesAtSixty) {
  // The delay is 4 s doubled per further attempt: 4, 8, 16, 32; the fifth would be 64 and is cut
  // to 60. The counts 31, 32 and 64 stand at integer widths, where an unchecked shift would
  // overflow or be undefined.
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> cases{
      {1, 4s},
      {2, 8s},
      {3, 16s},
      {4, 32s},
      {5, 60s},
      {6, 60s},
      {31, 60s},
      {32, 60s},
      {64, 60s},
      {10'000, 60s},
      {std::numeric_limits<std::uint32_t>::max(), 60s}};
  for (const auto& [attempt, delay] : cases) EXPECT_EQ(backoff_delay(attempt), delay) << attempt;
}

// Holds the three things a message can change: the list, the page's events and the token slot.
// Each test hands messages straight to the handler, without a connection.
class ServerMessages : public ::testing::Test {
 protected:
  Status handle(std::string_view text) { return handle_server_message(text, pending_, events_, token_); }

  PendingRequests pending_;
  std::shared_ptr<testing::RecordingEvents> events_ = std::make_shared<testing::RecordingEvents>();
  RwLocked<std::optional<SecretString>> token_;
};

// expires_in is relative to the timestamp: 1000 + 120 gives the expires_at of 1120 that the list
// and the page get.
constexpr std::string_view kRequest =
    R"({"type":"push_request","request_id":"q1","site":"example.com","username":"alice","ip_address":"10.0.0.1",)"
    R"("location":null,"user_agent":"UA","challenge":"ch","timestamp":1000,"expires_in":120})";

TEST_F(ServerMessages, ARequestIsListedWithItsExpiryAndSentToThePageEachTime) {
  ASSERT_TRUE(handle(kRequest));
  // The same request_id again is not merged: it makes a second entry and a second event.
  ASSERT_TRUE(handle(kRequest));
  const auto listed = pending_.get();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].expires_at, 1120u);
  EXPECT_EQ(listed[0].challenge, "ch");
  EXPECT_EQ(listed[1].request_id, "q1");
  const auto events = events_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0],
            R"(push-request {"request_id":"q1","site":"example.com","username":"alice","ip_address":"10.0.0.1",)"
            R"("location":null,"user_agent":"UA","challenge":"ch","timestamp":1000,"expires_at":1120})");

  // A page that cannot be told changes nothing for the list.
  events_->refuse("push-request", "gone");
  ASSERT_TRUE(handle(kRequest));
  EXPECT_EQ(pending_.get().size(), 3u);
}

TEST_F(ServerMessages, JunkAndAcknowledgementsChangeNothing) {
  // The last text has a known type but lacks its fields; it must fail like unreadable text and not
  // be listed half empty.
  for (std::string_view junk : {"", "not json", "[]", R"({"type":"nope"})", R"({"type":"push_request"})"}) {
    auto handled = handle(junk);
    ASSERT_FALSE(handled) << junk;
    EXPECT_EQ(handled.error().message(), kParseFailed);
  }
  // Well-formed messages that need no action succeed, even the service's own error message.
  for (std::string_view ack :
       {R"({"type":"heartbeat_ack","server_time":5})", R"({"type":"approval_ack","request_id":"q1","status":"ok"})",
        R"({"type":"error","code":"E","message":"m","timestamp":1})"}) {
    EXPECT_TRUE(handle(ack)) << ack;
  }
  EXPECT_TRUE(pending_.get().empty());
  EXPECT_TRUE(events_->events().empty());
  EXPECT_FALSE(token_.get());
}

TEST_F(ServerMessages, RegisterSuccessStoresTheTokenThenFillsTheSlot) {
  constexpr std::string_view kSuccess =
      R"({"type":"register_success","device_id":"d","registration_token":"tok-1","server_version":"1","expires_at":77})";
  // Nothing stored: nothing to update, and the slot stays empty.
  ASSERT_TRUE(delete_push_config());
  // The token is stored before the slot is filled, so a failed update leaves the slot empty and no
  // answer is keyed with a token that was not saved.
  EXPECT_FALSE(handle(kSuccess));
  EXPECT_FALSE(token_.get());

  auto config = new_push_config("Laptop", "wss://push.example/ws", 10);
  ASSERT_TRUE(config);
  ASSERT_TRUE(save_push_config(*config));
  ASSERT_TRUE(handle(kSuccess));
  ASSERT_TRUE(token_.get());
  EXPECT_EQ(token_.get()->view(), "tok-1");
  auto stored = load_push_config();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->registration_token.view(), "tok-1");
  EXPECT_EQ(stored->expires_at, 77u);
  // The message names the device "d", but the stored registration keeps its own id; only the token
  // and its expiry are taken over.
  EXPECT_EQ(stored->device_id, config->device_id);
  // The fixture has no teardown, and a stored registration would carry over into later tests.
  ASSERT_TRUE(delete_push_config());
}

}  // namespace
}  // namespace hollistern::app::push_client
