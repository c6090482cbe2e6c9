// The bridge's site data, single-sign-on and signing-key requests against the real daemon, every
// signed reply checked by openssl over the payload rebuilt from the reply: the rules' newest version
// and the plain record's flag, a username the daemon does not hold (nothing registered), the SSO
// account's first username, its counter and the association stored only after a derivation, the
// locked application, site names holding "#", the daemon's lapsed session; a scripted daemon for the
// failures the real one cannot be made to give; and two requests through the independent Python
// client, one of them over a poisoned enclave-client lock.
#include "bridge/site_requests.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_testing/bridge_test_support.h"
#include "app_testing/dispatch_daemon_support.h"
#include "app_testing/enclave_test_support.h"
#include "app_testing/signature_test_support.h"
#include "app_testing/vault_test_support.h"
#include "bridge/password_requests.h"
#include "enclave_client/methods.h"
#include "hollistern/json.h"
#include "setup/signing_key.h"

namespace hollistern::app::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr double kReplyWait = 60;
// The rules flag "no special characters".
constexpr std::uint8_t kNoSpecialChars = 16;

// The reply's text as the bridge writes it.
std::string text_of(const bridge::IpcResponse& reply) { return std::string(bridge::write_ipc_response(reply).view()); }
// Expected errors go through the same writer as real replies, so a comparison covers the whole
// serialized text, including the type field and the escaping of quotes or dashes.
std::string error_text(std::string_view message) {
  return text_of(bridge::IpcResponse(bridge::ipc_response::Error{std::string(message)}));
}

// The window requests that bring the window forward at the default corner.
const std::vector<std::string> kBroughtForward = {
    "unminimize", "show", "move TopRight", "focus", "always_on_top true", "always_on_top false"};

bridge::ipc_message::GetSiteMetadata rules_request(std::string site, std::string username) {
  return {.site = std::move(site), .username = std::move(username)};
}
bridge::ipc_message::GetSiteUsernames usernames_request(std::string site,
                                                        std::optional<std::string> url = std::nullopt) {
  return {.site = std::move(site), .url = std::move(url)};
}
bridge::ipc_message::SsoCredentialsRequest sso_request(std::string provider,
                                                       std::optional<std::string> origin = std::nullopt) {
  // The session id is fixed because a challenge returns it, and the later code submission has to
  // name the same one.
  return {.session_id = "tab-1", .provider_etld = std::move(provider), .origin_etld = std::move(origin)};
}

// The session-code gate open for every pair, as after one good code in "OncePerSession".
void open_the_gate(session::SessionManager& session) {
  // Callers unlock the session before coming here. The settings are read, changed in one field and
  // written back, so the other settings keep their values. A failed ASSERT leaves this helper but
  // not its caller, so the test goes on with the failure recorded.
  SessionSettings settings = session.get_settings();
  settings.totp_frequency_mode = TotpFrequencyMode::OncePerSession;
  ASSERT_TRUE(session.update_settings(settings));
  auto code = session.generate_totp("page", "any.example", "anyone");
  ASSERT_TRUE(code);
  ASSERT_TRUE(session.validate_totp("page", "any.example", "anyone", *code));
}

// The application over a started, set-up daemon unlocked with the pepper, a device signing key
// stored and the application unlocked; the window exists.
class SiteRequestsWithTheDaemon : public BridgeFixture {
 protected:
  // The window has to exist because the locked-application test checks the calls made on it.
  SiteRequestsWithTheDaemon() : BridgeFixture(/*main_window=*/true) {}

  void SetUp() override {
    EnclaveClient client = set_up_daemon(/*unlocked_once=*/false);
    auto unlocked = app::unlock_session(client, kPepper);  // passwords are derived only after an unlock
    ASSERT_TRUE(unlocked) << error_of(unlocked);
    // Setup uses the bare client; from here on it belongs to the shared holder, and the tests and
    // the bridge requests reach it through that holder's lock.
    app_->enclave = std::make_shared<SharedEnclaveClient>(std::move(client));
    auto key = setup::generate_signing_keypair();
    ASSERT_TRUE(key) << key.error().message();
    public_key_ = *key;
    // The session is unlocked before its code gate is opened, so tests start with neither a lock
    // nor a challenge in the way. Tests of those states bring them about themselves.
    session_->unlock();
    open_the_gate(*session_);
  }

