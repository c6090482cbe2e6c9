// The bridge's password requests through the independent Python client, with the real session
// manager on a fake clock, the real daemon (or a scripted stand-in for replies the daemon never
// gives), the test environment's key store holding the signing key, and a mock notification server
// on the test bus: the site keys, the session code gate of each frequency mode, a site's own TOTP
// configuration, the locked application, the codes' lifetime and form, the notification and the
// page's event, the two signed payloads verified by openssl, the host's code of a browser session,
// the counter and its password under one lock hold, the daemon's lapsed session, and the failure
// texts.
#include "bridge/password_requests.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app_testing/bridge_test_support.h"
#include "app_testing/dispatch_daemon_support.h"
#include "app_testing/notification_test_support.h"
#include "app_testing/signature_test_support.h"
#include "app_testing/vault_test_support.h"
#include "hollistern/keystore.h"
#include "setup/signing_key.h"

namespace hollistern::app::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Calls = std::vector<std::string>;
using bridge::kInvalidTotpCode;

constexpr double kReplyWait = 60;
// The device signing key the tests store, and its public half.
constexpr char kSigningSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kSigningPublicHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

std::string password_request(std::string_view site, std::string_view session_id = "tab-1",
                             std::optional<std::string> url = std::nullopt) {
  json request = {{"type", "password_request"}, {"session_id", session_id}, {"site", site}, {"username", "alice"}};
  if (url) request["url"] = *url;
  return request.dump();
}
std::string totp_submitted(std::string_view code, std::string_view site, std::string_view session_id = "tab-1") {
  return json({{"type", "totp_submitted"},
               {"session_id", session_id},
               {"totp_code", code},
               {"site", site},
               {"username", "alice"}})
      .dump();
}
std::string totp_established(std::string_view code, std::string_view site, std::string_view session_id = "b-1") {
  return json({{"type", "totp_established"},
               {"session_id", session_id},
               {"totp_code", code},
               {"site", site},
               {"username", "alice"},
               {"expires_in", 86400}})
      .dump();
}

// The reply as the bridge writes it: "type" first. The texts here need no escapes.
std::string error_reply(std::string_view message) {
  return R"({"type":"error","message":")" + std::string(message) + "\"}";
}
std::string totp_required(std::string_view session_id, std::optional<std::uint64_t> time_since_last) {
  return std::string(R"({"type":"totp_required","session_id":")") + std::string(session_id) +
         R"(","message":"TOTP code required for authentication.","time_since_last":)" +
         (time_since_last ? std::to_string(*time_since_last) : "null") + "}";
}

// The window requests of show_window_with_position at the default corner.
const Calls kBroughtForward = {"unminimize",         "show", "move TopRight", "focus", "always_on_top true",
                               "always_on_top false"};

void set_mode(session::SessionManager& session, TotpFrequencyMode mode) {
  SessionSettings settings = session.get_settings();
  settings.totp_frequency_mode = mode;
  ASSERT_TRUE(session.update_settings(settings));
}

// A bridge over the recording window and events; the enclave client as a test gives it.
class PasswordBridge : public BridgeFixture {
 protected:
  PasswordBridge() : BridgeFixture(/*main_window=*/true) {}

  void store_signing_key() {
    ASSERT_TRUE(keystore::write(setup::kSigningKeyService, setup::kSigningKeyAccount, kSigningSeedHex));
    setup::forget_signing_key();
  }

  // The opened text of each reply to `requests`, sent in order on one connection; "closed" when
  // the bridge ended the connection instead.
  std::vector<std::string> replies_to(const std::vector<std::string>& requests) {
    json steps = json::array();
    for (const auto& request : requests) {
      steps.push_back(sealed(request));
      steps.push_back(recv(kReplyWait));
    }
    std::vector<std::string> out;
    for (const auto& event : run_bridge_client(authenticated(steps))) {
      out.push_back(event.value("event", "") == "closed" ? "closed" : event.value("opened", ""));
    }
    return out;
  }
  std::string reply_to(const std::string& request) {
    const auto replies = replies_to({request});
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? std::string() : replies[0];
  }

