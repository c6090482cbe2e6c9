// The bridge's passkey requests against the real daemon through the independent Python client: the
// prompts that wait for the page's decision on a hand-driven sleeper and fake clock (approval,
// denial, expiry, the time-out with its expired request, two at once, a peer that leaves), the strict
// reading of stored results, and the listing, removal and active-credential requests with the
// daemon's failures as the peer reads them.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "app_testing/bridge_test_support.h"
#include "app_testing/dispatch_daemon_support.h"
#include "app_testing/enclave_test_support.h"
#include "bridge/passkey_requests.h"
#include "dispatch/approval_commands.h"

namespace hollistern::app::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using passkey_manager::PasskeyRequest;
using passkey_manager::PasskeyRequestStatus;

constexpr double kReplyWait = 60;
constexpr auto kGuard = 60s;  // how long a test waits for the bridge before it fails; never reached when it works

// Sleeps that take no real time: each moves the fake clock by its interval. While held (the start),
// a sleep waits until the test releases it, so the test can act while a handler waits; running free,
// sleeps end at once, so 600 of them pass in moments.
class HandSleeper final : public bridge::Sleeper {
 public:
  explicit HandSleeper(hollistern::testing::FakeClock& clock) : clock_(clock) {}

  // The fake clock moves before the sleep is registered, so once wait_for_held returns, the clock
  // already includes the interval of every sleep it counted. The method is const because the
  // Sleeper interface is, which is why the members it changes are mutable.
  asio::awaitable<void> sleep(std::chrono::milliseconds interval) const override {
    clock_.advance(interval);
    const auto executor = co_await asio::this_coro::executor;
    // With the latest possible expiry the timer does not end by itself, so a held sleep lasts
    // until release cancels it.
    asio::steady_timer timer(executor, asio::steady_timer::time_point::max());
    bool held = false;
    {
      // The lock ends with this block, before any co_await. Held across a suspension, it would
      // block release and the other sleeps, and the coroutine could not be resumed.
      std::lock_guard lock(mutex_);
      ++sleeps_;
      held = held_;
      if (held) {
        // The pointer refers to a timer in this coroutine's frame. It stays valid because the
        // coroutine cannot leave its wait before the cancellation that release posts, and release
        // drops the entry at the same time.
        waiting_.push_back({&timer, executor});
        changed_.notify_all();
      }
    }
    boost::system::error_code ignored;  // the release is the cancellation
    if (held) {
      // A cancelled wait completes with an error, which a plain use_awaitable would throw into the
      // bridge's handler. The redirect takes the error, so a release looks like a sleep that ended
      // normally.
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    } else {
      // Even a free sleep suspends once. Without this the polling handler would keep the loop to
      // itself through all its sleeps, and other work on it, such as socket reads, would get no
      // turn.
      co_await asio::post(executor, asio::use_awaitable);
    }
  }

  // Waits until `count` sleeps are held, or until `done` says that no sleep will come.
  void wait_for_held(std::size_t count, const std::function<bool()>& done = {}) const {
    // The guard uses real time, because the fake clock jumps with every sleep and says nothing
    // about how long the test has waited.
    const auto guard_ends = std::chrono::steady_clock::now() + kGuard;
    std::unique_lock lock(mutex_);
    while (waiting_.size() < count && !(done && done())) {
      // A failed assertion returns from this function only, and the calling test goes on with its
      // next line.
      ASSERT_LT(std::chrono::steady_clock::now(), guard_ends) << "no handler waits";
      changed_.wait_for(lock, 10ms);  // `done` is looked at again after each slice
    }
  }
  // Ends every held sleep.
  void release() const {
    // Clearing the list means that the next wait_for_held counts only sleeps begun after this
    // release. The sleeper stays in its held state, so a handler that polls again is stopped
    // again: one release lets each waiting handler take one more look.
    std::lock_guard lock(mutex_);
    // The cancel is posted to the sleep's own executor instead of being called here, on the test's
    // thread. A sleep registers itself just before it starts its wait, and a cancel that ran in
    // between would find nothing to cancel and leave the sleep waiting for good.
    for (const Held& held : waiting_) asio::post(held.executor, [timer = held.timer] { timer->cancel(); });
    waiting_.clear();
  }
  // This affects later sleeps only. One that is already held still needs release, so a test that
  // wants no stops calls this before it sends a request.
  void run_free() {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // Counts the sleeps begun since construction, held or free; release does not reset it.
  std::size_t sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  struct Held {
    // Not owned: the timer belongs to the frame of the sleeping coroutine.
    asio::steady_timer* timer;
    asio::any_io_executor executor;
  };
  hollistern::testing::FakeClock& clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<Held> waiting_;
  mutable std::size_t sleeps_ = 0;
  bool held_ = true;
};

// Writes bytes as the replies do, as an array of numbers: {42, 43} becomes [42,43].
std::string bytes_text(const Bytes& bytes) { return json(bytes).dump(); }

// Without a display name the member is still sent, with the value null, so the default also covers
// the reading of an explicit null. The site is the same text as the relying party id.
std::string create_request(const std::string& rp_id, const std::string& user, json display_name = nullptr) {
  return json({{"type", "create_passkey"},
               {"site", rp_id},
               {"rp_id", rp_id},
               {"user_id", {7, 8}},
               {"user_name", user},
               {"user_display_name", std::move(display_name)},
               {"challenge", {1, 2, 3}}})
      .dump();
}
// The three hash bytes come back as the challenge of the pending request, which the signing test
// checks.
std::string sign_request(const Bytes& credential_id, const std::string& rp_id) {
  return json({{"type", "sign_passkey_challenge"},
               {"credential_id", credential_id},
               {"rp_id", rp_id},
               {"client_data_hash", {4, 5, 6}}})
      .dump();
}
std::string rp_request(const std::string& type, const std::string& rp_id) {
  return json({{"type", type}, {"rp_id", rp_id}}).dump();
}
std::string set_active_request(const std::string& rp_id, const Bytes& credential_id) {
  return json({{"type", "set_active_passkey_for_rp"}, {"rp_id", rp_id}, {"credential_id", credential_id}}).dump();
}
std::string remove_request(const Bytes& credential_id) {
  return json({{"type", "remove_passkey"}, {"credential_id", credential_id}}).dump();
}
// Put together by hand because the bridge's replies are compared as text with the type first,
// while nlohmann's dump would sort the keys and write the message first. Only the message goes
// through dump, for its quotes and escapes.
std::string error_text(std::string_view message) {
  return R"({"type":"error","message":)" + json(message).dump() + "}";
}

class BridgePasskeyFixture : public BridgeFixture {
 protected:
  // The sleeper keeps a reference to the base fixture's clock, which exists by now because bases
  // are constructed before members.
  BridgePasskeyFixture() : BridgeFixture(/*main_window=*/true), sleeper_(std::make_shared<HandSleeper>(clock_)) {}