  // One command of our own on the daemon, under the client's lock.
  template <class Operation>
  auto on_daemon(Operation&& operation) {
    // The lock is held until the operation's result has been returned. The check is an EXPECT
    // because an ASSERT cannot be used in a function that returns a value.
    auto client = app_->enclave->lock();
    EXPECT_TRUE(client);
    return std::forward<Operation>(operation)(client->client());
  }

  // The returned id is what record keys contain in decimal. A failure also returns 0, which can be
  // a real id, so the recorded failure tells the two apart and not the value.
  std::uint8_t registered(std::string_view username) {
    auto id = on_daemon([&](EnclaveClient& c) { return register_username(c, username); });
    EXPECT_TRUE(id) << error_of(id);
    return id.value_or(0);
  }
  // The usernames and ids are parallel lists. Rules records leave both empty, and the single
  // sign-on records name usernames without ids.
  void store_record(std::string_view key, std::uint8_t flags, std::vector<std::string> usernames = {}, Bytes ids = {}) {
    SiteMetadata record;
    record.flags = flags;
    record.usernames = std::move(usernames);
    record.username_ids = std::move(ids);
    auto stored = on_daemon([&](EnclaveClient& c) { return set_site_metadata(c, key, record); });
    ASSERT_TRUE(stored) << error_of(stored);
  }
  UsernameRegistry registry() {
    auto read = on_daemon([](EnclaveClient& c) { return get_username_registry(c); });
    EXPECT_TRUE(read) << error_of(read);
    return read.value_or(UsernameRegistry{});
  }
  // An empty result means that no association exists or that the read failed; the failed read is
  // recorded as a test failure, so it cannot pass for a missing association.
  std::optional<std::string> association_of(std::string_view origin) {
    auto read = on_daemon([&](EnclaveClient& c) { return get_sso_association(c, origin); });
    EXPECT_TRUE(read) << error_of(read);
    return read.value_or(std::nullopt);
  }
  // This asks the daemon directly, past the application's lock and code gate, which gives the
  // tests an expected password that does not come from the request being tested. The text is
  // copied out because the password's own buffer ends with this function.
  std::string password_for(std::string_view site, std::string_view username, std::uint32_t counter) {
    auto password = on_daemon([&](EnclaveClient& c) { return generate_password_v2(c, site, username, counter); });
    EXPECT_TRUE(password) << error_of(password);
    return password ? std::string(password->view()) : std::string();
  }

  // A failed Result and an Error reply are different outcomes. The first fails the test here,
  // while the second is an ordinary reply that passes through for the caller to compare.
  bridge::IpcResponse answered(const Result<bridge::IpcResponse>& reply) {
    EXPECT_TRUE(reply) << error_of(reply);
    return reply.value_or(bridge::IpcResponse(bridge::ipc_response::Error{"no reply"}));
  }

  // The rules reply, its signature checked over the payload rebuilt from it.
  std::string rules_for(std::string site, std::string username) {
    const auto reply = answered(bridge::get_site_metadata(*app_, rules_request(std::move(site), std::move(username))));
    if (const auto* rules = std::get_if<bridge::ipc_response::SiteMetadata>(&reply)) {
      // The signature covers exact bytes, so key order and the lack of spaces matter. The doubled
      // braces are fmt escapes: version 7 with the flag set gives
      // {"no_special_chars":true,"version":7}, and the function then returns "v7 true".
      const std::string payload =
          fmt::format(R"({{"no_special_chars":{},"version":{}}})", rules->no_special_chars, rules->version);
      EXPECT_TRUE(openssl_verifies(public_key_, payload, rules->signature.value_or(""))) << payload;
      return fmt::format("v{} {}", rules->version, rules->no_special_chars);
    }
    return text_of(reply);
  }

