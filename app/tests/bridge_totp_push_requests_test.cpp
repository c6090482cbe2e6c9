// The bridge's TOTP and push requests through the independent Python client, with the recording
// window and events and, where the real daemon cannot give the answer, a scripted daemon: the locked
// application's refusal of codes without a daemon command, a lapsed daemon session locking the
// application, the daemon's error answers and a failed exchange in their reply texts, a poisoned
// enclave lock ending the connection, and the local push request's id, statuses and kept code.
#include "bridge/totp_push_requests.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "app_testing/bridge_test_support.h"
#include "app_testing/enclave_test_support.h"
#include "app_testing/notification_test_support.h"
#include "bridge/app_requests.h"
#include "enclave_client/methods.h"

namespace hollistern::app::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kReplyWait = 30;

const std::string kHasAlice = R"({"type":"has_totp_config","site":"example.com","username":"alice"})";
const std::string kCodeOfAlice = R"({"type":"get_totp_code","site":"example.com","username":"alice"})";

// Replies as the bridge writes them: "type" first.
using Reply = nlohmann::ordered_json;
// The tests compare whole reply texts, so the order of keys matters: plain json sorts them and
// would write "message" before "type", while ordered_json keeps the order given here.
std::string error_reply(std::string_view message) { return Reply({{"type", "error"}, {"message", message}}).dump(); }
std::string has_config_reply(bool has) { return Reply({{"type", "totp_config_status"}, {"has_config", has}}).dump(); }
// Built with plain json, so the keys come out sorted, "request_id" before "type". The replies
// expected below therefore also show that a request need not begin with its type.
std::string status_request(std::string_view id) {
  return json({{"type", "get_push_approval_status"}, {"request_id", id}}).dump();
}
std::string status_reply(std::string_view status) {
  return Reply({{"type", "push_approval_status"}, {"status", status}}).dump();
}
std::string push_code_request(std::string_view id) {
  return json({{"type", "get_push_totp_code"}, {"request_id", id}}).dump();
}

// show_window_with_position at the default corner.
const std::vector<std::string> kBroughtForward{
    "unminimize", "show", "move TopRight", "focus", "always_on_top true", "always_on_top false"};

// A daemon that answers every command with the line the test set and counts the commands it was sent.
class ScriptedDaemon {
 public:
  ScriptedDaemon() : daemon_([this](FakeConnection& c, int) { serve(c); }) {}

  EnclaveClient take_client() { return daemon_.take_client(); }
  // The line stays in force for every later command until it is replaced. The newline ends the
  // reply on the wire, so callers pass the JSON text without one.
  void reply_with(std::string line) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(line) + "\n";
  }
  int commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }

 private:
  // Handles one command per call. A connection that fails in the handshake, or ends before a
  // request arrives, is not counted, so commands() speaks of requests that were really read.
  void serve(FakeConnection& c) {
    if (!c.handshake()) return;
    if (!c.read_request_type()) return;
    std::lock_guard lock(mutex_);
    // Counted before the reply is sent, so a test that has received its answer finds the command
    // already in commands().
    ++commands_;
    c.send(reply_);
  }

  std::mutex mutex_;
  std::string reply_;
  int commands_ = 0;
  // Declared last on purpose: its callback uses the mutex, the reply and the counter, which must
  // exist before it is constructed and outlive it on destruction.
  PrivateFakeDaemon daemon_;
};

class BridgeTotpRequests : public BridgeFixture {
 protected:
  BridgeTotpRequests() : BridgeFixture(/*main_window=*/true) {}
  void SetUp() override {
    // The scripted client takes the place of the fixture's own before the server starts, so no
    // request can meet the earlier one.
    app_->enclave = std::make_shared<SharedEnclaveClient>(daemon_.take_client());
    start_server();
  }

  // The opened text of the one reply to `request`.
  std::string reply_to(const std::string& request) {
    const auto events = run_bridge_client(authenticated({sealed(request), recv(kReplyWait)}));
    // ASSERT_EQ cannot be used in a function that returns a value. An absent reply, or an event
    // without "opened", becomes an empty string, which then fails the caller's comparison instead
    // of indexing an empty vector.
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? std::string() : events[0].value("opened", "");
  }

  ScriptedDaemon daemon_;
};