  // The members of the events named `name`, in order.
  std::vector<json> payloads_of(std::string_view name) const {
    std::vector<json> out;
    const std::string prefix = std::string(name) + " ";
    for (const auto& event : events_->events()) {
      if (event.starts_with(prefix)) out.push_back(json::parse(event.substr(prefix.size())));
    }
    return out;
  }
  // The six digits of the last session code shown in the page.
  std::string last_code() const {
    const auto shown = payloads_of("totp-display");
    EXPECT_FALSE(shown.empty()) << "no code was shown";
    if (shown.empty()) return {};
    std::string code = shown.back()["totp_code"];
    EXPECT_EQ(code.size(), 7u) << code;
    return code.size() == 7 ? code.substr(0, 3) + code.substr(4) : code;
  }
  // A six-digit code other than `code`.
  static std::string other_than(const std::string& code) { return code == "100000" ? "100001" : "100000"; }
};

// ---- Against the real daemon ---------------------------------------------------------------------

class PasswordBridgeWithTheDaemon : public PasswordBridge {
 protected:
  void SetUp() override {
    EnclaveClient client = set_up_daemon(/*unlocked_once=*/false);
    auto unlocked = app::unlock_session(client, kPepper);  // the daemon's session, which derives passwords
    ASSERT_TRUE(unlocked) << error_of(unlocked);
    app_->enclave = std::make_shared<SharedEnclaveClient>(std::move(client));
    store_signing_key();
    session_->unlock();
    start_server();
  }

  // The password of a "password_generated" reply, after checking the reply's other members.
  std::string released(const std::string& reply, std::string_view session_id = "tab-1") {
    const json r = json::parse(reply);
    EXPECT_EQ(r.value("type", ""), "password_generated") << reply;
    EXPECT_EQ(r.value("session_id", ""), session_id) << reply;
    EXPECT_EQ(r.value("username", ""), "alice") << reply;
    const std::string password = r.value("password", "");
    EXPECT_FALSE(password.empty()) << reply;
    return password;
  }

  void add_own_totp(std::string_view site) {
    auto client = app_->enclave->lock();
    ASSERT_TRUE(client);
    command::AddTotpConfig config;
    config.site = std::string(site);
    config.username = "alice";
    config.secret = SecretString("JBSWY3DPEHPK3PXP");
    ASSERT_TRUE(add_totp_config(client->client(), std::move(config)));
  }
};

TEST_F(PasswordBridgeWithTheDaemon, EachFrequencyModeAsksForASessionCodeWhenItIsDue) {
  // "Always": every request is challenged, also right after a good code.
  EXPECT_EQ(reply_to(password_request("example.com")), totp_required("tab-1", std::nullopt));
  const std::string first = released(reply_to(totp_submitted(last_code(), "example.com")));
  EXPECT_EQ(reply_to(password_request("example.com")), totp_required("tab-1", std::nullopt));

  // "OncePerSession": one good code opens every site until the session is locked.
  set_mode(*session_, TotpFrequencyMode::OncePerSession);
  session_->lock();
  session_->unlock();
  EXPECT_EQ(reply_to(password_request("example.com")), totp_required("tab-1", 0));
  EXPECT_EQ(released(reply_to(totp_submitted(last_code(), "example.com"))), first);
  events_->clear();
  EXPECT_EQ(released(reply_to(password_request("example.com", "tab-2")), "tab-2"), first);
  EXPECT_TRUE(released(reply_to(password_request("other.example"))) != first);
  EXPECT_TRUE(payloads_of("totp-display").empty()) << "a code was shown though none was due";
  clock_.advance(session::kCodeIssueWindow);  // the pair has had its three codes of this minute
  session_->lock();
  session_->unlock();
  EXPECT_EQ(reply_to(password_request("example.com")), totp_required("tab-1", 0));

  // "TimeBased", 15 minutes: exactly 900 s after the good code still passes, 901 s does not.
  set_mode(*session_, TotpFrequencyMode::TimeBased);
  EXPECT_EQ(released(reply_to(totp_submitted(last_code(), "example.com"))), first);
  clock_.advance(900s);
  EXPECT_EQ(released(reply_to(password_request("example.com"))), first);
  clock_.advance(1s);
  EXPECT_EQ(reply_to(password_request("example.com")), totp_required("tab-1", 0));
}