  // The SSO reply as "username password", its signature checked; any other reply as its text.
  std::string sso_for(bridge::ipc_message::SsoCredentialsRequest request) {
    const auto reply = answered(bridge::sso_credentials(*app_, request));
    if (const auto* sso = std::get_if<bridge::ipc_response::SsoCredentials>(&reply)) {
      // nlohmann's default object sorts its keys and dump adds no spaces, so the payload has
      // password before username whatever order they are written in here.
      const std::string payload = nlohmann::json({{"password", sso->password}, {"username", sso->username}}).dump();
      // A missing signature becomes an empty string, so it fails the verification instead of
      // reading an empty optional.
      EXPECT_TRUE(openssl_verifies(public_key_, payload, sso->signature.value_or(""))) << payload;
      return sso->username + " " + sso->password;
    }
    return text_of(reply);
  }

  // The rebuilt payload is also the return value, so callers compare literal JSON and have the
  // signature checked in the same step.
  std::string usernames_for(std::string site, std::optional<std::string> url = std::nullopt) {
    const auto reply = answered(bridge::get_site_usernames(*app_, usernames_request(std::move(site), std::move(url))));
    if (const auto* names = std::get_if<bridge::ipc_response::SiteUsernames>(&reply)) {
      const std::string payload = nlohmann::json({{"usernames", names->usernames}}).dump();
      EXPECT_TRUE(openssl_verifies(public_key_, payload, names->signature.value_or(""))) << payload;
      return payload;
    }
    return text_of(reply);
  }

  std::string public_key_;
};

// ---- Rules -----------------------------------------------------------------------------------------