TEST_F(BridgeTotpRequests, WhileLockedNoCodeIsAskedForTheWindowComesForwardAndThePageIsTold) {
  // A code is kept for r-1 so that the refusal below can only come from the lock. Without it the
  // request might fail for want of a code and the test would not tell the two apart.
  app_->push->lock()->store_totp_code("r-1", SecretString("123456"));
  for (const std::string& request : {kCodeOfAlice, push_code_request("r-1")}) {
    SCOPED_TRACE(request);
    // The recordings are compared as whole lists, so what the previous request left in them has to
    // go first.
    events_->clear();
    window_->clear();
    EXPECT_EQ(reply_to(request), error_reply("Desktop app is locked. Please unlock first."));
    EXPECT_EQ(events_->events(), std::vector<std::string>{"session-locked null"});
    EXPECT_EQ(window_->calls(), kBroughtForward);
  }
  EXPECT_EQ(daemon_.commands(), 0);
  EXPECT_FALSE(session_->is_unlocked());
}

// The bridge's own budget: twenty code requests a minute reach the daemon, the next is refused
// without a daemon command, and a minute later the budget is back.
TEST_F(BridgeTotpRequests, TwentyCodesAMinuteReachTheDaemonAndTheNextIsRefused) {
  session_->unlock();
  daemon_.reply_with(R"({"type":"TotpCode","code":"987654"})");
  std::vector<json> steps;
  // Twenty-one requests over one connection: indexes 0 to 19 use up the budget and index 20 is the
  // one refused.
  for (int i = 0; i < 21; ++i) {
    steps.push_back(sealed(kCodeOfAlice));
    steps.push_back(recv(kReplyWait));
  }
  const auto events = run_bridge_client(authenticated(steps));
  ASSERT_EQ(events.size(), 21u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(json::parse(events[i].value("opened", "{}")).value("type", ""), "totp_code") << i;
  }
  EXPECT_EQ(events[20]["opened"], error_reply(bridge::kBridgeBudgetSpent));
  // Twenty and not twenty-one: the refusal was made in the bridge, before the enclave client was
  // used.
  EXPECT_EQ(daemon_.commands(), 20);
  // Moves the fixture's clock instead of waiting. The following request must get a code again, not
  // the budget's error.
  clock_.advance(60s);
  EXPECT_EQ(json::parse(reply_to(kCodeOfAlice)).value("type", ""), "totp_code");
}

TEST_F(BridgeTotpRequests, ALapsedDaemonSessionLocksTheApplicationAndTellsThePage) {
  for (const std::string_view lapsed : {R"({"type":"SessionLocked"})", R"({"type":"SessionExpired"})"}) {
    SCOPED_TRACE(lapsed);
    daemon_.reply_with(std::string(lapsed));

    // Needed in each round, because the previous round ended with the application locked.
    session_->unlock();
    events_->clear();
    EXPECT_EQ(reply_to(kCodeOfAlice), error_reply("Failed to generate TOTP: SESSION_LOCKED"));
    EXPECT_FALSE(session_->is_unlocked());
    EXPECT_EQ(events_->events(), std::vector<std::string>{"session-locked null"});

    // The code request has just locked the application. Without unlocking again, the check for a
    // locked session below would hold whatever the configuration request did.
    session_->unlock();
    events_->clear();
    // This reply has no place for the cause: a lapsed session reads as "no configuration", and
    // only the lock and the event show what happened.
    EXPECT_EQ(reply_to(kHasAlice), has_config_reply(false));
    EXPECT_FALSE(session_->is_unlocked());
    EXPECT_EQ(events_->events(), std::vector<std::string>{"session-locked null"});
  }
}

