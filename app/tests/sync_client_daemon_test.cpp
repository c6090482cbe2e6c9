// Portal sync end to end: the real daemon (set up with the sample answers) behind the application's
// commands, the local portal over real TLS in front. The e-mail login with the portal's checks, the
// cycle's requests, every failure row of sync_now and of the start-up task, and the cycle's own rules:
// one at a time, a disconnect wins, a stalled portal ends it, every page pulled from 0.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app_testing/dispatch_daemon_support.h"
#include "app_testing/dispatch_test_support.h"
#include "app_testing/portal_test_support.h"
#include "sync_client/email_login.h"
#include "sync_client/status.h"
#include "sync_client/sync_cycle.h"

namespace hollistern::app::sync_client {
namespace {

using namespace std::chrono_literals;
using testing::CommandHarness;
using testing::outcome;
using testing::PortalOverride;
using testing::PortalUnderTest;
using testing::set_up_daemon;

// The capitals matter: the login test shows that the lower-case form of this address gives a
// different user handle.
constexpr char kEmail[] = "Alice@Example.org";
constexpr char kLoggedInNeverSynced[] = R"(ok {"is_logged_in":true,"last_synced":null,"pending":false,"error":null})";

class SyncWithTheDaemon : public ::testing::Test {
 protected:
  // With one note, so that every cycle has a document to upload.
  SyncWithTheDaemon() : harness_(set_up_daemon(/*unlocked_once=*/false)) {
    // Fatal assertions cannot be used in a constructor, so a failure to save the note is reported
    // here but the test body still runs.
    harness_.session().unlock();
    EXPECT_EQ(outcome(harness_.invoke("save_site_note", R"({"key":"example.com#alice","note":"door code 12"})")),
              "ok null");
  }

  // Both halves of the login, with the code read from the portal's side in place of a mailbox. The
  // address is pasted into the JSON as it is, so it must not need escaping. A failed ASSERT ends
  // this helper only; the test goes on.
  void log_in(const std::string& email = kEmail) {
    ASSERT_EQ(outcome(harness_.invoke("sync_request_otp", R"({"email":")" + email + R"("})")), "ok null");
    const auto code = portal_->code_for(email);
    ASSERT_TRUE(code);
    ASSERT_EQ(outcome(harness_.invoke("sync_verify_otp", R"({"email":")" + email + R"(","otp":")" + *code + R"("})")),
              "ok null");
  }
  // The daemon's portal tokens as "access|credential", "-" for a missing one.
  std::string tokens() {
    // The guard has to live as long as the client is in use. It is released on return, so the next
    // command can take the same lock.
    auto guard = harness_.enclave().lock();
    if (!guard) return "lock failed";
    auto stored = get_sync_auth_tokens(guard->client());
    if (!stored) return stored.error().message();
    auto text = [](const std::optional<SecretString>& t) { return t ? std::string(t->view()) : std::string("-"); };
    return text(stored->access_token) + "|" + text(stored->credential_id);
  }
  // Takes what follows the first '|'. When tokens() returned an error text without one, npos + 1
  // wraps to 0 and the whole text comes back, so a comparison that fails shows the reason.
  std::string credential() { return tokens().substr(tokens().find('|') + 1); }
  // Writes straight into the daemon, past the portal, which lets a test plant a credential the
  // portal has not registered.
  void store_tokens(const std::string& access, const std::string& credential_id) {
    auto guard = harness_.enclave().lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(set_sync_auth_token(guard->client(), access, credential_id));
  }
  void clear_tokens() {
    auto guard = harness_.enclave().lock();
    ASSERT_TRUE(guard);
    ASSERT_TRUE(clear_sync_auth_tokens(guard->client()));
  }
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& request : portal_->requests()) out.push_back(request.path());
    return out;
  }
  // Skips the command dispatch but works on the same enclave client and sync state. Tests use it
  // to run cycles on other threads and to set shorter time limits than the default.
  Result<SyncStatus> now_directly(HttpsLimits limits = {}) {
    return sync_client::sync_now(harness_.enclave(), *harness_.app->sync, portal_.portal(limits));
  }