TEST_F(SiteRequestsWithTheDaemon, TheNewestRulesVersionWinsAndAPlainRecordGivesItsFlag) {
  // Record keys are built from the site and the username's id: site#id for a plain record and
  // site#id#vN for version N. The ids are taken from the daemon rather than assumed.
  const std::uint8_t alice = registered("alice");
  const std::uint8_t bob = registered("bob");
  const std::string a = std::to_string(alice), b = std::to_string(bob);
  store_record("shop.example#" + a + "#v3", 0);
  store_record("shop.example#" + a + "#v7", kNoSpecialChars);
  store_record("shop.example#" + a, 0);  // not consulted once a versioned record exists
  store_record("shop.example#" + b, kNoSpecialChars);
  // 15 is 1+2+4+8 and lacks the bit of value 16, so this plain record would read as false as well.
  // It is the version in the "v1 false" reply that shows the versioned record was chosen.
  store_record("other.example#" + b, 15);
  store_record("other.example#" + b + "#v1", 0);

  // Alice has version 3 without the flag and version 7 with it, and gets the higher one. Bob has
  // just a plain record for this site, which counts as version 0 but still supplies its flag.
  EXPECT_EQ(rules_for("shop.example", "alice"), "v7 true");
  EXPECT_EQ(rules_for("shop.example", "bob"), "v0 true");
  EXPECT_EQ(rules_for("other.example", "bob"), "v1 false");
  // Without a record the answer is a signed default, version 0 and no flag, and not an error.
  EXPECT_EQ(rules_for("nowhere.example", "bob"), "v0 false");
  // Site texts are used as received: no reduction, no case folding.
  EXPECT_EQ(rules_for("Shop.example", "alice"), "v0 false");
  EXPECT_EQ(rules_for("www.shop.example", "alice"), "v0 false");

  // The signed text puts "no_special_chars" first, the reply "version".
  const auto reply = answered(bridge::get_site_metadata(*app_, rules_request("shop.example", "bob")));
  // The signature differs from run to run with the key, so the comparison stops where it begins.
  // Because the reply's field order is not the signed order, a client has to rebuild the payload
  // and cannot verify the reply's text as it stands.
  EXPECT_TRUE(
      text_of(reply).starts_with(R"({"type":"site_metadata","version":0,"no_special_chars":true,"signature":")"))
      << text_of(reply);
}

TEST_F(SiteRequestsWithTheDaemon, AUsernameTheDaemonDoesNotHoldTakesNoRegistrySlot) {
  registered("alice");
  // Alice is the first username registered and has id 0. A lookup that fell back to id 0 for an
  // unknown name would find this record and answer "v2 true" to a stranger.
  store_record("shop.example#0#v2", kNoSpecialChars);
  const UsernameRegistry before = registry();

  // Names match exactly, as the daemon's registry compares them.
  for (const char* stranger : {"carol", "Alice", " alice", "alice "}) {
    SCOPED_TRACE(stranger);
    EXPECT_EQ(rules_for("shop.example", stranger), "v0 false");
  }
  // The whole registry is compared, so a slot taken by any of the four lookups would show,
  // whichever name took it.
  EXPECT_EQ(registry(), before);
  // The record can be found by its owner, so the defaults above come from the names and not from a
  // badly stored record.
  EXPECT_EQ(rules_for("shop.example", "alice"), "v2 true");
}

TEST_F(SiteRequestsWithTheDaemon, SiteNamesHoldingTheKeySeparatorAreRefused) {
  registered("alice");
  // Joining the site "shop.example#0" to alice's id 0 would give exactly this key, so without the
  // refusal the request would read a record under another site's name.
  store_record("shop.example#0#0", kNoSpecialChars);
  // The same collision for single sign-on: the prefix "sso:" and the provider "google.com#0" would
  // give this key. The record exists, so the refusal cannot be taken for a missing account.
  store_record("sso:google.com#0", 0, {"alice@gmail.com"});
  EXPECT_EQ(rules_for("shop.example#0", "alice"), error_text("Invalid site name"));
  EXPECT_EQ(sso_for(sso_request("google.com#0", "shop.example")), error_text("Invalid site name"));
  EXPECT_EQ(association_of("shop.example"), std::nullopt);
}

// ---- Single sign-on --------------------------------------------------------------------------------

TEST_F(SiteRequestsWithTheDaemon, TheAccountsFirstUsernameWithItsCounterAndTheAssociationOfADifferingOrigin) {
  store_record("sso:google.com", 0, {"alice@gmail.com", "bob@gmail.com"});
  // The counter is kept under the prefixed name "sso:google.com", while the password is derived
  // for plain "google.com". One rotation takes the counter from 0 to 1, so a lookup under the
  // plain name would miss it and give a different password from the one expected below.
  ASSERT_TRUE(
      on_daemon([](EnclaveClient& c) { return rotate_password_counter(c, "sso:google.com", "alice@gmail.com"); }));
  const std::string expected = "alice@gmail.com " + password_for("google.com", "alice@gmail.com", 1);

  // Alice is first in the account's list, so bob's name is not used. The origin differs from the
  // provider, which is what makes this request store an association.
  EXPECT_EQ(sso_for(sso_request("google.com", "shop.example")), expected);
  EXPECT_EQ(association_of("shop.example"), "google.com");
  // The same domain, an empty origin and none store nothing.
  EXPECT_EQ(sso_for(sso_request("google.com", "google.com")), expected);
  EXPECT_EQ(sso_for(sso_request("google.com", "")), expected);
  EXPECT_EQ(sso_for(sso_request("google.com")), expected);
  EXPECT_EQ(association_of("google.com"), std::nullopt);
  EXPECT_EQ(association_of(""), std::nullopt);
  // The session is unlocked and its gate open, so none of these requests should have shown a code
  // or announced a lock.
  EXPECT_TRUE(events_->events().empty());
}

// The provider's password is the one a password request for the pair releases, so it passes the same
// session-code gate: while a code is due the request is challenged, and the code answers it.
TEST_F(SiteRequestsWithTheDaemon, TheCredentialsWaitForTheSessionCodeAPasswordRequestWouldWaitFor) {
  store_record("sso:google.com", 0, {"alice@gmail.com"});
  // No rotation has taken place for this account, so its password is the one for counter 0.
  const std::string expected = password_for("google.com", "alice@gmail.com", 0);
  SessionSettings settings = session_->get_settings();
  // In this mode the code accepted during setup no longer covers the pair, so the next request has
  // to be challenged.
  settings.totp_frequency_mode = TotpFrequencyMode::Always;
  ASSERT_TRUE(session_->update_settings(settings));
  // Earlier events are dropped so that the count below covers this request alone.
  events_->clear();

  const auto reply = answered(bridge::sso_credentials(*app_, sso_request("google.com", "shop.example")));
  const auto* required = std::get_if<bridge::ipc_response::TotpRequired>(&reply);
  ASSERT_NE(required, nullptr) << text_of(reply);
  EXPECT_EQ(required->session_id, "tab-1");
  EXPECT_EQ(association_of("shop.example"), std::nullopt) << "stored before the gate opened";
  ASSERT_EQ(events_->events().size(), 1u);
  // A recorded event is its name, a space and its JSON, so the prefix is cut off before parsing.
  const auto shown = nlohmann::json::parse(events_->events()[0].substr(std::string("totp-display ").size()));
  EXPECT_EQ(shown["site"], "google.com");
  EXPECT_EQ(shown["username"], "alice@gmail.com");
  std::string code = shown["totp_code"];
  // The displayed code has an extra character after its first three, which is taken out: positions
  // 0 to 2 join directly with those from 4 on. The submission carries the code without it.
  code.erase(3, 1);

  // The submission names the plain provider and the account's username, the same pair the
  // challenge displayed, and not the "sso:" key of the record.
  bridge::ipc_message::TotpSubmitted submitted{"tab-1", code, "google.com", "alice@gmail.com"};
  const auto released = bridge::totp_submitted(*app_, submitted);
  const auto* password = std::get_if<bridge::ipc_response::PasswordGenerated>(&released);
  ASSERT_NE(password, nullptr) << text_of(released);
  EXPECT_EQ(password->password, expected);
}

TEST_F(SiteRequestsWithTheDaemon, AProviderWithoutAnAccountUsernameHasNoAccount) {
  store_record("sso:empty.example", 0, {});
  // The first entry decides. A blank one means no account, and the request does not move on to
  // "bob".
  store_record("sso:blank.example", 0, {"", "bob"});
  for (const char* provider : {"nowhere.example", "empty.example", "blank.example"}) {
    EXPECT_EQ(sso_for(sso_request(provider, "shop.example")),
              error_text(std::string("No SSO account configured for ") + provider));
  }
  EXPECT_EQ(association_of("shop.example"), std::nullopt);
}

TEST_F(SiteRequestsWithTheDaemon, ALockedApplicationHandsOutNoCredentialsAndBringsTheWindowForward) {
  store_record("sso:google.com", 0, {"alice@gmail.com"});
  // The account is stored before the lock, so the error can come from the lock and not from a
  // missing record. The recorders are cleared afterwards to hold just what the request itself
  // causes.
  session_->lock();
  events_->clear();
  window_->clear();
  EXPECT_EQ(sso_for(sso_request("google.com", "shop.example")),
            error_text("Desktop app is locked. Please unlock first."));
  EXPECT_EQ(events_->events(), std::vector<std::string>{"session-locked null"});
  EXPECT_EQ(window_->calls(), kBroughtForward);
  EXPECT_EQ(association_of("shop.example"), std::nullopt);
  // The other requests answer while locked.
  EXPECT_EQ(rules_for("shop.example", "alice"), "v0 false");
}

TEST_F(SiteRequestsWithTheDaemon, ALapsedDaemonSessionLocksTheApplicationAndStoresNoAssociation) {
  store_record("sso:google.com", 0, {"alice@gmail.com"});
  // This locks the daemon without telling the application, which still believes it is unlocked.
  // The request therefore passes the application's own lock check and meets the lapsed session at
  // the daemon.
  ASSERT_TRUE(lock_daemon_session(app_->enclave->lock()->client()));
  events_->clear();

  EXPECT_EQ(sso_for(sso_request("google.com", "late.example")),
            error_text("App session expired \u2014 lock and unlock the app to resume"));
  EXPECT_EQ(association_of("late.example"), std::nullopt) << "an association was stored without a password";
  // The lapse found by the request is carried over to the application, so its state agrees with
  // the daemon's again and the event tells the window.
  EXPECT_FALSE(session_->is_unlocked());
  EXPECT_EQ(events_->events(), std::vector<std::string>{"session-locked null"});
}

// ---- Usernames -------------------------------------------------------------------------------------

TEST_F(SiteRequestsWithTheDaemon, UsernamesOfTheAddressesDomainOrOfTheSiteAsSent) {
  const std::uint8_t alice = registered("alice");
  const std::uint8_t bob = registered("bob");
  store_record("shop.co.uk#" + std::to_string(alice), 0, {"alice"}, {alice});
  store_record("WWW.Shop.example#" + std::to_string(bob), 0, {"bob"}, {bob});

  EXPECT_EQ(usernames_for("ignored.example", "https://www.shop.co.uk/login?next=1"), R"({"usernames":["alice"]})");
  EXPECT_EQ(usernames_for("WWW.Shop.example"), R"({"usernames":["bob"]})");
  EXPECT_EQ(usernames_for("shop.example"), R"({"usernames":[]})");
  EXPECT_EQ(usernames_for("shop.co.uk", ""), R"({"usernames":[]})") << "an empty address asks for the empty site";
}

// ---- Signing key -----------------------------------------------------------------------------------

TEST_F(SiteRequestsWithTheDaemon, ThePublicKeyIsSignedAndWithoutAKeyTheOtherRepliesGoUnsigned) {
  const auto reply = bridge::get_signing_public_key(*app_, {});
  const auto* key = std::get_if<bridge::ipc_response::SigningPublicKey>(&reply);
  ASSERT_NE(key, nullptr) << text_of(reply);
  EXPECT_EQ(key->public_key, public_key_);
  // The key signs a payload holding its own public half, so the reply shows that the bridge has
  // the matching private key.
  EXPECT_TRUE(openssl_verifies(public_key_, R"({"public_key":")" + public_key_ + "\"}", key->signature));

  // Without a key the signature field is left out of the other replies altogether, and the
  // requests still succeed. The key request has nothing to return and gives an error.
  setup::delete_signing_key();
  EXPECT_EQ(text_of(bridge::get_signing_public_key(*app_, {})),
            error_text("Failed to get signing key: No signing key available yet \u2014 awaiting passphrase setup"));
  EXPECT_EQ(text_of(answered(bridge::get_site_usernames(*app_, usernames_request("shop.example")))),
            R"({"type":"site_usernames","usernames":[]})");
  EXPECT_EQ(text_of(answered(bridge::get_site_metadata(*app_, rules_request("shop.example", "alice")))),
            R"({"type":"site_metadata","version":0,"no_special_chars":false})");
}