  // The server shares the fixture's sleeper, so holding and releasing it steers the waits inside
  // the server's handlers. A failed start ends this function only, not the test that called it.
  void start_passkey_server() {
    server_ =
        std::make_unique<bridge::IpcServer>(bridge::BridgeHandles{.app = app_, .token = token_, .sleeper = sleeper_});
    auto started = server_->start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }

  // The Python client on a thread of its own, so the test can decide while a handler waits.
  std::future<std::vector<json>> start_client(json steps) {
    // The async policy is needed: a deferred call would not start until get(), and wait_for_held
    // would wait for a request nobody sent. The script is built on the calling thread, before the
    // new one starts. The future's destructor waits for the client, so a test that returns early
    // still ends after its client has.
    return std::async(std::launch::async,
                      [script = authenticated(std::move(steps))] { return run_bridge_client(script); });
  }
  static std::vector<std::string> opened(const std::vector<json>& events) {
    std::vector<std::string> texts;
    // An event without an "opened" member is kept as its own JSON text, so a closed connection
    // shows up in a failed comparison instead of silently shortening the list.
    for (const json& event : events) texts.push_back(event.value("opened", event.dump()));
    return texts;
  }

  passkey_manager::SharedPasskeyManager& passkeys() { return *app_->passkeys; }
  // The manager's lock is a temporary that ends with this statement. Keeping it longer would block
  // the handler under test, which works on the same manager.
  std::vector<PasskeyRequest> pending() { return passkeys().lock()->get_pending_requests(); }
  // The one request a held handler waits for.
  PasskeyRequest the_pending_request() {
    auto requests = pending();
    EXPECT_EQ(requests.size(), 1u);
    // The size check does not stop the test, so an empty list yields a default request instead of
    // a read past its end.
    return requests.empty() ? PasskeyRequest{} : requests.front();
  }

  // The request id of the last "passkey-request" event.
  std::string announced_request_id() {
    std::string id;
    for (const std::string& event : events_->events()) {
      constexpr std::string_view kPrefix = "passkey-request ";
      if (event.starts_with(kPrefix)) id = json::parse(event.substr(kPrefix.size()))["request_id"];
    }
    EXPECT_FALSE(id.empty()) << "no passkey-request event";
    return id;
  }

  // Stands in for the page: the test runs the command directly on its own thread, against the same
  // application as the server, so the decision lands in the manager that the waiting handler
  // polls.
  dispatch::Call page_call(std::string_view command) { return dispatch::Call{*app_, runner_, options_, command}; }

  std::shared_ptr<HandSleeper> sleeper_;
  ManualRunner runner_;
  dispatch::DispatchOptions options_;
};

// The real daemon, its session open from the set-up, and the application unlocked.
class BridgePasskeysWithTheDaemon : public BridgePasskeyFixture {
 protected:
  // The daemon's client is put in place before the server starts, so no request can reach the
  // earlier one. Unlocking comes first too, since a locked application refuses the prompts.
  void SetUp() override {
    app_->enclave = std::make_shared<SharedEnclaveClient>(set_up_daemon(/*unlocked_once=*/false));
    session_->unlock();
    start_passkey_server();
  }