TEST_F(PasswordBridgeWithTheDaemon, ASiteWithItsOwnTotpConfigurationPassesInEveryMode) {
  add_own_totp("bank.example");
  for (const auto mode : {TotpFrequencyMode::Always, TotpFrequencyMode::OncePerSession, TotpFrequencyMode::TimeBased}) {
    SCOPED_TRACE(hollistern::json::wire_name(mode));
    set_mode(*session_, mode);
    released(reply_to(password_request("bank.example")));
  }
  EXPECT_TRUE(payloads_of("totp-display").empty());
  // The configuration belongs to the pair: another site of the same user is still challenged.
  EXPECT_EQ(reply_to(password_request("shop.example")), totp_required("tab-1", 0));
}

TEST_F(PasswordBridgeWithTheDaemon, BothSignedPayloadsOfAReleasedPasswordVerify) {
  add_own_totp("bank.example");
  const json by_request = json::parse(reply_to(password_request("bank.example")));
  const std::string password = by_request["password"];
  const std::string with_status =
      json({{"status", "password_generated"}, {"password", password}, {"username", "alice"}}).dump();
  const std::string without_status = json({{"password", password}, {"username", "alice"}}).dump();
  ASSERT_TRUE(by_request.contains("signature")) << by_request;
  EXPECT_TRUE(openssl_verifies(kSigningPublicHex, with_status, by_request["signature"]));
  EXPECT_FALSE(openssl_verifies(kSigningPublicHex, without_status, by_request["signature"]));

  ASSERT_EQ(reply_to(password_request("shop.example")), totp_required("tab-1", std::nullopt));
  const json by_code = json::parse(reply_to(totp_submitted(last_code(), "shop.example")));
  ASSERT_EQ(by_code["type"], "password_generated") << by_code;
  const std::string shop = by_code["password"];
  EXPECT_TRUE(openssl_verifies(kSigningPublicHex, json({{"password", shop}, {"username", "alice"}}).dump(),
                               by_code["signature"]));
  EXPECT_FALSE(openssl_verifies(
      kSigningPublicHex, json({{"status", "password_generated"}, {"password", shop}, {"username", "alice"}}).dump(),
      by_code["signature"]));

  // Without a signing key the password still goes out, unsigned.
  ASSERT_TRUE(keystore::remove(setup::kSigningKeyService, setup::kSigningKeyAccount));
  setup::forget_signing_key();
  const json unsigned_reply = json::parse(reply_to(password_request("bank.example")));
  EXPECT_EQ(unsigned_reply["password"], password);
  EXPECT_FALSE(unsigned_reply.contains("signature")) << unsigned_reply;
}

