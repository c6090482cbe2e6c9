// The portal's requests against the local portal over real TLS: what each request sends (path,
// sorted body, bearer only where it belongs, the server name, no extra headers), every row's failure
// texts for a status, an unreadable reply and a transport failure, the time-outs and the size limit.
#include "sync_client/portal.h"

#include <gtest/gtest.h>

#include "app_testing/portal_test_support.h"
#include "sync_client/wire.h"

namespace hollistern::app::sync_client {
namespace {

using namespace std::chrono_literals;
using testing::PortalOverride;
using testing::PortalUnderTest;

std::string text_of(const Error& error) { return error.message(); }
// Gives the outermost message only; the lower layer of a failure is read with cause_of. The value
// of a success is dropped, so tests that need it keep the result itself.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}
// Goes one level down and gives an empty string when there is no cause, so a comparison fails with
// a readable text instead of following a null pointer.
std::string cause_of(const Error& error) { return error.cause() != nullptr ? error.cause()->message() : ""; }

class PortalRequests : public ::testing::Test {
 protected:
  PortalUnderTest portal_;
  SecretString token_{"token-1"};
};

TEST_F(PortalRequests, RequestsCarryTheirSortedBodiesAndTheBearerOnlyOnTheSyncPaths) {
  // The spaces and capitals must arrive unchanged: the address is neither trimmed nor put into
  // lower case.
  EXPECT_EQ(outcome(portal_otp_request(portal_.portal(), " Mixed@Case ")), "ok");
  const SyncDocument document{"doc", {1}, 9, "node", 1, true};
  // A push needs no reply body: 204 with nothing in it is a success. The override has no count and
  // answers both pushes below.
  portal_->set_override("/sync/push", PortalOverride::reply(204, ""));
  EXPECT_EQ(outcome(push_documents(portal_.portal(), token_, std::span(&document, 1))), "ok");
  // An empty list is still sent at this level. Leaving out an empty push is decided by the sync
  // cycle, not by this function.
  EXPECT_EQ(outcome(push_documents(portal_.portal(), token_, {})), "ok");
  portal_->set_override("/sync/pull", PortalOverride::reply(200, R"({"data":{"documents":[]}})"));
  auto pulled = pull_documents(portal_.portal(), token_, 0);
  ASSERT_TRUE(pulled) << pulled.error().chain();
  EXPECT_TRUE(pulled->empty());
  // Mixed-case hex is accepted: "0A1b" decodes to the bytes 0x0a and 0x1b.
  portal_->set_override("/auth/passkey-challenge",
                        PortalOverride::reply(200, R"({"data":{"challengeId":"c","challenge":"0A1b"}})"));
  auto challenge = portal_passkey_challenge(portal_.portal(), "abcd");
  ASSERT_TRUE(challenge) << challenge.error().chain();
  EXPECT_EQ(challenge->challenge, (std::vector<std::uint8_t>{0x0a, 0x1b}));

  const auto requests = portal_->requests();
  // One code request, two pushes, one pull and one challenge, in the order of the calls; the
  // indexes below rely on it.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].target, "/api/v1/auth/otp-request");
  EXPECT_EQ(requests[0].body, R"({"email":" Mixed@Case "})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The Host header carries the port, while the server name of the TLS handshake is the bare host.
  EXPECT_EQ(requests[0].header("Host"), std::string(testing::kPortalHost) + ":" + std::to_string(portal_->port()));
  EXPECT_EQ(requests[0].server_name, testing::kPortalHost);
  // The single byte 1 becomes "AQ==", and the keys are in alphabetical order, which differs from
  // the order of the struct's fields.
  EXPECT_EQ(requests[1].body, R"({"documents":[{"deleted":true,"docUuid":"doc","encryptedData":"AQ==",)"
                              R"("hlcTimestamp":9,"nodeId":"node","version":1}]})");
  EXPECT_EQ(requests[2].body, R"({"documents":[]})");
  EXPECT_EQ(requests[3].method, "GET");
  EXPECT_EQ(requests[3].target, "/api/v1/sync/pull?since=0&limit=1000");
  for (const auto& request : requests) {
    const bool sync = request.path().starts_with("/sync/");
    EXPECT_EQ(request.header("Authorization"), sync ? std::optional<std::string>("Bearer token-1") : std::nullopt)
        << request.target;
    EXPECT_EQ(request.header("User-Agent"), std::nullopt);
  }
}

TEST_F(PortalRequests, AFailureStatusGivesTheRowsTextWithTheStatusAndTheBody) {
  struct Row {
    std::string path;
    std::function<std::string()> call;
    std::string text;
  };
  // The calls in the rows hold this object by reference, so it has to be declared before them and
  // outlive the loop.
  const Portal portal = portal_.portal();
  const std::vector<Row> rows{
      {"/auth/otp-request", [&] { return outcome(portal_otp_request(portal, "a@b.c")); }, "OTP request failed"},
      {"/auth/otp-verify", [&] { return outcome(portal_otp_verify(portal, "a@b.c", "1")); }, "OTP verify failed"},
      {"/auth/passkey-register", [&] { return outcome(portal_passkey_register(portal, "c", "i", "k", "a", "s")); },
       "Passkey register failed"},
      {"/auth/passkey-challenge", [&] { return outcome(portal_passkey_challenge(portal, "i")); },
       "Passkey challenge failed"},
      {"/auth/passkey-login", [&] { return outcome(portal_passkey_login(portal, "c", "i", "a", "s")); },
       "Passkey login failed"},
      {"/sync/pull", [&] { return outcome(pull_documents(portal, token_, 3)); }, "Sync pull failed"},
      {"/sync/push", [&] { return outcome(push_documents(portal, token_, {})); }, "Sync push failed"},
  };
  for (const Row& row : rows) {
    // The braces check that the body is passed on as plain text: if it were used as a format
    // string, "{thing}" would fail or be replaced.
    portal_->set_override(row.path, PortalOverride::reply(400, "bad {thing}"));
    EXPECT_EQ(row.call(), row.text + " (400 Bad Request): bad {thing}");
    // Replaces the override just set for this path. With an empty body the text still ends in the
    // colon and a space.
    portal_->set_override(row.path, PortalOverride::reply(500, ""));
    EXPECT_EQ(row.call(), row.text + " (500 Internal Server Error): ");
  }
}

TEST_F(PortalRequests, UnreadableRepliesFailWithTheRowsReplyText) {
  const Portal portal = portal_.portal();
  const std::string document =
      R"({"docUuid":"d","encryptedData":"AQI=","hlcTimestamp":1,"nodeId":"n","version":1,"deleted":false})";
  // Covers a missing "data", a missing "documents", extra text after a complete value, and a good
  // document followed by an incomplete one. The last fails the whole pull, so no partial list is
  // returned.
  for (const std::string& body : {std::string(R"({"documents":[]})"), std::string(R"({"data":{}})"),
                                  std::string(R"({"data":{"documents":[]}} [])"),
                                  std::string(R"({"data":{"documents":[)") + document + R"(,{"docUuid":"e"}]}})",
                                  std::string("not json"), std::string("")}) {
    portal_->set_override("/sync/pull", PortalOverride::reply(200, body));
    auto pulled = pull_documents(portal, token_, 0);
    ASSERT_FALSE(pulled) << body;
    EXPECT_EQ(text_of(pulled.error()), "Failed to parse pull response") << body;
  }
  // The JSON has the right shape, but "AQI" lacks its padding, unlike "AQI=" in the first
  // document. The failure is therefore the decoding text and not the parse text, and again the
  // good document is not returned alone.
  portal_->set_override("/sync/pull",
                        PortalOverride::reply(200, R"({"data":{"documents":[)" + document +
                                                       R"(,{"docUuid":"e","encryptedData":"AQI","hlcTimestamp":2,)"
                                                       R"("nodeId":"n","version":1,"deleted":false}]}})"));
  EXPECT_EQ(outcome(pull_documents(portal, token_, 0)), std::string(kBase64DecodeFailed));

  portal_->set_override("/auth/otp-verify", PortalOverride::reply(200, R"({"data":{"challenge":"00"}})"));
  EXPECT_EQ(outcome(portal_otp_verify(portal, "a", "b")), "Failed to parse otp-verify response");
  // An odd length, a letter beyond f, a "0x" prefix and a trailing space: the decoder accepts
  // pairs of hex digits and nothing around them.
  for (const char* hex : {"abc", "0g", "0x00", "00 "}) {
    portal_->set_override(
        "/auth/otp-verify",
        PortalOverride::reply(200, std::string(R"({"data":{"challengeId":"c","challenge":")") + hex + R"("}})"));
    EXPECT_EQ(outcome(portal_otp_verify(portal, "a", "b")), "Failed to hex-decode challenge") << hex;
  }
  portal_->set_override("/auth/passkey-register", PortalOverride::reply(200, R"({"data":{}})"));
  EXPECT_EQ(outcome(portal_passkey_register(portal, "c", "i", "k", "a", "s")),
            "Failed to parse passkey-register response");
  // The field is present but holds a number; it is not converted to text.
  portal_->set_override("/auth/passkey-login", PortalOverride::reply(200, R"({"data":{"accessToken":7}})"));
  EXPECT_EQ(outcome(portal_passkey_login(portal, "c", "i", "a", "s")), "Failed to parse passkey-login response");
  portal_->set_override("/auth/passkey-challenge", PortalOverride::reply(200, R"({"data":{"challengeId":"c"}})"));
  EXPECT_EQ(outcome(portal_passkey_challenge(portal, "i")), "Failed to parse passkey-challenge response");
}

TEST_F(PortalRequests, ATransportFailureIsTheRowsSendFailureWithItsCause) {
  portal_->set_override("/auth/passkey-challenge", PortalOverride::stall());
  // The connection succeeds and only the reply is missing, so it is the total limit of 500 ms that
  // runs out, not the one for connecting.
  const auto quick = portal_.portal({.connect = 2s, .total = 500ms});
  auto stalled = portal_passkey_challenge(quick, "i");
  ASSERT_FALSE(stalled);
  EXPECT_EQ(text_of(stalled.error()), "Passkey challenge request failed");
  EXPECT_EQ(cause_of(stalled.error()), kTimedOut);

  Portal elsewhere = portal_.portal();
  elsewhere.base = "https://portal.hollistern.com/api/v1";  // no route in a test build
  auto unroutable = pull_documents(elsewhere, token_, 0);
  ASSERT_FALSE(unroutable);
  EXPECT_EQ(text_of(unroutable.error()), "Pull request failed");
  // The test host again, but without TLS: a plain http address fails as a send failure like the
  // unroutable one.
  elsewhere.base = "http://portal.hollistern.test/api/v1";
  EXPECT_EQ(outcome(push_documents(elsewhere, token_, {})), "Push request failed");

  // Line breaks in the token would end the Authorization header and begin another. The request has
  // to fail before it is sent, which the empty request list below confirms.
  const SecretString bad_token("a\r\nX-Injected: 1");
  auto injected = pull_documents(portal_.portal(), bad_token, 0);
  ASSERT_FALSE(injected);
  EXPECT_EQ(text_of(injected.error()), "Pull request failed");
  EXPECT_TRUE(portal_->requests_to("/sync/pull").empty());
}

TEST_F(PortalRequests, AReplyOverTheLimitIsTheRowsReplyFailure) {
  // Spaces after a complete JSON value are allowed, so this reply would parse if it were read in
  // full. Only the size limit can make it fail, and the cause must say so.
  const std::string big(kMaxReplyBytes + 1, ' ');
  portal_->set_override("/auth/passkey-login", PortalOverride::reply(200, R"({"data":{"accessToken":"t"}})" + big));
  auto login = portal_passkey_login(portal_.portal(), "c", "i", "a", "s");
  ASSERT_FALSE(login);
  EXPECT_EQ(text_of(login.error()), "Failed to parse passkey-login response");
  EXPECT_NE(cause_of(login.error()).find("larger than"), std::string::npos) << cause_of(login.error());
}

TEST(PortalCertificates, ACertificateForAnotherNameIsRefused) {
  // The certificate names another host than the one the client connects to.
  PortalUnderTest portal({.dns_names = {"other.hollistern.test"}, .ip_addresses = {}});
  auto sent = portal_otp_request(portal.portal(), "a@b.c");
  ASSERT_FALSE(sent);
  EXPECT_EQ(text_of(sent.error()), "OTP request failed");
  EXPECT_NE(cause_of(sent.error()).find("certificate verify failed"), std::string::npos) << cause_of(sent.error());
  // The handshake fails before an HTTP request is sent, so the e-mail address does not reach the
  // portal.
  EXPECT_TRUE(portal->requests().empty());
}

}  // namespace
}  // namespace hollistern::app::sync_client