TEST_F(BridgeTotpRequests, TheDaemonsOtherAnswersBecomeTheirReplies) {
  session_->unlock();
  struct Case {
    std::string daemon_reply;
    // Empty marks the case in which a signed code is expected instead of an error text.
    std::string code_reply;
    bool has_config;
  };
  // Each daemon line answers both questions, so a reply fit for one is the wrong type for the
  // other: TotpCode gives a code but has_config false, HasTotp gives true but an "Unexpected
  // response" error for the code. The daemon's "No TOTP configuration found" text is replaced by
  // one naming the account, while another message such as "store unreadable" is kept behind two
  // prefixes.
  const std::vector<Case> cases{
      {R"({"type":"TotpCode","code":"987654"})", "", false},
      {R"({"type":"HasTotp","has_config":true})",
       error_reply("Failed to generate TOTP: Unexpected response from enclave"), true},
      {R"({"type":"Error","message":"No TOTP configuration found for this account"})",
       error_reply("No TOTP config found for alice@example.com"), false},
      {R"({"type":"Error","message":"store unreadable"})",
       error_reply("Failed to generate TOTP: Failed to generate TOTP code: store unreadable"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daemon_reply);
    daemon_.reply_with(c.daemon_reply);
    // A code from the daemon is signed; the signatures are checked against the real daemon's codes.
    const std::string code = reply_to(kCodeOfAlice);
    if (c.code_reply.empty()) {
      // Only the beginning is compared, without a closing brace, because the signature follows the
      // code.
      EXPECT_TRUE(code.starts_with(R"({"type":"totp_code","code":"987654")")) << code;
    } else {
      EXPECT_EQ(code, c.code_reply);
    }
    EXPECT_EQ(reply_to(kHasAlice), has_config_reply(c.has_config));
  }
  EXPECT_TRUE(session_->is_unlocked()) << "only a lapsed daemon session locks the application";
  EXPECT_TRUE(events_->events().empty());
}

TEST_F(BridgeTotpRequests, APoisonedEnclaveLockEndsTheConnectionWithoutAReply) {
  session_->unlock();
  try {
    // The guard is destroyed while the exception unwinds the stack, and that is what poisons the
    // lock. Leaving the scope normally would just release it.
    auto held = app_->enclave->lock();
    throw std::runtime_error("a holder fails inside");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(app_->enclave->poisoned());
  for (const std::string& request : {kCodeOfAlice, kHasAlice}) {
    SCOPED_TRACE(request);
    // reply_to does not serve here: the one event is the closing of the connection, not an opened
    // reply. Each request gets a connection of its own because the previous one has ended.
    const auto events = run_bridge_client(authenticated({sealed(request), recv(kReplyWait)}));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "closed") << events[0].dump();
  }
  EXPECT_EQ(daemon_.commands(), 0);
}

// The bridge context's own client, whose daemon was never started: every exchange fails.
class BridgeTotpRequestsWithoutDaemon : public BridgeFixture {
 protected:
  BridgeTotpRequestsWithoutDaemon() : BridgeFixture(/*main_window=*/true) {}
  void SetUp() override { start_server(); }
};

TEST_F(BridgeTotpRequestsWithoutDaemon, AFailedExchangeGivesItsOwnTextAndNoConfiguration) {
  session_->unlock();
  // The text of the failure is taken from the client itself, so the test fixes only the prefix the
  // bridge puts before it.
  std::string exchange_text;
  {
    // The inner scope releases the enclave lock before the bridge is asked, since the bridge needs
    // the same lock to answer.
    auto client = app_->enclave->lock();
    ASSERT_TRUE(client);
    auto code = generate_totp_code(client->client(), "example.com", "alice");
    ASSERT_FALSE(code);
    exchange_text = code.error().message();
  }
  const auto events =
      run_bridge_client(authenticated({sealed(kCodeOfAlice), recv(kReplyWait), sealed(kHasAlice), recv(kReplyWait)}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["opened"], error_reply("Failed to generate TOTP: " + exchange_text));
  EXPECT_EQ(events[1]["opened"], has_config_reply(false));
  // A failed exchange says nothing about the daemon's session, so unlike SessionLocked or
  // SessionExpired it leaves the application unlocked.
  EXPECT_TRUE(session_->is_unlocked());
}

class BridgePushRequests : public BridgeFixture {
 protected:
  BridgePushRequests() : BridgeFixture(/*main_window=*/true) {}
  void SetUp() override {
    // The notification server is shared by the whole suite, so calls recorded in an earlier test
    // must not count in this one.
    notifications_.clear_calls();
    start_server();
  }
  // One server for the whole run: libnotify keeps talking to the first server it found.
  static void SetUpTestSuite() { server_ = new MockNotificationServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Returns the list by value; the lock on the push client is held only for this expression, so
  // the bridge can take it again afterwards.
  std::vector<push_client::PushRequest> pending() const { return app_->push->lock()->get_pending_requests(); }

  // Bound anew for each test object. GoogleTest runs SetUpTestSuite before it constructs the first
  // of them, so the server already exists.
  MockNotificationServer& notifications_ = *server_;

 private:
  static MockNotificationServer* server_;
};
MockNotificationServer* BridgePushRequests::server_ = nullptr;

TEST_F(BridgePushRequests, ALocalRequestIsCreatedPendingAndReadsItsDecisionOnceAnswered) {
  // The session is not unlocked in this test: creating a request and reading its status work
  // without it. The request carries no location, which is why the stored one is nullopt.
  const auto created = run_bridge_client(
      authenticated({sealed(R"({"type":"trigger_local_push_request","site":"shop.example.com","username":"alice"})"),
                     recv(kReplyWait)}));
  ASSERT_EQ(created.size(), 1u);
  // The "{}" default turns a missing reply into an empty object, so the type check fails with a
  // message instead of the parser throwing.
  const json reply = json::parse(created[0].value("opened", "{}"));
  ASSERT_EQ(reply.value("type", ""), "push_request_created") << reply.dump();
  const std::string id = reply.value("request_id", "");

  const auto list = pending();
  ASSERT_EQ(list.size(), 1u);
  const push_client::PushRequest& made = list[0];
  EXPECT_EQ(made.request_id, id);
  EXPECT_EQ(made.ip_address, "127.0.0.1");
  EXPECT_EQ(made.user_agent, "Hollistern Extension");
  EXPECT_EQ(made.location, std::nullopt);
  EXPECT_EQ(made.challenge, "");
  EXPECT_EQ(made.expires_at, made.timestamp + 300);
  ASSERT_EQ(notifications_.notify_calls().size(), 1u);
  EXPECT_EQ(notifications_.notify_calls()[0].summary, "Push Approval Request");

  // Still pending past its expiry: only an answer takes a request out of the list.
  clock_.advance(301s);
  // The clock stands one second past the 300 the request was given, yet it reads "pending". An id
  // that was not created reads "expired" and not as an error.
  auto statuses = run_bridge_client(authenticated(
      {sealed(status_request(id)), recv(kReplyWait), sealed(status_request("never-made")), recv(kReplyWait)}));
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0]["opened"], status_reply("pending"));
  EXPECT_EQ(statuses[1]["opened"], status_reply("expired"));

  ASSERT_TRUE(app_->push->lock()->send_approval(id, false));
  EXPECT_EQ(run_bridge_client(authenticated({sealed(status_request(id)), recv(kReplyWait)}))[0]["opened"],
            status_reply("denied"));
  // A second answer to the same id is accepted and replaces the first: "denied" becomes
  // "approved".
  ASSERT_TRUE(app_->push->lock()->send_approval(id, true));
  EXPECT_EQ(run_bridge_client(authenticated({sealed(status_request(id)), recv(kReplyWait)}))[0]["opened"],
            status_reply("approved"));
}

TEST_F(BridgePushRequests, AnyAuthenticatedPeerMayCreateOneAndAPageThatCannotBeToldIsTheError) {
  // Makes the emission of this one event fail with the given text, which must come back at the end
  // of the reply. The request also has an explicit null location, which is accepted like an absent
  // one.
  events_->refuse("push-request", "page closed");
  const auto created = run_bridge_client(
      authenticated({sealed(R"({"type":"trigger_local_push_request","site":"s","username":"u","location":null})"),
                     recv(kReplyWait)}));
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["opened"],
            error_reply("Failed to create push request: Failed to emit push-request event: page closed"));
  // Shows the order of the steps: the request is stored first, then the page is told, and the
  // desktop notification comes after that. A failure in the middle leaves the first done and the
  // last undone.
  EXPECT_EQ(pending().size(), 1u) << "the request stays pending";
  EXPECT_TRUE(notifications_.notify_calls().empty());
}

TEST_F(BridgePushRequests, AKeptCodeIsGivenAgainOnEveryRequestWhileUnlocked) {
  session_->unlock();
  app_->push->lock()->store_totp_code("r-1", SecretString("246802"));
  // Asking twice for r-1 shows that reading a code does not use it up; r-2 has none, and its error
  // names the id.
  const auto events = run_bridge_client(
      authenticated({sealed(push_code_request("r-1")), recv(kReplyWait), sealed(push_code_request("r-1")),
                     recv(kReplyWait), sealed(push_code_request("r-2")), recv(kReplyWait)}));
  ASSERT_EQ(events.size(), 3u);
  // Compared in full: unlike the totp_code reply, this one carries no signature.
  const std::string code = R"({"type":"push_totp_code","code":"246802"})";
  EXPECT_EQ(events[0]["opened"], code);
  EXPECT_EQ(events[1]["opened"], code);
  EXPECT_EQ(events[2]["opened"], error_reply("TOTP code not found for request: r-2"));
}

}  // namespace
}  // namespace hollistern::app::testing