// ---- Through the bridge ------------------------------------------------------------------------

TEST_F(SiteRequestsWithTheDaemon, TheRequestsAreServedOverTheBridgeAndAPoisonedLockEndsTheConnection) {
  start_server();
  // Each recv step in the script yields one event, so two sealed requests give two. The
  // application's own error arrives as a sealed reply like any other.
  const auto events = run_bridge_client(
      authenticated({sealed(R"({"type":"get_signing_public_key"})"), recv(kReplyWait),
                     sealed(R"({"type":"get_site_metadata","site":"shop#1","username":"alice"})"), recv(kReplyWait)}));
  ASSERT_EQ(events.size(), 2u);
  const auto key = json::parse(events[0]["opened"].get<std::string>());
  EXPECT_EQ(key["type"], "signing_public_key");
  EXPECT_EQ(key["public_key"], public_key_);
  EXPECT_EQ(events[1]["opened"], error_text("Invalid site name"));

  // The exception leaves the block while the lock is held, and that is what poisons it. It is
  // caught here so that the test can go on with the poisoned client.
  try {
    auto held = app_->enclave->lock();
    throw std::runtime_error("a holder fails inside");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(app_->enclave->poisoned());
  // The new connection still authenticates; it is the request needing the enclave client that
  // meets the poisoned lock. The client sees a close where the reply would be, not an error text.
  const auto poisoned = run_bridge_client(
      authenticated({sealed(R"({"type":"get_site_usernames","site":"shop.example"})"), recv(kReplyWait)}));
  ASSERT_EQ(poisoned.size(), 1u);
  EXPECT_EQ(poisoned[0]["event"], "closed") << poisoned[0].dump();
}

// ---- Failures the real daemon cannot be made to give -----------------------------------------------

// A scripted daemon: each command type gets its reply line; the types it was sent are kept.
using Script = std::map<std::string, std::string>;

// Each connection handles one command: handshake, request type, scripted reply, then a wait for
// the client to close. A request that needs several commands therefore uses several connections,
// and the received list shows their order.
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(Script replies)
      : replies_(std::move(replies)), daemon_([this](FakeConnection& c, int) { serve(c); }) {}

  EnclaveClient take_client() { return daemon_.take_client(); }
  std::vector<std::string> received() const {
    // The list is copied under the mutex because the daemon's handler may be adding to it while a
    // test reads it.
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve(FakeConnection& c) {
    // A connection that ends in the handshake or before a whole request leaves no entry, so the
    // list holds commands that really arrived.
    if (!c.handshake()) return;
    auto type = c.read_request_type();
    if (!type) return;
    {
      // The type is recorded before the reply is sent, so a test that has its answer also finds
      // the command in the list. The inner block frees the mutex before the sending and waiting.
      std::lock_guard lock(mutex_);
      received_.push_back(*type);
    }
    // A command outside the script gets an error, so an unexpected one shows up in the reply as
    // well as in the list.
    const auto reply = replies_.find(*type);
    c.send((reply != replies_.end() ? reply->second : R"({"type":"Error","message":"not scripted"})") + "\n");
    c.wait_for_close();
  }

  Script replies_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
  // This member comes last on purpose: its handler uses the script, the mutex and the list, so it
  // has to be constructed after them and destroyed before them.
  PrivateFakeDaemon daemon_;
};

class SiteRequestsWithAScriptedDaemon : public BridgeFixture {
 protected:
  SiteRequestsWithAScriptedDaemon() : BridgeFixture(/*main_window=*/true) {}

  // Tests with several cases call this once for each, with a new daemon. The client is replaced
  // and the session unlocked again, so a case that locked the application does not affect the next
  // one.
  void serve_with(ScriptedDaemon& daemon) {
    app_->enclave = std::make_shared<SharedEnclaveClient>(daemon.take_client());
    session_->unlock();
    open_the_gate(*session_);
  }
  std::string reply_text(const Result<bridge::IpcResponse>& reply) {
    EXPECT_TRUE(reply) << error_of(reply);
    return reply ? text_of(*reply) : std::string();
  }
};

// Each registry entry is an id and name pair, so alice has id 0 here, and a rules lookup for her
// gets as far as the metadata command.
constexpr char kAliceRegistered[] = R"({"type":"Registry","registry":{"usernames":[[0,"alice"]]}})";
constexpr char kAliceAccount[] =
    R"({"type":"Metadata","metadata":{"flags":0,"username_ids":[0],"usernames":["alice@gmail.com"]}})";

TEST_F(SiteRequestsWithAScriptedDaemon, AnUnreadableCounterDerivesNoPassword) {
  // The password reply is scripted although the command must not be sent. If an unreadable counter
  // were replaced by a default, the request would succeed with this password and the comparison
  // would fail, instead of failing for want of a script.
  ScriptedDaemon daemon(Script{{"GetMetadata", kAliceAccount},
                               {"GetPasswordCounter", R"({"type":"Error","message":"counter store unreadable"})"},
                               {"GeneratePasswordV2", R"({"type":"PasswordV2","password":"with-counter-1"})"}});
  serve_with(daemon);
  EXPECT_EQ(reply_text(bridge::sso_credentials(*app_, sso_request("google.com", "shop.example"))),
            error_text("Failed to generate SSO password: counter store unreadable"));
  // The two commands, in this order, show that the request ended at the counter and never asked
  // for a password.
  EXPECT_EQ(daemon.received(), (std::vector<std::string>{"GetMetadata", "GetPasswordCounter"}));
}

TEST_F(SiteRequestsWithAScriptedDaemon, ARulesLookupThatFailsForAnotherReasonIsAnErrorNotTheDefault) {
  struct Case {
    const char* registry;
    const char* metadata;
    const char* expected;
  };
  // The doubled phrase in the first case is expected: the request and the client each add a
  // prefix, and the daemon's own message begins with the client's words. The second reply is well
  // formed but belongs to another command. The third fails at the registry, so its metadata line
  // stays empty.
  const Case cases[] = {
      {kAliceRegistered, R"({"type":"Error","message":"Failed to get metadata: store unreadable"})",
       "Failed to get site metadata: Failed to get metadata: Failed to get metadata: store unreadable"},
      {kAliceRegistered, R"({"type":"MetadataSet"})", "Failed to get site metadata: Unexpected response from enclave"},
      {R"({"type":"Error","message":"registry unreadable"})", "",
       "Failed to get site metadata: Failed to get username registry: registry unreadable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScriptedDaemon daemon(Script{{"GetUsernameRegistry", c.registry}, {"GetMetadata", c.metadata}});
    serve_with(daemon);
    EXPECT_EQ(reply_text(bridge::get_site_metadata(*app_, rules_request("shop.example", "alice"))),
              error_text(c.expected));
    // A failed lookup must not be taken for an unknown name that needs registering.
    for (const std::string& type : daemon.received()) EXPECT_NE(type, "RegisterUsername");
  }
}

TEST_F(SiteRequestsWithAScriptedDaemon, TheDaemonsFailuresAsTheUsernamesReplyNamesThem) {
  struct Case {
    const char* reply;
    const char* expected;
    bool locks;
  };
  // A locked daemon session is the one failure here that also locks the application and sends an
  // event; the other two are reported and leave the session as it was.
  const Case cases[] = {
      {R"({"type":"Error","message":"boom"})", "Failed to get usernames: Failed to get site usernames: boom", false},
      {R"({"type":"MetadataSet"})", "Failed to get usernames: Unexpected response from enclave", false},
      {R"({"type":"SessionLocked"})", "Failed to get usernames: SESSION_LOCKED", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScriptedDaemon daemon(Script{{"GetSiteUsernames", c.reply}});
    serve_with(daemon);
    // Clearing comes after serve_with, since unlocking and opening the gate may leave events that
    // would upset the count.
    events_->clear();
    EXPECT_EQ(reply_text(bridge::get_site_usernames(*app_, usernames_request("shop.example"))), error_text(c.expected));
    EXPECT_EQ(session_->is_unlocked(), !c.locks);
    EXPECT_EQ(events_->events().size(), c.locks ? 1u : 0u);
  }
}

TEST_F(SiteRequestsWithAScriptedDaemon, ADaemonSessionLockedOnTheCounterReadGivesTheExpiredText) {
  // An ordinary error on this same counter read is reported with the prefix "Failed to generate
  // SSO password". An expired session takes a different path: the fixed text, a locked application
  // and an event.
  ScriptedDaemon daemon(Script{{"GetMetadata", kAliceAccount}, {"GetPasswordCounter", R"({"type":"SessionExpired"})"}});
  serve_with(daemon);
  EXPECT_EQ(reply_text(bridge::sso_credentials(*app_, sso_request("google.com"))),
            error_text("App session expired \u2014 lock and unlock the app to resume"));
  EXPECT_FALSE(session_->is_unlocked());
  EXPECT_EQ(events_->events(), std::vector<std::string>{"session-locked null"});
}

TEST_F(SiteRequestsWithAScriptedDaemon, WithoutADaemonTheRequestsNameTheConnectionsFailure) {
  session_->unlock();
  // No scripted daemon is attached in this test. The expected cause is taken from a direct call,
  // so the test does not fix the wording of the connection error, just that the requests pass it
  // on.
  auto direct = vault::with_enclave_client(*app_, [](EnclaveClient& c) { return get_username_registry(c); });
  ASSERT_FALSE(direct);
  const std::string cause = direct.error().message();
  EXPECT_EQ(reply_text(bridge::get_site_usernames(*app_, usernames_request("shop.example"))),
            error_text("Failed to get usernames: " + cause));
  EXPECT_EQ(reply_text(bridge::get_site_metadata(*app_, rules_request("shop.example", "alice"))),
            error_text("Failed to get site metadata: " + cause));
  // Here the cause is not passed on: a failed account lookup gives the same reply as an account
  // that does not exist. The request ends there, before the code gate, which this test never
  // opened.
  EXPECT_EQ(reply_text(bridge::sso_credentials(*app_, sso_request("google.com"))),
            error_text("No SSO account configured for google.com"));
}

}  // namespace
}  // namespace hollistern::app::testing