  // A passkey made straight in the daemon; its credential id.
  Bytes stored_passkey(const std::string& rp_id, const std::string& user, Bytes user_handle = {7}) {
    auto client = app_->enclave->lock();
    EXPECT_TRUE(client);
    if (!client) return {};
    auto created = create_passkey(client->client(), rp_id, rp_id, user, user_handle, std::nullopt);
    EXPECT_TRUE(created) << error_of(created);
    if (!created) return {};
    auto id = hollistern::json::Codec<Bytes>::read(*created->find("credential_id"));
    return id ? *id : Bytes{};
  }
  // The daemon's whole list as compact JSON.
  std::string daemon_list() {
    auto client = app_->enclave->lock();
    EXPECT_TRUE(client);
    if (!client) return "";
    auto listed = list_passkeys(client->client());
    EXPECT_TRUE(listed) << error_of(listed);
    return listed ? std::string(hollistern::json::write(hollistern::json::Value::array(*listed)).view()) : "";
  }
};

// Follows one creation from prompt to reply. While the sleeper holds the handler, the test checks
// the request, the event and the window, approves as the page would, and then lets the handler
// find the decision.
TEST_F(BridgePasskeysWithTheDaemon, AnApprovedCreationAnswersTheDaemonsNewPasskeyAndKeepsTheWindowOnTop) {
  auto client = start_client({sealed(create_request("example.com", "alice")), recv(kReplyWait)});
  sleeper_->wait_for_held(1);
  const PasskeyRequest request = the_pending_request();
  EXPECT_EQ(request.rp_id, "example.com");
  EXPECT_EQ(request.username, "alice");
  EXPECT_EQ(request.user_display_name, std::nullopt) << "a null display name is taken as none";
  EXPECT_EQ(request.version, std::nullopt);
  EXPECT_EQ(request.user_handle, (Bytes{7, 8}));
  EXPECT_EQ(events_->events(),
            std::vector<std::string>{R"(passkey-request {"request_id":")" + request.request_id + R"("})"});
  EXPECT_EQ(window_->calls(),
            (std::vector<std::string>{"unminimize", "show", "move TopRight", "always_on_top true", "focus"}));

  auto approved =
      dispatch::approve_passkey_creation(page_call("approve_passkey_creation"), request.request_id, std::nullopt);
  ASSERT_TRUE(approved) << approved.error().message();
  // Read while the handler is still held, so the stored result can be compared with the reply no
  // matter what the handler does with the request when it answers.
  const std::optional<hollistern::json::Value> result = passkeys().lock()->get_request_result(request.request_id);
  ASSERT_TRUE(result);
  sleeper_->release();

  const auto replies = opened(client.get());
  ASSERT_EQ(replies.size(), 1u);
  const json reply = json::parse(replies[0]);
  EXPECT_EQ(reply["type"], "passkey_created");
  // The expected bytes come from the stored result because the daemon makes new ones for each
  // passkey. Both sides are parsed, so the order of keys plays no part.
  const json stored = json::parse(hollistern::json::write(*result).view());
  for (const char* member : {"credential_id", "public_key", "attestation_object"}) {
    EXPECT_EQ(reply[member], stored[member]) << member;
    EXPECT_FALSE(reply[member].empty()) << member;
  }
  // Both texts are compact JSON, so the credential's array can be searched for as it stands.
  EXPECT_NE(daemon_list().find(reply["credential_id"].dump()), std::string::npos);
  // On this path the window calls still end with "focus". A refusal while locked instead ends with
  // "always_on_top false".
  EXPECT_EQ(window_->calls().back(), "focus") << "the prompt's always-on-top was switched off again";
}

TEST_F(BridgePasskeysWithTheDaemon, TwoCreationsAtOnceAreApartAndEachAnswersFromItsOwnRequest) {
  auto first = start_client({sealed(create_request("a.com", "ann", "Ann")), recv(kReplyWait)});
  auto second = start_client({sealed(create_request("a.com", "bob", "Bob")), recv(kReplyWait)});
  // Both handlers have to be held before the listing is read; with one, the second request might
  // not exist yet.
  sleeper_->wait_for_held(2);
  const auto requests = pending();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].request_id, requests[1].request_id);
  // The clients run on threads of their own, so either request may come first. The user name, not
  // the position, decides which one is approved.
  for (const PasskeyRequest& request : requests) {
    if (request.username == "ann") {
      EXPECT_EQ(request.user_display_name, "Ann");
      ASSERT_TRUE(
          dispatch::approve_passkey_creation(page_call("approve_passkey_creation"), request.request_id, std::nullopt));
    } else {
      ASSERT_TRUE(dispatch::deny_passkey_request(page_call("deny_passkey_request"), request.request_id));
    }
  }
  // One release ends both sleeps, and each handler then finds the decision on its own request id.
  sleeper_->release();
  const auto created = opened(first.get());
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].starts_with(R"({"type":"passkey_created","credential_id":[)")) << created[0];
  EXPECT_EQ(opened(second.get()), std::vector<std::string>{error_text("Passkey request denied by user")});
  EXPECT_NE(daemon_list().find(R"("username":"ann")"), std::string::npos);
  EXPECT_EQ(daemon_list().find(R"("username":"bob")"), std::string::npos);
}