TEST_F(PasswordBridgeWithTheDaemon, ACodeIsGoodOnceForItsPairWithinItsLifetimeAndOnlyWithoutTheBlank) {
  // A new challenge replaces the pair's code.
  ASSERT_EQ(reply_to(password_request("example.com")), totp_required("tab-1", std::nullopt));
  const std::string replaced = last_code();
  ASSERT_EQ(reply_to(password_request("example.com")), totp_required("tab-1", std::nullopt));
  const std::string code = last_code();
  if (code != replaced) {
    EXPECT_EQ(reply_to(totp_submitted(replaced, "example.com")), error_reply(kInvalidTotpCode));
  }

  // Shown with a blank, compared without it; any session id will do, and the reply and the page's
  // event carry the submitting one.
  EXPECT_EQ(reply_to(totp_submitted(code.substr(0, 3) + " " + code.substr(3), "example.com")),
            error_reply(kInvalidTotpCode));
  events_->clear();
  const std::string password = released(reply_to(totp_submitted(code, "example.com", "tab-9")), "tab-9");
  EXPECT_EQ(payloads_of("session-logged"),
            (std::vector<json>{{{"session_id", "tab-9"}, {"site", "example.com"}, {"username", "alice"}}}));
  EXPECT_EQ(reply_to(totp_submitted(code, "example.com")), error_reply(kInvalidTotpCode)) << "used twice";

  // 180 s after it was made a code still counts; at 181 s it is gone for good.
  ASSERT_EQ(reply_to(password_request("example.com")), totp_required("tab-1", std::nullopt));
  const std::string at_180 = last_code();
  clock_.advance(180s);
  EXPECT_EQ(released(reply_to(totp_submitted(at_180, "example.com"))), password);
  ASSERT_EQ(reply_to(password_request("example.com")), totp_required("tab-1", std::nullopt));
  const std::string late = last_code();
  clock_.advance(181s);
  EXPECT_EQ(replies_to({totp_submitted(late, "example.com"), totp_submitted(late, "example.com")}),
            (std::vector<std::string>{error_reply(kInvalidTotpCode), error_reply(kInvalidTotpCode)}));

  // A request with `url` files its code under the reduced key; the host as typed does not match.
  const std::string url = "https://WWW.Shop.Example.co.uk:8443/login?next=/";
  ASSERT_EQ(reply_to(password_request("ignored.example", "tab-1", url)), totp_required("tab-1", std::nullopt));
  EXPECT_EQ(payloads_of("totp-display").back()["site"], "example.co.uk");
  const std::string reduced = last_code();
  EXPECT_EQ(reply_to(totp_submitted(reduced, "www.shop.example.co.uk")), error_reply(kInvalidTotpCode));
  EXPECT_EQ(json::parse(reply_to(totp_submitted(reduced, "example.co.uk")))["type"], "password_generated");
}

TEST_F(PasswordBridgeWithTheDaemon, TheSessionCodeIsShownSpacedOnTheDesktopAndInThePage) {
  MockNotificationServer notifications;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(reply_to(password_request("ignored", "tab-1", "https://m.mail.example.com/inbox")),
            totp_required("tab-1", std::nullopt));
  const std::string log = ::testing::internal::GetCapturedStderr();
  const std::string code = last_code();
  const std::string spaced = code.substr(0, 3) + " " + code.substr(3);

  const auto calls = notifications.notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "hollistern-authenticator");
  EXPECT_EQ(calls[0].icon, "hollistern-authenticator");
  EXPECT_EQ(calls[0].summary, "Session TOTP Code: " + spaced);
  EXPECT_EQ(calls[0].body, "Site: example.com | User: alice");
  EXPECT_EQ(calls[0].expire_timeout, 180000);
  EXPECT_EQ(calls[0].urgency, -1) << "an urgency was sent";
  EXPECT_EQ(payloads_of("totp-display"),
            (std::vector<json>{{{"totp_code", spaced}, {"site", "example.com"}, {"username", "alice"}}}));
  EXPECT_NE(log.find("[Hollistern] ✓ OS notification shown"), std::string::npos) << log;
  EXPECT_EQ(log.find(code.substr(0, 3)), std::string::npos) << "the log shows the code: " << log;
}