  // Declared before the harness, so it is built first and destroyed last: the portal is still
  // there while the harness shuts down.
  PortalUnderTest portal_;
  CommandHarness harness_;
};

TEST_F(SyncWithTheDaemon, TheEmailLoginPassesThePortalsChecksAndLeavesTheTokensInTheDaemon) {
  EXPECT_EQ(outcome(harness_.invoke("get_sync_status")),
            R"(ok {"is_logged_in":false,"last_synced":null,"pending":false,"error":null})");
  log_in();
  EXPECT_EQ(portal_->refusals(), std::vector<std::string>{});
  const auto registration = portal_->requests_to("/auth/passkey-register");
  ASSERT_EQ(registration.size(), 1u);
  // Pins the start of the body: the keys are sent in sorted order, so authenticatorData comes
  // first and publicKey follows a later field.
  EXPECT_TRUE(registration[0].body.starts_with(R"({"authenticatorData":")")) << registration[0].body;
  EXPECT_NE(registration[0].body.find(R"(","publicKey":"a50102032620012158)"), std::string::npos);
  const std::string id = credential();
  // 32 hex digits, that is a credential ID of 16 bytes.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(tokens(), *portal_->token_of(id) + "|" + id);
  EXPECT_EQ(outcome(harness_.invoke("get_sync_status")), kLoggedInNeverSynced);

  // The handle is the digest of the address as typed.
  EXPECT_NE(*portal_user_handle("alice@example.org"), *portal_user_handle(kEmail));
}

// What python3-fido2 makes of one registration and one login the portal accepted.
std::string fido2_verdict(const std::string& cose_key, const json::Value& body, const std::string& challenge) {
  // The script takes host, public key, authenticator data, challenge and signature in this order.
  // Only its standard output is returned, so a rejection or a crash shows up as text other than
  // "verified". The body must hold both fields, since they are read without a check.
  const auto out = hollistern::testing::run_command(
      {"/usr/bin/python3", (hollistern::testing::source_dir() / "test-support/app/python/verify_passkey.py").string(),
       testing::kPortalHost, cose_key, std::string(body.find("authenticatorData")->as_string().view()), challenge,
       std::string(body.find("signature")->as_string().view())});
  return out.out;
}

TEST_F(SyncWithTheDaemon, Fido2AcceptsTheRegistrationAndTheLoginThePortalAccepted) {
  log_in();
  // The login request is sent by a sync cycle, not by the e-mail login, so one cycle is needed to
  // have a passkey-login body to verify.
  ASSERT_TRUE(harness_.invoke("sync_now"));
  ASSERT_EQ(portal_->refusals(), std::vector<std::string>{});
  const auto registration = json::parse(portal_->requests_to("/auth/passkey-register").at(0).body);
  const auto login = json::parse(portal_->requests_to("/auth/passkey-login").at(0).body);
  ASSERT_TRUE(registration && login);
  // The key is taken from the registration and used for both bodies: the login is thereby checked
  // against the key that was registered.
  const std::string cose_key(registration->find("publicKey")->as_string().view());
  for (const json::Value* body : {&*registration, &*login}) {
    // The bodies carry the ID of the challenge and not the challenge itself, so the signed value
    // has to be fetched from the portal.
    const auto challenge = portal_->challenge_of(std::string(body->find("challengeId")->as_string().view()));
    ASSERT_TRUE(challenge);
    EXPECT_EQ(fido2_verdict(cose_key, *body, *challenge), "verified\n");
  }
}

TEST_F(SyncWithTheDaemon, AFailedLoginGivesItsTextAndLeavesTheDaemonsTokensAsTheyWere) {
  log_in();
  // Taken after a complete login, so the comparison at the end is with real tokens and would
  // notice both a replacement and a deletion.
  const std::string before = tokens();
  // The last argument limits the override to one request: the next otp-request on the same path
  // reaches the portal's own answer.
  portal_->set_override("/auth/otp-request", PortalOverride::reply(400, "Invalid email", 1));
  EXPECT_EQ(outcome(harness_.invoke("sync_request_otp", R"({"email":"x"})")),
            "error: Failed to send code: OTP request failed (400 Bad Request): Invalid email");

  ASSERT_EQ(outcome(harness_.invoke("sync_request_otp", R"({"email":"b@c.d"})")), "ok null");
  EXPECT_EQ(
      outcome(harness_.invoke("sync_verify_otp", R"({"email":"b@c.d","otp":"wrong"})")),
      R"(error: OTP verification failed: OTP verify failed (401 Unauthorized): {"error":"Invalid or expired code"})");
  for (const auto& [reply, text] : std::vector<std::pair<std::string, std::string>>{
           {R"({"data":{"challenge":"00"}})", "OTP verification failed: Failed to parse otp-verify response"},
           {R"({"data":{"challengeId":"c","challenge":"abc"}})",
            "OTP verification failed: Failed to hex-decode challenge"}}) {
    // The first reply lacks challengeId and fails as a parse error; the second has the right shape
    // but an odd number of hex digits. Both stop before a registration is sent.
    portal_->set_override("/auth/otp-verify", PortalOverride::reply(200, reply, 1));
    EXPECT_EQ(outcome(harness_.invoke("sync_verify_otp", R"({"email":"b@c.d","otp":"1"})")), "error: " + text);
  }
  ASSERT_EQ(outcome(harness_.invoke("sync_request_otp", R"({"email":"b@c.d"})")), "ok null");
  // Here the code is accepted for real and only the registration's reply is unusable. This is the
  // latest point of failure, and the old tokens must survive it, so new ones may be stored only
  // after that reply has been read.
  portal_->set_override("/auth/passkey-register", PortalOverride::reply(200, R"({"data":{}})", 1));
  EXPECT_EQ(outcome(harness_.invoke("sync_verify_otp",
                                    R"({"email":"b@c.d","otp":")" + *portal_->code_for("b@c.d") + R"("})")),
            "error: Passkey registration failed: Failed to parse passkey-register response");
  EXPECT_EQ(tokens(), before);
}

TEST_F(SyncWithTheDaemon, ACycleLogsInPushesThenPullsEverythingFromZero) {
  log_in();
  const auto first = harness_.invoke("sync_now");
  ASSERT_TRUE(first) << outcome(first);
  const auto status = json::parse(first->view());
  ASSERT_TRUE(status);
  // The time comes from the clock, so it is taken from the answer and put into the expected texts.
  // Only its UTC offset is fixed.
  const std::string synced(status->find("last_synced")->as_string().view());
  EXPECT_TRUE(synced.ends_with("+00:00")) << synced;
  EXPECT_EQ(outcome(first),
            R"(ok {"is_logged_in":true,"last_synced":")" + synced + R"(","pending":false,"error":null})");
  // The same time again: the status reports what the cycle stored and does not make a new one for
  // each query.
  EXPECT_EQ(outcome(harness_.invoke("get_sync_status")),
            R"(ok {"is_logged_in":true,"last_synced":")" + synced + R"(","pending":false,"error":null})");
  // The second cycle shows that nothing is carried over from the first: it logs in again and its
  // pull starts at 0 as well.
  ASSERT_TRUE(harness_.invoke("sync_now"));

  EXPECT_EQ(portal_->refusals(), std::vector<std::string>{});
  const std::vector<std::string> cycle{"/auth/passkey-challenge", "/auth/passkey-login", "/sync/push", "/sync/pull"};
  std::vector<std::string> expected{"/auth/otp-request", "/auth/otp-verify", "/auth/passkey-register"};
  // Three requests from the e-mail login and then four for each cycle, eleven in all. The exact
  // comparison also rules out retries and extra calls.
  expected.insert(expected.end(), cycle.begin(), cycle.end());
  expected.insert(expected.end(), cycle.begin(), cycle.end());
  EXPECT_EQ(paths(), expected);
  // The note is one of the documents the daemon gives for upload.
  EXPECT_FALSE(portal_->documents(kEmail).empty());
  const auto pushes = portal_->requests_to("/sync/push");
  // An opening brace after the bracket shows that the list is not empty, and "deleted" as first
  // key that the document's keys are sorted.
  EXPECT_TRUE(pushes[0].body.starts_with(R"({"documents":[{"deleted":)")) << pushes[0].body;
  for (const auto& pull : portal_->requests_to("/sync/pull")) {
    EXPECT_EQ(pull.target, "/api/v1/sync/pull?since=0&limit=1000");
  }
  // Each cycle logged in afresh and stored its token; the bearer is the current one.
  EXPECT_EQ(portal_->requests_to("/sync/pull").back().header("Authorization"),
            "Bearer " + *portal_->token_of(credential()));
  EXPECT_EQ(tokens(), *portal_->token_of(credential()) + "|" + credential());
}

TEST_F(SyncWithTheDaemon, EachFailureOfSyncNowGivesItsTextAndItsLogin) {
  log_in();
  // One good cycle first, so that there is a time to keep: the rows below must leave last_synced
  // at this value rather than move or clear it.
  ASSERT_TRUE(harness_.invoke("sync_now"));
  const auto synced = harness_.app->sync->last_synced_text();
  ASSERT_TRUE(synced);
  struct Row {
    std::string path;
    PortalOverride reply;
    std::string answer;
  };
  // Builds the whole expected answer. The error goes in unescaped, so the texts in the rows must
  // not contain quotes. The login flag is false for the challenge and login stages and true from
  // the push on, when the portal has already accepted the credential.
  const auto recorded = [&](bool logged_in, const std::string& error, bool keeps_time) {
    return std::string(R"(ok {"is_logged_in":)") + (logged_in ? "true" : "false") + R"(,"last_synced":)" +
           (keeps_time ? "\"" + *synced + "\"" : "null") + R"(,"pending":false,"error":")" + error + R"("})";
  };
  // The texts have two layers, the cycle's stage and then the request's own message: "Push failed:
  // " followed by "Sync push failed (500 Internal Server Error): full".
  const std::vector<Row> rows{
      {"/auth/passkey-challenge", PortalOverride::reply(500, "boom"),
       recorded(false, "Passkey challenge failed: Passkey challenge failed (500 Internal Server Error): boom", true)},
      {"/auth/passkey-challenge", PortalOverride::reply(200, R"({"data":{"challengeId":"c","challenge":"abc"}})"),
       recorded(false, "Passkey challenge failed: Failed to hex-decode challenge", true)},
      {"/auth/passkey-login", PortalOverride::reply(401, "no"),
       recorded(false, "Passkey login failed: Passkey login failed (401 Unauthorized): no", true)},
      {"/sync/push", PortalOverride::reply(500, "full"),
       recorded(true, "Push failed: Sync push failed (500 Internal Server Error): full", true)},
      {"/sync/pull", PortalOverride::reply(200, R"({"data":{}})"),
       recorded(true, "Pull failed: Failed to parse pull response", true)},
  };
  for (const Row& row : rows) {
    portal_->set_override(row.path, row.reply);
    EXPECT_EQ(outcome(harness_.invoke("sync_now")), row.answer) << row.path;
    // Without this a challenge override would still end the next cycle at its first request, and
    // the push and pull rows would not reach their own failure.
    portal_->clear_overrides();
  }
  // The last row's error now serves as a marker: the failures below must leave it in place.
  EXPECT_EQ(harness_.app->sync->last_error(), "Pull failed: Failed to parse pull response");

  // Failures that end the command and record nothing.
  const std::string id = credential();
  // The portal does not know the credentials planted below and would answer 404 to the challenge
  // request. The fixed reply takes the cycle past that point to the decoding and signing steps.
  portal_->set_override("/auth/passkey-challenge",
                        PortalOverride::reply(200, R"({"data":{"challengeId":"c","challenge":"00"}})"));
  store_tokens("t", "abc");
  EXPECT_EQ(outcome(harness_.invoke("sync_now")), "error: Invalid credential ID: Invalid hex: odd length 3");
  // Well-formed hex this time, so the decoding passes and the refusal comes from the daemon's
  // signing. Only the start of the text is compared, as the rest is the daemon's wording.
  store_tokens("t", "00112233445566778899aabbccddeeff");
  const std::string refused_signature = outcome(harness_.invoke("sync_now"));
  EXPECT_TRUE(refused_signature.starts_with("error: Failed to sign challenge: Failed to sign challenge: "))
      << refused_signature;
  EXPECT_EQ(harness_.app->sync->last_error(), "Pull failed: Failed to parse pull response");
  // The early exits have to reset the flag too, or the status would show a cycle running for ever.
  EXPECT_FALSE(harness_.app->sync->pending());

  // With no credential the command still succeeds. "Not connected to portal" and the null time
  // belong to this answer alone; the recorded error stays the pull failure.
  clear_tokens();
  EXPECT_EQ(outcome(harness_.invoke("sync_now")),
            R"(ok {"is_logged_in":false,"last_synced":null,"pending":false,"error":"Not connected to portal"})");
  EXPECT_EQ(harness_.app->sync->last_error(), "Pull failed: Failed to parse pull response");
  (void)id;
}

TEST_F(SyncWithTheDaemon, TheStartUpTaskRunsOneCycleAfterTwoSecondsOnlyWhenLoggedIn) {
  start_startup_sync(*harness_.runner, harness_.app->enclave, harness_.app->sync);
  // The runner notes the delay and runs the task on request, so the test does not wait two
  // seconds.
  EXPECT_EQ(harness_.runner->delays(), std::vector<std::chrono::milliseconds>{2000ms});
  harness_.runner->run_delayed();
  // The task was scheduled although nobody is logged in, so the login is looked up when the task
  // runs and not when it is scheduled.
  EXPECT_TRUE(portal_->requests().empty());
  EXPECT_EQ(outcome(harness_.invoke("get_sync_status")),
            R"(ok {"is_logged_in":false,"last_synced":null,"pending":false,"error":null})");

  log_in();
  start_startup_sync(*harness_.runner, harness_.app->enclave, harness_.app->sync);
  harness_.runner->run_delayed();
  EXPECT_EQ(portal_->requests_to("/auth/passkey-challenge").size(), 1u);
  EXPECT_EQ(portal_->requests_to("/sync/pull").size(), 1u);
  EXPECT_TRUE(harness_.app->sync->last_synced_text());

  // Its failures are recorded in their own words.
  for (const auto& [path, reply, text] : std::vector<std::tuple<std::string, PortalOverride, std::string>>{
           {"/auth/passkey-challenge", PortalOverride::reply(503, "later"),
            "Passkey challenge failed (503 Service Unavailable): later"},
           {"/sync/pull", PortalOverride::reply(200, "[]"), "Failed to parse pull response"}}) {
    portal_->set_override(path, reply);
    // Called directly, without the runner's delay. The texts lack the stage prefix that sync_now
    // adds: "Failed to parse pull response", not "Pull failed: Failed to parse pull response".
    run_startup_sync(harness_.enclave(), *harness_.app->sync, portal_.portal());
    EXPECT_EQ(harness_.app->sync->last_error(), text);
    portal_->clear_overrides();
  }
  // No override here, so the portal itself refuses the unknown ID. Its 404 arrives before the
  // odd-length hex is decoded, which is why the text is not the "Invalid hex" one.
  store_tokens("t", "abc");
  run_startup_sync(harness_.enclave(), *harness_.app->sync, portal_.portal());
  EXPECT_EQ(harness_.app->sync->last_error(),
            "Passkey challenge failed (404 Not Found): {\"error\":\"Unknown credential\"}");
}

TEST_F(SyncWithTheDaemon, AStalledPortalEndsSyncNowWithinFortySeconds) {
  log_in();
  // The command takes no limits argument, so unlike the calls through now_directly this test waits
  // out whatever limit the command uses.
  portal_->set_override("/auth/passkey-challenge", PortalOverride::stall());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(
      outcome(harness_.invoke("sync_now")),
      R"(ok {"is_logged_in":false,"last_synced":null,"pending":false,"error":"Passkey challenge failed: Passkey challenge request failed"})");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
  EXPECT_FALSE(harness_.app->sync->pending());
}

TEST_F(SyncWithTheDaemon, ADisconnectDuringACycleLeavesTheUserLoggedOut) {
  log_in();
  // The stalled pull holds the cycle open after its login and push are done; the total limit of 3
  // s then ends it without a reply.
  portal_->set_override("/sync/pull", PortalOverride::stall());
  auto cycle = std::async(std::launch::async, [&] { return now_directly({.connect = 10s, .total = 3s}); });
  // Makes the overlap certain: at this point the cycle has read the old tokens and logged in. A
  // disconnect sent earlier could find the cycle not yet started and would prove nothing about a
  // running one.
  ASSERT_TRUE(portal_->wait_until([](const auto& r) { return !r.empty() && r.back().path() == "/sync/pull"; }));
  EXPECT_TRUE(harness_.app->sync->pending());
  EXPECT_EQ(outcome(harness_.invoke("sync_disconnect")),
            R"(ok {"is_logged_in":false,"last_synced":null,"pending":false,"error":null})");
  EXPECT_FALSE(harness_.app->sync->pending());
  // The timed-out pull would otherwise be reported as "Pull failed: ...". After a disconnect the
  // cycle answers "Not connected to portal" instead, and the status read below shows no recorded
  // error.
  const auto answer = cycle.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(testing::json_text(*answer),
            R"({"is_logged_in":false,"last_synced":null,"pending":false,"error":"Not connected to portal"})");
  // The cycle must not write its token back after the disconnect; otherwise the user would appear
  // logged in again.
  EXPECT_EQ(tokens(), "-|-");
  EXPECT_EQ(outcome(harness_.invoke("get_sync_status")),
            R"(ok {"is_logged_in":false,"last_synced":null,"pending":false,"error":null})");
}

TEST_F(SyncWithTheDaemon, TwoSyncNowCallsRunOneAfterTheOther) {
  log_in();
  // It does not matter which thread goes first, since both cycles send the same four paths.
  // Interleaving would show, for example as two challenge requests in a row.
  auto first = std::async(std::launch::async, [&] { return now_directly(); });
  auto second = std::async(std::launch::async, [&] { return now_directly(); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  const auto seen = paths();
  // Skips the three requests of the e-mail login.
  std::vector<std::string> cycles(seen.begin() + 3, seen.end());
  const std::vector<std::string> one{"/auth/passkey-challenge", "/auth/passkey-login", "/sync/push", "/sync/pull"};
  std::vector<std::string> expected(one);
  expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(cycles, expected);
  EXPECT_FALSE(harness_.app->sync->pending());
}

TEST_F(SyncWithTheDaemon, FullPagesAreFollowedFromTheHighestTimestamp) {
  log_in();
  // Documents another device wrote long ago: the daemon cannot read them and skips them.
  for (std::uint64_t i = 1; i <= 1500; ++i) {
    portal_->add_document(kEmail, {"other-" + std::to_string(i), "AAAA", i, "node-b", 1, false});
  }
  ASSERT_TRUE(harness_.invoke("sync_now"));
  std::vector<std::string> pulls;
  for (const auto& pull : portal_->requests_to("/sync/pull")) pulls.push_back(pull.target);
  // Guards the two index accesses below and leaves the number of further pages open.
  ASSERT_GE(pulls.size(), 2u);
  EXPECT_EQ(pulls[0], "/api/v1/sync/pull?since=0&limit=1000");
  EXPECT_EQ(pulls[1], "/api/v1/sync/pull?since=1000&limit=1000");
  EXPECT_EQ(harness_.app->sync->last_error(), std::nullopt);
}

}  // namespace
}  // namespace hollistern::app::sync_client

namespace hollistern::app::sync_client {
namespace {

// The one refusal the real daemon cannot be made to give: a daemon that refuses to apply.
TEST(SyncApplyRefused, AFailedApplyIsARecordedFailureAndMovesNoTime) {
  PortalUnderTest portal;
  // Replies by request type. The access token is null while the credential ID is set, which is
  // enough to start a login. A type missing from this table gets an error, so an unexpected
  // request would change the answer.
  const std::map<std::string, std::string> replies{
      {"GetSyncAuthTokens", R"({"type":"SyncAuthTokens","access_token":null,"credential_id":"0011"})"},
      {"SignChallenge", R"({"type":"SignatureGenerated","signature":[1],"authenticator_data":[2],"counter":1})"},
      {"SyncSetAuthToken", R"({"type":"SyncAuthTokenSet"})"},
      {"GetSyncDocuments", R"({"type":"SyncDocuments","documents":[]})"},
      {"ApplySyncDocuments", R"({"type":"Error","message":"vault is read-only"})"},
  };
  // Serves one request per call: handshake, one request, one reply ended by a line feed, then it
  // waits for the other side to close.
  testing::PrivateFakeDaemon daemon([&](testing::FakeConnection& c, int) {
    if (!c.handshake()) return;
    const auto type = c.read_request_type();
    if (!type) return;
    const auto reply = replies.find(*type);
    c.send((reply != replies.end() ? reply->second : R"({"type":"Error","message":"not scripted"})") + "\n");
    c.wait_for_close();
  });
  SharedEnclaveClient enclave(daemon.take_client());
  // The portal has no registration for the scripted credential, so its login replies are supplied
  // here.
  portal->set_override("/auth/passkey-challenge",
                       PortalOverride::reply(200, R"({"data":{"challengeId":"c","challenge":"00"}})"));
  portal->set_override("/auth/passkey-login", PortalOverride::reply(200, R"({"data":{"accessToken":"t"}})"));
  // One document, so that the cycle has something to hand to the daemon for applying.
  portal->set_override("/sync/pull", PortalOverride::reply(200, R"({"data":{"documents":[{"docUuid":"d",)"
                                                                R"("encryptedData":"AQ==","hlcTimestamp":1,)"
                                                                R"("nodeId":"n","version":1,"deleted":false}]}})"));
  SyncManagerState state;
  auto answer = sync_client::sync_now(enclave, state, portal.portal());
  // The command itself succeeds; the refused apply is reported inside the status.
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(
      testing::json_text(*answer),
      R"({"is_logged_in":true,"last_synced":null,"pending":false,"error":"Apply failed: ApplySyncDocuments failed: vault is read-only"})");
  EXPECT_EQ(portal->requests_to("/sync/push").size(), 0u) << "no local documents, no push";
  // Runs on the same state: the recorded error is replaced by the text without "Apply failed: ",
  // and the time is still unset after two failed cycles.
  run_startup_sync(enclave, state, portal.portal());
  EXPECT_EQ(state.last_error(), "ApplySyncDocuments failed: vault is read-only");
  EXPECT_EQ(state.last_synced_text(), std::nullopt);
}

}  // namespace
}  // namespace hollistern::app::sync_client