// The handler is held while the clock passes the request's lifetime and the test lists the pending
// requests. Its next look must then answer that the request expired, with a different text for
// creating and for signing.
TEST_F(BridgePasskeysWithTheDaemon, ARequestThatAPendingListingExpiredAnswersExpired) {
  struct Case {
    std::string message;
    std::string expired;
  };
  const Case cases[] = {{create_request("a.com", "ann"), "Passkey request expired"},
                        {sign_request({1, 2}, "a.com"), "Authentication request expired"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expired);
    auto client = start_client({sealed(c.message), recv(kReplyWait)});
    sleeper_->wait_for_held(1);
    // One second past the lifetime, on top of the interval the held sleep has already added, puts
    // the request clearly over the limit instead of on it.
    clock_.advance(std::chrono::seconds(passkey_manager::kRequestLifetimeSeconds + 1));
    EXPECT_TRUE(pending().empty()) << "the listing kept an overdue request";
    sleeper_->release();
    EXPECT_EQ(opened(client.get()), std::vector<std::string>{error_text(c.expired)});
  }
}

TEST_F(BridgePasskeysWithTheDaemon, AWaitThatGivesUpAt300SecondsExpiresTheRequestSoALateApprovalMakesNoPasskey) {
  // Set before the client runs, so that not even the first sleep is held. Nobody makes a decision
  // here, and so the client can run on the test's own thread.
  sleeper_->run_free();
  const std::uint64_t started = clock_.unix_millis();
  const auto replies =
      opened(run_bridge_client(authenticated({sealed(create_request("late.com", "ann")), recv(kReplyWait)})));
  EXPECT_EQ(replies, std::vector<std::string>{error_text("Passkey request timed out")});
  EXPECT_EQ(sleeper_->sleeps(), bridge::kPasskeyPollLimit);
  // With 600 polls, each sleep moves the clock by 500 ms: 600 × 500 = 300,000 ms. No real time
  // enters into it, so the comparison can be exact.
  EXPECT_EQ(clock_.unix_millis() - started, 300'000u);

  // The request is still held, but no longer pending: the page's approval is refused and the daemon's
  // passkeys stay as they were.
  const std::string request_id = announced_request_id();
  EXPECT_EQ(passkeys().lock()->get_request_status(request_id), PasskeyRequestStatus::Expired);
  // Comparing the list before and after shows that the late approval made nothing; the check
  // against "[]" shows that the timed-out wait had made nothing either.
  const std::string before = daemon_list();
  auto late = dispatch::approve_passkey_creation(page_call("approve_passkey_creation"), request_id, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), dispatch::kRequestNoLongerPending);
  EXPECT_EQ(daemon_list(), before);
  EXPECT_EQ(before, "[]");
}

TEST_F(BridgePasskeysWithTheDaemon, ASigningRequestNamesTheCredentialsUserAndAnswersTheSignature) {
  // The handle differs from the helper's default {7}, so finding [42,43] in the reply shows that
  // it belongs to this passkey.
  const Bytes credential = stored_passkey("example.com", "alice", {42, 43});
  auto client = start_client({sealed(sign_request(credential, "example.com")), recv(kReplyWait)});
  sleeper_->wait_for_held(1);
  const PasskeyRequest request = the_pending_request();
  EXPECT_EQ(request.request_type, passkey_manager::PasskeyRequestType::Sign);
  EXPECT_EQ(request.username, "alice");
  EXPECT_EQ(request.site, "example.com");
  EXPECT_EQ(request.credential_id, credential);
  EXPECT_EQ(request.challenge, (Bytes{4, 5, 6}));
  // The prompt carries no user handle, yet the reply below does.
  EXPECT_TRUE(request.user_handle.empty());
  ASSERT_TRUE(dispatch::approve_passkey_authentication(page_call("approve_passkey_authentication"), request.request_id,
                                                       std::nullopt, std::nullopt));
  sleeper_->release();
  const auto replies = opened(client.get());
  ASSERT_EQ(replies.size(), 1u);
  const json reply = json::parse(replies[0]);
  EXPECT_EQ(reply["type"], "passkey_challenge_signed");
  EXPECT_EQ(reply["credential_id"], json(credential));
  EXPECT_EQ(reply["user_handle"], json({42, 43}));
  EXPECT_FALSE(reply["signature"].empty());
  EXPECT_FALSE(reply["authenticator_data"].empty());

  // A credential the daemon does not list: the prompt names an unknown user; denied.
  auto unknown = start_client({sealed(sign_request({9, 9}, "example.com")), recv(kReplyWait)});
  // The release above emptied the list of held sleeps and the first handler has answered, so the
  // sleep found here belongs to the second request.
  sleeper_->wait_for_held(1);
  const PasskeyRequest other = the_pending_request();
  EXPECT_EQ(other.username, "Unknown User");
  ASSERT_TRUE(dispatch::deny_passkey_request(page_call("deny_passkey_request"), other.request_id));
  sleeper_->release();
  EXPECT_EQ(opened(unknown.get()), std::vector<std::string>{error_text("Authentication request denied by user")});
}