// The host's code of a browser session is shown as a session code, and that is all: it opens no gate
// and releases no password.
TEST_F(PasswordBridgeWithTheDaemon, TheHostsCodeOfABrowserSessionIsShownAndOpensNothing) {
  MockNotificationServer notifications;
  set_mode(*session_, TotpFrequencyMode::OncePerSession);
  EXPECT_EQ(reply_to(totp_established("482913", "example.com")),
            R"({"type":"notification_shown","session_id":"b-1","password":"","username":"alice"})");
  const auto calls = notifications.notify_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "hollistern-authenticator");
  EXPECT_EQ(calls[0].summary, "Session TOTP Code: 482 913");
  EXPECT_EQ(calls[0].body, "Site: example.com | User: alice");
  EXPECT_EQ(calls[0].expire_timeout, 180000);
  EXPECT_EQ(events_->events(),
            Calls{R"(totp-display {"site":"example.com","totp_code":"482 913","username":"alice"})"});
  EXPECT_EQ(session_->get_time_until_next_totp(), 0u) << "the host's notice counted as an accepted code";
  EXPECT_EQ(reply_to(password_request("example.com")), totp_required("tab-1", 0));
  EXPECT_EQ(reply_to(totp_submitted("482913", "example.com")), error_reply(kInvalidTotpCode));
}

TEST_F(PasswordBridgeWithTheDaemon, ADaemonWhoseSessionLapsedLocksTheApplicationAndThePageIsTold) {
  add_own_totp("bank.example");
  ASSERT_TRUE(lock_daemon_session(app_->enclave->lock()->client()));
  EXPECT_EQ(reply_to(password_request("bank.example")), error_reply("Failed to generate password: SESSION_LOCKED"));
  EXPECT_FALSE(session_->is_unlocked());
  EXPECT_EQ(events_->events(), Calls{"session-locked null"});
  // Locked now: the next request is refused before the daemon is asked.
  EXPECT_EQ(json::parse(reply_to(password_request("bank.example")))["type"], "session_locked");

  // The same through a submitted code.
  session_->unlock();
  events_->clear();
  ASSERT_EQ(reply_to(password_request("shop.example")), totp_required("tab-1", std::nullopt));
  EXPECT_EQ(reply_to(totp_submitted(last_code(), "shop.example")),
            error_reply("Failed to generate password: SESSION_LOCKED"));
  EXPECT_FALSE(session_->is_unlocked());
  EXPECT_EQ(payloads_of("session-locked").size(), 1u);
  EXPECT_TRUE(payloads_of("session-logged").empty());
}

// ---- Without a daemon, or with a stand-in ------------------------------------------------------

// A stand-in daemon that says the site has a TOTP configuration of its own, answers the counter
// read with `counter_reply` and derives "stand-in-password"; it records the site of each command.
class PasswordBridgeWithAStandIn : public PasswordBridge {
 protected:
  void use_stand_in(std::string counter_reply) {
    counter_reply_ = std::move(counter_reply);
    daemon_ = std::make_unique<PrivateFakeDaemon>([this](FakeConnection& c, int) {
      if (!c.handshake()) return;
      const auto type = c.read_request_type();
      if (type) {
        std::lock_guard lock(sites_mutex_);
        sites_.push_back(json::parse(c.last_request()).value("site", ""));
      }
      if (type == "HasTotpConfig")
        c.send(R"({"type":"HasTotp","has_config":true})"
               "\n");
      if (type == "GetPasswordCounter") c.send(counter_reply_ + "\n");
      if (type == "GeneratePasswordV2")
        c.send(R"({"type":"PasswordV2","password":"stand-in-password"})"
               "\n");
      c.wait_for_close();
    });
    app_->enclave = std::make_shared<SharedEnclaveClient>(daemon_->take_client());
  }
  void SetUp() override {
    store_signing_key();
    start_server();
  }

  // The `site` of every command the stand-in was sent, in order.
  std::vector<std::string> sites() {
    std::lock_guard lock(sites_mutex_);
    return std::exchange(sites_, {});
  }

  std::string counter_reply_;
  std::unique_ptr<PrivateFakeDaemon> daemon_;
  std::mutex sites_mutex_;
  std::vector<std::string> sites_;
};