TEST_F(BridgePasskeysWithTheDaemon, APeerThatLeavesWhileItsRequestWaitsEndsTheWaitAndExpiresTheRequest) {
  auto client = start_client({sealed(create_request("gone.com", "ann")), {{"op", "close"}}});
  sleeper_->wait_for_held(1);
  // The id is taken while the request is still pending; later the pending list would not have it.
  const std::string request_id = the_pending_request().request_id;
  (void)client.get();  // the client has closed its end
  // The loop learns of the close on its own; each look after it ends the wait.
  auto ended = [&] { return passkeys().lock()->get_request_status(request_id) != PasskeyRequestStatus::Pending; };
  // Each round allows one more look. The poll limit bounds the rounds, since a handler that missed
  // the close would give up by then anyway.
  for (unsigned i = 0; i < bridge::kPasskeyPollLimit && !ended(); ++i) {
    sleeper_->release();
    sleeper_->wait_for_held(1, ended);
  }
  EXPECT_EQ(passkeys().lock()->get_request_status(request_id), PasskeyRequestStatus::Expired);
  // A wait that ran to its time-out would leave the same Expired status. The small number of
  // sleeps is what shows that the close ended it.
  EXPECT_LT(sleeper_->sleeps(), 10u) << "the wait went on long after the peer left";
  const std::string before = daemon_list();
  auto late = dispatch::approve_passkey_creation(page_call("approve_passkey_creation"), request_id, std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), dispatch::kRequestNoLongerPending);
  EXPECT_EQ(daemon_list(), before);
}

// The sleeper is still held here, so a request that got as far as a prompt would wait without a
// release and no reply would come. An immediate refusal is the only way through the loop.
TEST_F(BridgePasskeysWithTheDaemon, WhileLockedThePromptsAndTheRemovalAreRefusedAndTheWindowComesForward) {
  const Bytes credential = stored_passkey("example.com", "alice");
  const std::string stored = daemon_list();
  session_->lock();
  const std::string messages[] = {create_request("example.com", "bob"), sign_request(credential, "example.com"),
                                  remove_request(credential)};
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    // Cleared for each message, so the exact comparisons below see the effects of that one refusal
    // and none from locking or from the message before.
    events_->clear();
    window_->clear();
    EXPECT_EQ(opened(run_bridge_client(authenticated({sealed(message), recv(kReplyWait)}))),
              std::vector<std::string>{error_text("Desktop app is locked. Please unlock first.")});
    EXPECT_EQ(events_->events(), std::vector<std::string>{"session-locked null"});
    EXPECT_EQ(window_->calls(), (std::vector<std::string>{"unminimize", "show", "move TopRight", "focus",
                                                          "always_on_top true", "always_on_top false"}));
  }
  // Checked after the loop, so it covers all three messages together.
  EXPECT_EQ(passkeys().lock()->request_count(), 0u) << "a request was made while locked";
  EXPECT_EQ(daemon_list(), stored) << "a passkey was removed while locked";

  // The listing and the active-credential table answer whether locked or not.
  const auto replies = opened(
      run_bridge_client(authenticated({sealed(rp_request("get_active_passkey_for_rp", "example.com")), recv(kReplyWait),
                                       sealed(R"({"type":"list_passkeys"})"), recv(kReplyWait)})));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], R"({"type":"active_passkey","credential_id":null})");
  EXPECT_TRUE(replies[1].starts_with(R"({"type":"passkeys","passkeys":[{)")) << replies[1];
}

// A stored result is read strictly: every byte member the reply needs must be an array of integers
// 0 to 255. The signing fallbacks stand in only for members that are left out.
TEST_F(BridgePasskeysWithTheDaemon, StoredResultsAreReadStrictly) {
  struct Case {
    std::string message;
    std::string result;
    std::string reply;
  };
  const std::string create = create_request("strict.com", "ann");
  const std::string sign = sign_request({9, 9}, "strict.com");
  auto invalid = [](std::string_view member) { return error_text("Invalid passkey result: " + std::string(member)); };
  // The reply names the first member that fails, in the order the reply needs them: {} names
  // credential_id, and a result without public_key names that one. 1e2 equals 100 but is not
  // written as an integer, so it is refused. A null signed_credential_id counts as left out and
  // gives the requested [9,9]; an empty array is a value and gives []. A missing
  // signed_user_handle gives []. Members the reply has no place for are dropped.
  const Case cases[] = {
      {create, R"({})", invalid("credential_id")},
      {create, R"([1,2])", invalid("credential_id")},
      {create, R"({"credential_id":[1,300],"public_key":[],"attestation_object":[]})", invalid("credential_id")},
      {create, R"({"credential_id":[1,-1],"public_key":[],"attestation_object":[]})", invalid("credential_id")},
      {create, R"({"credential_id":[2.5],"public_key":[],"attestation_object":[]})", invalid("credential_id")},
      {create, R"({"credential_id":["a"],"public_key":[],"attestation_object":[]})", invalid("credential_id")},
      {create, R"({"credential_id":[1],"attestation_object":[3]})", invalid("public_key")},
      {create, R"({"credential_id":[1],"public_key":[2],"attestation_object":"AwQ="})", invalid("attestation_object")},
      {create, R"({"credential_id":[1,255],"public_key":[2],"attestation_object":[3],"authenticator_data":[4]})",
       R"({"type":"passkey_created","credential_id":[1,255],"public_key":[2],"attestation_object":[3]})"},
      {sign, R"({"authenticator_data":[1]})", invalid("signature")},
      {sign, R"({"signature":[1],"authenticator_data":[256]})", invalid("authenticator_data")},
      {sign, R"({"signature":[1],"authenticator_data":null})", invalid("authenticator_data")},
      {sign, R"({"signature":[1],"authenticator_data":[2],"signed_user_handle":[true]})",
       invalid("signed_user_handle")},
      {sign, R"({"signature":[1],"authenticator_data":[2],"signed_credential_id":[1e2]})",
       invalid("signed_credential_id")},
      {sign, R"({"signature":[1],"authenticator_data":[2],"signed_credential_id":null})",
       R"({"type":"passkey_challenge_signed","credential_id":[9,9],"authenticator_data":[2],"signature":[1],"user_handle":[]})"},
      {sign, R"({"signature":[1],"authenticator_data":[2],"signed_credential_id":[],"signed_user_handle":[5]})",
       R"({"type":"passkey_challenge_signed","credential_id":[],"authenticator_data":[2],"signature":[1],"user_handle":[5]})"},
  };
  // All cases share one connection, which also shows that an invalid result does not end it. The
  // client sends a message only after it has the reply to the one before, so one request is
  // pending at a time.
  json steps = json::array();
  for (const Case& c : cases) {
    steps.push_back(sealed(c.message));
    steps.push_back(recv(kReplyWait));
  }
  auto client = start_client(steps);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    sleeper_->wait_for_held(1);
    auto result = hollistern::json::parse(c.result);
    ASSERT_TRUE(result);
    const std::string request_id = the_pending_request().request_id;
    // Stores the result in the manager directly, without the approval command and the daemon,
    // because a working daemon would not produce these shapes.
    ASSERT_TRUE(passkeys().lock()->approve_request(request_id, std::move(*result)));
    sleeper_->release();
  }
  const auto replies = opened(client.get());
  ASSERT_EQ(replies.size(), std::size(cases));
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], cases[i].reply) << cases[i].result;
}