TEST_F(PasswordBridgeWithAStandIn, WhileLockedEachRequestIsRefusedWithoutAskingTheDaemon) {
  use_stand_in(R"({"type":"PasswordCounter","counter":0})");
  struct Case {
    std::string request;
    std::string reply;
    Calls events;
    Calls window;
  };
  const Case cases[] = {
      {password_request("example.com", "tab-3"),
       R"({"type":"session_locked","session_id":"tab-3","message":"Desktop app is locked. Please enter PIN."})",
       {"session-locked null"},
       kBroughtForward},
      {totp_submitted("123456", "example.com", "tab-4"),
       R"({"type":"session_locked","session_id":"tab-4","message":"Session locked. Please unlock first."})",
       {},
       {}},
      {totp_established("123456", "example.com", "b-5"),
       R"({"type":"session_locked","session_id":"b-5","message":"Desktop app is locked. Please unlock to continue."})",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    events_->clear();
    window_->clear();
    EXPECT_EQ(reply_to(c.request), c.reply);
    EXPECT_EQ(events_->events(), c.events);
    EXPECT_EQ(window_->calls(), c.window);
  }
  EXPECT_EQ(daemon_->connections(), 0) << "the daemon was asked while the application was locked";
}

TEST_F(PasswordBridgeWithAStandIn, OnlyAGivenUrlIsReducedToTheSiteKeyThatReachesTheDaemon) {
  session_->unlock();
  use_stand_in(R"({"type":"PasswordCounter","counter":0})");
  struct Case {
    std::string request;
    std::string key;
  };
  const auto with_url = [](std::string_view url) {
    return password_request("typed.example", "tab-1", std::string(url));
  };
  const Case cases[] = {
      {with_url("https://www.shop.co.uk/cart"), "shop.co.uk"},
      {with_url("https://m.example.com/"), "example.com"},
      {with_url("https://login.example.com/"), "example.com"},
      {with_url("http://intranet:8080/start"), "intranet"},
      {with_url("http://192.168.1.20/admin"), "192.168.1.20"},
      {with_url("https://www.com/"), "www.com"},
      {with_url(""), ""},
      {password_request("www.Example.com"), "www.Example.com"},
      {R"({"type":"password_request","session_id":"tab-1","site":"www.example.com","username":"alice","url":null})",
       "www.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(json::parse(reply_to(c.request)).value("type", ""), "password_generated");
    EXPECT_EQ(sites(), (std::vector<std::string>{c.key, c.key, c.key}))
        << "HasTotpConfig, GetPasswordCounter and GeneratePasswordV2";
  }
}

TEST_F(PasswordBridgeWithAStandIn, TheDaemonsRefusalsReachTheBrowserBehindTheHandlersPhrase) {
  session_->unlock();
  struct Case {
    std::string counter_reply;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"type":"PasswordCounter","counter":3})",
       R"({"type":"password_generated","session_id":"tab-1","password":"stand-in-password","username":"alice",)"},
      {R"({"type":"Error","message":"Storage unavailable"})",
       error_reply("Failed to generate password: Storage unavailable")},
      {R"({"type":"HasTotp","has_config":false})",
       error_reply("Failed to generate password: Unexpected response from enclave")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter_reply);
    use_stand_in(c.counter_reply);
    EXPECT_TRUE(reply_to(password_request("example.com")).starts_with(c.reply));
  }
}

TEST_F(PasswordBridgeWithAStandIn, AnUnreachableDaemonCountsAsNoOwnConfigurationThenFailsWithItsConnectionText) {
  session_->unlock();  // the fixture's client has no daemon behind it
  ASSERT_EQ(reply_to(password_request("example.com")), totp_required("tab-1", std::nullopt));
  EXPECT_EQ(reply_to(totp_submitted(last_code(), "example.com")),
            error_reply("Failed to generate password: Failed to connect to enclave socket"));
  EXPECT_TRUE(session_->is_unlocked());
  // The code is spent and the acceptance stands.
  set_mode(*session_, TotpFrequencyMode::OncePerSession);
  EXPECT_EQ(session_->get_time_until_next_totp(), std::numeric_limits<std::uint64_t>::max());
}