TEST_F(BridgePasskeysWithTheDaemon, ListingSelectionAndRemoval) {
  const Bytes ann = stored_passkey("a.com", "ann");
  const Bytes bob = stored_passkey("a.com", "bob");
  const Bytes zed = stored_passkey("b.org", "zed");
  const std::string listed = daemon_list();
  // The exchanges run in order on one connection and build on each other. An empty credential is a
  // choice of its own, answered as [] and not as null. A credential may be chosen for a relying
  // party it does not belong to, as zed is for a.com, until ann replaces it. Names are compared
  // exactly: choosing for "b.org." leaves "b.org" at null. Removing ann clears a.com and A.com,
  // while bob stays chosen for "b.org.".
  const std::vector<std::pair<std::string, std::string>> exchanges = {
      {rp_request("get_active_passkey_for_rp", "a.com"), R"({"type":"active_passkey","credential_id":null})"},
      {set_active_request("a.com", {}), R"({"type":"active_passkey_set"})"},
      {rp_request("get_active_passkey_for_rp", "a.com"), R"({"type":"active_passkey","credential_id":[]})"},
      {set_active_request("a.com", zed), R"({"type":"active_passkey_set"})"},
      {set_active_request("a.com", ann), R"({"type":"active_passkey_set"})"},
      {set_active_request("A.com", ann), R"({"type":"active_passkey_set"})"},
      {set_active_request("b.org.", bob), R"({"type":"active_passkey_set"})"},
      {rp_request("get_active_passkey_for_rp", "a.com"),
       R"({"type":"active_passkey","credential_id":)" + bytes_text(ann) + "}"},
      {rp_request("get_active_passkey_for_rp", "b.org"), R"({"type":"active_passkey","credential_id":null})"},
      // Passed on as the daemon listed them; the bridge writes an entry's keys in ascending order.
      {R"({"type":"list_passkeys"})", R"({"type":"passkeys","passkeys":)" + json::parse(listed).dump() + "}"},
      {rp_request("get_passkeys_for_rp", "none.org"),
       R"({"type":"passkeys_for_rp","passkeys":[],"active_credential_id":null})"},
      {remove_request(ann), R"({"type":"success","message":"Passkey removed successfully"})"},
      // Every choice that named the removed passkey is gone, whichever relying party it was made for.
      {rp_request("get_active_passkey_for_rp", "a.com"), R"({"type":"active_passkey","credential_id":null})"},
      {rp_request("get_active_passkey_for_rp", "A.com"), R"({"type":"active_passkey","credential_id":null})"},
      {rp_request("get_active_passkey_for_rp", "b.org."),
       R"({"type":"active_passkey","credential_id":)" + bytes_text(bob) + "}"},
  };
  json steps = json::array();
  for (const auto& [message, reply] : exchanges) {
    steps.push_back(sealed(message));
    steps.push_back(recv(kReplyWait));
  }
  // These two come after the table because their replies hold values known only at run time, so
  // they are examined member by member.
  steps.push_back(sealed(rp_request("get_passkeys_for_rp", "a.com")));
  steps.push_back(recv(kReplyWait));
  steps.push_back(sealed(remove_request(ann)));
  steps.push_back(recv(kReplyWait));
  const auto replies = opened(run_bridge_client(authenticated(steps)));
  ASSERT_EQ(replies.size(), exchanges.size() + 2);
  for (std::size_t i = 0; i < exchanges.size(); ++i) EXPECT_EQ(replies[i], exchanges[i].second) << exchanges[i].first;

  // The remaining passkey of a.com with its eight keys, as the daemon lists it; no active credential.
  const json for_rp = json::parse(replies[exchanges.size()]);
  EXPECT_EQ(for_rp["type"], "passkeys_for_rp");
  EXPECT_EQ(for_rp["active_credential_id"], nullptr);
  ASSERT_EQ(for_rp["passkeys"].size(), 1u);
  const json& entry = for_rp["passkeys"][0];
  EXPECT_EQ(entry["credential_id"], json(bob));
  EXPECT_EQ(entry["username"], "bob");
  std::vector<std::string> keys;
  // nlohmann keeps an object's keys sorted, so the names arrive in ascending order and can be
  // compared with a fixed list.
  for (const auto& [key, value] : entry.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"counter", "created_at", "credential_id", "last_used_at", "rp_id",
                                            "user_handle", "username", "version"}));
  // Index 1 is bob, who was made second.
  EXPECT_EQ(json::parse(listed)[1], entry) << "the entry differs from the daemon's listing";

  // A second removal: the daemon's refusal behind the phrase, once.
  const std::string again = json::parse(replies.back())["message"];
  EXPECT_TRUE(again.starts_with("Failed to remove passkey: ")) << again;
  EXPECT_EQ(again.find("Failed to remove passkey: Failed to remove passkey: Failed"), std::string::npos) << again;
}

// A daemon that answers every command with the line the test set: for the answers the real daemon
// does not give to passkey commands (a lapsed session, a reply of another kind).
class ScriptedPasskeyDaemon {
 public:
  ScriptedPasskeyDaemon() : daemon_([this](FakeConnection& c, int) { serve(c); }) {}
  EnclaveClient take_client() { return daemon_.take_client(); }
  // The protocol's reply ends at a newline, so one is added here. The call waits while a
  // connection is being served, because serve keeps the mutex until that connection closes; the
  // text therefore cannot change in the middle of an exchange.
  void reply_with(std::string line) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(line) + "\n";
  }

 private:
  // Answers one request per connection. The request has to be read first, but its type makes no
  // difference to the reply.
  void serve(FakeConnection& c) {
    if (!c.handshake() || !c.read_request_type()) return;
    std::lock_guard lock(mutex_);
    c.send(reply_);
    c.wait_for_close();
  }
  std::mutex mutex_;
  std::string reply_;
  // Declared last, so it is constructed after the mutex and the reply that its handler uses, and
  // destroyed before them.
  PrivateFakeDaemon daemon_;
};

class BridgePasskeysWithAScriptedDaemon : public BridgePasskeyFixture {
 protected:
  void SetUp() override {
    app_->enclave = std::make_shared<SharedEnclaveClient>(daemon_.take_client());
    session_->unlock();
    start_passkey_server();
  }
  ScriptedPasskeyDaemon daemon_;
};