// Guessing on the bridge: wrong codes count per pair across codes; the fifth pauses the pair, which
// then gets no code and has even its right code refused, with nothing shown on the desktop; a right
// code is accepted once the pause is over. The rate of codes is bounded per pair and in all.
TEST_F(PasswordBridgeWithAStandIn, WrongCodesPauseThePairAndCodesAreIssuedAtABoundedRate) {
  using bridge::kSessionCodesPaused;
  using bridge::kTooManySessionCodes;
  MockNotificationServer notifications;
  session_->unlock();  // no daemon: no site has a configuration of its own, and no password is made
  const std::string not_released = "Failed to generate password: Failed to connect to enclave socket";
  ASSERT_EQ(reply_to(password_request("example.com")), totp_required("tab-1", std::nullopt));
  std::string code = last_code();
  const auto wrong_three =
      replies_to({totp_submitted(other_than(code), "example.com"), totp_submitted(other_than(code), "example.com"),
                  totp_submitted(other_than(code), "example.com"), password_request("example.com")});
  EXPECT_EQ(wrong_three.back(), totp_required("tab-1", std::nullopt));
  code = last_code();
  EXPECT_EQ(
      replies_to({totp_submitted(other_than(code), "example.com"), totp_submitted(other_than(code), "example.com"),
                  totp_submitted(code, "example.com"), password_request("example.com")}),
      (std::vector<std::string>{error_reply(kInvalidTotpCode), error_reply(kInvalidTotpCode),
                                error_reply(kSessionCodesPaused), error_reply(kSessionCodesPaused)}));
  EXPECT_EQ(notifications.notify_calls().size(), 2u) << "a refused request showed a code";

  clock_.advance(60s);
  ASSERT_EQ(reply_to(password_request("example.com")), totp_required("tab-1", std::nullopt));
  EXPECT_EQ(reply_to(totp_submitted(last_code(), "example.com")), error_reply(not_released)) << "the code was refused";

  // Three codes per pair a minute: the one just accepted and two more.
  EXPECT_EQ(
      replies_to({password_request("example.com"), password_request("example.com"), password_request("example.com")}),
      (std::vector<std::string>{totp_required("tab-1", std::nullopt), totp_required("tab-1", std::nullopt),
                                error_reply(kTooManySessionCodes)}));
  // Twenty in all: three went to the pair in this minute.
  std::vector<std::string> requests;
  for (int i = 0; i < 18; ++i) requests.push_back(password_request(fmt::format("s{}.example", i)));
  const auto replies = replies_to(requests);
  EXPECT_EQ(std::count(replies.begin(), replies.end(), totp_required("tab-1", std::nullopt)), 17);
  EXPECT_EQ(replies.back(), error_reply(kTooManySessionCodes));
  EXPECT_EQ(notifications.notify_calls().size(), 2u + 3u + 17u) << "a refused request showed a code";
}