// Runs three kinds of daemon answer through three requests. SessionLocked and SessionExpired both
// become SESSION_LOCKED and lock the application; an unexpected kind and an ordinary error leave
// it unlocked. In each case the phrase comes once, followed by the cause: "boom" for a listing
// becomes "Failed to list passkeys: boom".
TEST_F(BridgePasskeysWithAScriptedDaemon, TheDaemonsFailuresReachThePeerBehindEachPhraseOnce) {
  struct Case {
    std::string daemon_reply;
    std::string message;
    std::string reply;
    bool locks;
  };
  const std::string list = R"({"type":"list_passkeys"})";
  const std::string for_rp = rp_request("get_passkeys_for_rp", "a.com");
  const std::string remove = remove_request({1});
  const Case cases[] = {
      {R"({"type":"SessionLocked"})", list, "Failed to list passkeys: SESSION_LOCKED", true},
      {R"({"type":"SessionExpired"})", for_rp, "Failed to get passkeys for RP: SESSION_LOCKED", true},
      {R"({"type":"SessionLocked"})", remove, "Failed to remove passkey: SESSION_LOCKED", true},
      {R"({"type":"NoteDeleted"})", list, "Failed to list passkeys: Unexpected response from enclave", false},
      {R"({"type":"NoteDeleted"})", for_rp, "Failed to get passkeys for RP: Unexpected response from enclave", false},
      {R"({"type":"NoteDeleted"})", remove, "Failed to remove passkey: Unexpected response from enclave", false},
      {R"({"type":"Error","message":"boom"})", list, "Failed to list passkeys: boom", false},
      {R"({"type":"Error","message":"boom"})", for_rp, "Failed to get passkeys for RP: boom", false},
      {R"({"type":"Error","message":"boom"})", remove, "Failed to remove passkey: boom", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daemon_reply + " " + c.message);
    // An earlier case may have locked the session. The events are cleared after this, so whatever
    // unlocking reports does not count.
    session_->unlock();
    events_->clear();
    daemon_.reply_with(c.daemon_reply);
    EXPECT_EQ(opened(run_bridge_client(authenticated({sealed(c.message), recv(kReplyWait)}))),
              std::vector<std::string>{error_text(c.reply)});
    EXPECT_EQ(session_->is_unlocked(), !c.locks);
    EXPECT_EQ(events_->events(),
              c.locks ? std::vector<std::string>{"session-locked null"} : std::vector<std::string>{});
  }
}

TEST_F(BridgePasskeyFixture, WithoutADaemonTheStoreRequestsAnswerTheConnectionsTextAndTheTableStillWorks) {
  start_passkey_server();
  session_->unlock();
  // Asked of the client at run time instead of written out, so the test does not depend on the
  // wording of a connection error.
  std::string cause;  // what the enclave client says when it cannot reach a daemon
  {
    // The block gives the enclave lock back before the bridge's handlers need it; held any longer,
    // it would keep their requests waiting.
    auto client = app_->enclave->lock();
    ASSERT_TRUE(client);
    auto failed = list_passkeys(client->client());
    ASSERT_FALSE(failed);
    cause = failed.error().message();
  }
  const auto replies = opened(run_bridge_client(authenticated(
      {sealed(R"({"type":"list_passkeys"})"), recv(kReplyWait), sealed(rp_request("get_passkeys_for_rp", "a.com")),
       recv(kReplyWait), sealed(remove_request({1})), recv(kReplyWait), sealed(set_active_request("a.com", {3})),
       recv(kReplyWait), sealed(rp_request("get_active_passkey_for_rp", "a.com")), recv(kReplyWait)})));
  EXPECT_EQ(replies, (std::vector<std::string>{
                         error_text("Failed to list passkeys: " + cause),
                         error_text("Failed to get passkeys for RP: " + cause),
                         error_text("Failed to remove passkey: " + cause),
                         R"({"type":"active_passkey_set"})",
                         R"({"type":"active_passkey","credential_id":[3]})",
                     }));
  // A daemon that cannot be reached is not a lapsed session, so the application stays unlocked.
  EXPECT_TRUE(session_->is_unlocked());
}

// A poisoned enclave-client lock may guard a half-changed client: the requests that need it end the
// connection without a reply, and the table requests still answer.
TEST_F(BridgePasskeyFixture, APoisonedEnclaveLockEndsTheConnectionOfEveryRequestThatNeedsIt) {
  start_passkey_server();
  session_->unlock();
  try {
    // The guard is destroyed while the exception unwinds the block, and that is what poisons the
    // lock. Leaving the block normally would not.
    auto held = app_->enclave->lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(app_->enclave->poisoned());
  const std::string messages[] = {R"({"type":"list_passkeys"})", rp_request("get_passkeys_for_rp", "a.com"),
                                  remove_request({1}), sign_request({1}, "a.com")};
  // Each message gets a connection of its own, because the one before has been ended by the
  // bridge.
  for (const std::string& message : messages) {
    SCOPED_TRACE(message);
    const auto events = run_bridge_client(authenticated({sealed(message), recv(kReplyWait)}));
    // The single event must be the close. A reply, even an error, would appear as an event too and
    // fail the count.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event"], "closed");
  }
  // The signing request is among the messages, so this also shows that it failed before a prompt
  // was made: it needs the daemon's list to name the user.
  EXPECT_EQ(passkeys().lock()->request_count(), 0u);
  EXPECT_EQ(opened(run_bridge_client(
                authenticated({sealed(rp_request("get_active_passkey_for_rp", "a.com")), recv(kReplyWait)}))),
            std::vector<std::string>{R"({"type":"active_passkey","credential_id":null})"});
}

}  // namespace
}  // namespace hollistern::app::testing