// Bridge text reaches a notification body only escaped, and a browser session's code only when it is a
// code: six digits, with or without the one blank, shown in the spaced form.
TEST_F(PasswordBridgeWithAStandIn, NotificationsEscapeBridgeTextAndShowOnlyCodesOfSixDigits) {
  MockNotificationServer notifications;
  session_->unlock();
  const json markup = {{"type", "password_request"},
                       {"session_id", "tab-1"},
                       {"site", "<b>a</b>&amp;.example"},
                       {"username", "<i>eve</i>"}};
  ASSERT_EQ(reply_to(markup.dump()), totp_required("tab-1", std::nullopt));
  EXPECT_EQ(reply_to(totp_established("482 913", "<u>s</u>")),
            R"({"type":"notification_shown","session_id":"b-1","password":"","username":"alice"})");
  for (const char* not_a_code : {"<b>1</b>", "4829130", "48 2913", "48291", "482  913", " 482913", "４８２９１３"}) {
    EXPECT_EQ(reply_to(totp_established(not_a_code, "example.com")), error_reply(bridge::kNotASessionCode))
        << not_a_code;
  }
  const auto calls = notifications.notify_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, "Site: &lt;b&gt;a&lt;/b&gt;&amp;amp;.example | User: &lt;i&gt;eve&lt;/i&gt;");
  EXPECT_EQ(calls[1].summary, "Session TOTP Code: 482 913");
  EXPECT_EQ(calls[1].body, "Site: &lt;u&gt;s&lt;/u&gt; | User: alice");
  // The page gets the text as it is: it renders text, not markup.
  EXPECT_EQ(payloads_of("totp-display").back(),
            (json{{"site", "<u>s</u>"}, {"totp_code", "482 913"}, {"username", "alice"}}));
}

TEST_F(PasswordBridgeWithAStandIn, APoisonedEnclaveLockEndsARequestsConnectionAndFailsADerivation) {
  session_->unlock();
  try {
    auto held = app_->enclave->lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {  // leaving by the exception poisons the lock
  }
  ASSERT_TRUE(app_->enclave->poisoned());
  EXPECT_EQ(reply_to(password_request("example.com")), "closed");

  const std::string code = *session_->generate_totp("s", "example.com", "alice");
  EXPECT_EQ(reply_to(totp_submitted(code, "example.com")),
            error_reply("Failed to generate password: poisoned lock: another task failed inside"));
}

// Another task's command (a counter rotation, say) can only run before the counter read or after the
// derivation, never between them: the lock is never free in between.
TEST(PasswordForSite, TheCounterReadAndTheDerivationAreOneHoldOfTheEnclaveLock) {
  hollistern::testing::FakeClock clock;
  auto app = bridge_context(clock, std::make_shared<RecordingEvents>(), std::make_shared<RecordingWindow>());
  std::atomic<int> counters_read{0}, derivations{0};
  std::atomic<bool> free_between{false}, stop{false};
  std::atomic<std::uint32_t> derived_counter{0};
  PrivateFakeDaemon daemon([&](FakeConnection& c, int) {
    if (!c.handshake()) return;
    const auto type = c.read_request_type();
    if (type == "GetPasswordCounter") {
      ++counters_read;
      c.send(R"({"type":"PasswordCounter","counter":7})"
             "\n");
    } else if (type == "GeneratePasswordV2") {
      ++derivations;
      if (json::parse(c.last_request()).value("counter", 0u) == 7u) ++derived_counter;
      c.send(R"({"type":"PasswordV2","password":"pw"})"
             "\n");
    }
    c.wait_for_close();
  });
  app->enclave = std::make_shared<SharedEnclaveClient>(daemon.take_client());
  SharedEnclaveClient& shared = *app->enclave;

  // Takes the lock whenever it is free while a counter has been read and its derivation not begun.
  std::thread prober([&] {
    while (!stop.load()) {
      const int round = counters_read.load();
      if (round == derivations.load()) continue;
      if (auto held = shared.try_lock(); held && derivations.load() < round) free_between = true;
    }
  });
  constexpr int kRounds = 25;
  for (int i = 0; i < kRounds; ++i) {
    auto password = bridge::generate_password_for_site(*app, "example.com", "alice");
    ASSERT_TRUE(password) << password.error().chain();
    EXPECT_EQ(password->password.view(), "pw");
    EXPECT_EQ(password->username, "alice");
  }
  stop = true;
  prober.join();
  EXPECT_FALSE(free_between.load()) << "another task could take the lock between the counter and the password";
  EXPECT_EQ(derived_counter.load(), static_cast<std::uint32_t>(kRounds));
}

}  // namespace
}  // namespace hollistern::app::testing
