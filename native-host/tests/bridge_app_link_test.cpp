// The forwarded requests through the real host, started as the browser starts it, against a
// scripted bridge: every message the host writes byte for byte, each reply table, the transport
// faults, the session code notice, and no secret in the host's standard error. The bound on a
// request's own exchange is checked in-process with a short limit.
#include "bridge/app_link.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "hollistern/json.h"
#include "host_testing/native_host.h"
#include "host_testing/scripted_bridge.h"
#include "messaging/response.h"

namespace hollistern::host {
namespace {

namespace fs = std::filesystem;
using hollistern::testing::kBridgeToken;
using hollistern::testing::NativeHost;
using hollistern::testing::NativeHostOptions;
using hollistern::testing::ScriptedBridge;
using How = ScriptedBridge::How;
using Reply = ScriptedBridge::Reply;

// XDG_RUNTIME_DIR must be set for these tests; the scripted bridge is set up under it, where the
// code under test looks for the application.
fs::path runtime_dir() { return fs::path(std::getenv("XDG_RUNTIME_DIR")); }

// Gives each test its own temporary directory and user name, taken from the test's name, so that
// what one test's host stores is not picked up by another's. Hosts started one after another
// within a single test share both.
NativeHostOptions host_options() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path tmp = fs::path(std::getenv("TMPDIR")) / "app-link-test" / info->name();
  fs::create_directories(tmp);
  return NativeHostOptions{HOLLISTERN_HOST_BIN,
                           {{"TMPDIR", tmp.string()}, {"USER", std::string("app-link-") + info->name()}}};
}

// Text that does not parse, a missing key and a value that is not a string give the same empty
// result, so a caller cannot tell them apart.
std::string json_text(std::string_view request, std::string_view key) {
  auto value = json::parse(request);
  if (!value) return {};
  const json::Value* member = value->find(key);
  return member != nullptr && member->kind() == json::Kind::String ? std::string(member->as_string().view())
                                                                   : std::string();
}

// One row is a full round trip: `action` goes into the host, `message` must match what reaches the
// bridge, `reply` is sent back, and `envelope` must equal what comes out.
struct Forwarded {
  std::string action;  // the extension's request
  std::string message;  // the bridge message, as a pattern (ids vary)
  std::string reply;  // the application's sealed reply
  std::string envelope;  // what the extension gets
};

TEST(AppLink, EveryForwardedRequestWritesItsMessageAndMapsItsReply) {
  // The digits differ from run to run, so the session id is matched by shape; the SSO row has its
  // own prefix and spells out its own pattern.
  const std::string id = "browser-session-[0-9]+-[0-9]+";
  // The rows pin more than the plain mapping. Fields such as `length` are not forwarded, and
  // `type` and `session_id` are left out of the envelope. The replies carry the session id "x",
  // which differs from the one sent, and are still accepted. Passkey bytes arrive as padded
  // base64, travel to the bridge as number arrays and return as unpadded URL-safe base64: "+/8="
  // goes out as [251,255] and comes back as "-_8". get_active_passkey_for_rp is the exception,
  // returning its id as numbers. Empty arrays become empty strings, not null.
  const Forwarded cases[] = {
      {R"({"action":"generate_password_ipc","site":"a.com","username":"me","length":20})",
       R"(\{"type":"password_request","session_id":")" + id + R"(","site":"a\.com","username":"me"\})",
       R"({"type":"password_generated","session_id":"x","password":"Pw1!","username":"me","signature":"sig"})",
       R"({"success":true,"data":{"password":"Pw1!","signature":"sig","status":"password_generated","username":"me"}})"},
      {R"({"action":"generate_password_ipc","site":"a.com","username":"me","url":"https://a.com/x"})",
       R"(\{"type":"password_request","session_id":")" + id +
           R"(","site":"a\.com","username":"me","url":"https://a\.com/x"\})",
       R"({"type":"totp_required","session_id":"x","message":"Code needed"})",
       R"({"success":true,"data":{"message":"Code needed","status":"totp_required","time_since_last":null}})"},
      {R"({"action":"unlock_session","pin":"483920"})",
       R"(\{"type":"unlock_with_pin","session_id":")" + id + R"(","pin":"483920"\})",
       R"({"type":"session_unlocked","session_id":"x"})", R"({"success":true})"},
      {R"({"action":"submit_totp","totp_code":"071996","site":"a.com","username":"me"})",
       R"(\{"type":"totp_submitted","session_id":")" + id +
           R"(","totp_code":"071996","site":"a\.com","username":"me"\})",
       R"({"type":"password_generated","session_id":"x","password":"Pw1!","username":"me"})",
       R"({"success":true,"data":{"password":"Pw1!","username":"me"}})"},
      {R"({"action":"get_site_usernames_ipc","site":"a.com"})", R"(\{"type":"get_site_usernames","site":"a\.com"\})",
       R"({"type":"site_usernames","usernames":[]})", R"({"success":true,"data":{"usernames":[]}})"},
      {R"({"action":"get_site_metadata_ipc","site":"a.com","username":"me"})",
       R"(\{"type":"get_site_metadata","site":"a\.com","username":"me"\})",
       R"({"type":"site_metadata","version":255,"no_special_chars":true,"signature":"s"})",
       R"({"success":true,"data":{"no_special_chars":true,"signature":"s","version":255}})"},
      {R"({"action":"has_totp_config","site":"a.com","username":"me"})",
       R"(\{"type":"has_totp_config","site":"a\.com","username":"me"\})",
       R"({"type":"totp_config_status","has_config":false})", R"({"success":true,"data":{"has_config":false}})"},
      {R"({"action":"get_totp_code","site":"a.com","username":"me"})",
       R"(\{"type":"get_totp_code","site":"a\.com","username":"me"\})", R"({"type":"totp_code","code":"551234"})",
       R"({"success":true,"data":{"code":"551234"}})"},
      {R"({"action":"get_sso_credentials","provider":"google.com"})",
       R"(\{"type":"sso_credentials_request","session_id":"sso-[0-9]+-[0-9]+","provider_etld":"google\.com"\})",
       R"({"type":"sso_credentials","username":"me","password":"Sso9"})",
       R"({"success":true,"data":{"password":"Sso9","username":"me"}})"},
      {R"({"action":"create_passkey","site":"a.com","rp_id":"a.com","user_id":"","user_name":"me","challenge":"AAE=","version":255})",
       R"(\{"type":"create_passkey","site":"a\.com","rp_id":"a\.com","user_id":\[\],"user_name":"me","user_display_name":null,"challenge":\[0,1\],"version":255\})",
       R"({"type":"passkey_created","credential_id":[251,255],"public_key":[],"attestation_object":[1]})",
       R"({"success":true,"data":{"attestation_object":"AQ","credential_id":"-_8","public_key":""}})"},
      {R"({"action":"sign_passkey_challenge","site":"a.com","rp_id":"a.com","client_data_hash":"AQI=","credential_id":"+/8="})",
       R"(\{"type":"sign_passkey_challenge","credential_id":\[251,255\],"rp_id":"a\.com","client_data_hash":\[1,2\]\})",
       R"({"type":"passkey_challenge_signed","credential_id":[251,255],"authenticator_data":[1],"signature":[2],"user_handle":[]})",
       R"({"success":true,"data":{"authenticator_data":"AQ","credential_id":"-_8","signature":"Ag","user_handle":""}})"},
      {R"({"action":"get_passkeys_for_rp","rp_id":"a.com"})", R"(\{"type":"get_passkeys_for_rp","rp_id":"a\.com"\})",
       R"({"type":"passkeys_for_rp","passkeys":[],"active_credential_id":null})",
       R"({"success":true,"data":{"active_credential_id":null,"passkeys":[]}})"},
      {R"({"action":"get_active_passkey_for_rp","rp_id":"a.com"})",
       R"(\{"type":"get_active_passkey_for_rp","rp_id":"a\.com"\})",
       R"({"type":"active_passkey","credential_id":[1,2,3]})", R"({"success":true,"data":{"credential_id":[1,2,3]}})"},
      {R"({"action":"set_active_passkey_for_rp","rp_id":"a.com","credential_id":"AQ=="})",
       R"(\{"type":"set_active_passkey_for_rp","rp_id":"a\.com","credential_id":\[1\]\})",
       R"({"type":"active_passkey_set"})", R"({"success":true})"},
      {R"({"action":"show_authenticator"})", R"(\{"type":"show_authenticator","site":null\})",
       R"({"type":"authenticator_shown"})", R"({"success":true})"},
      {R"({"action":"get_signing_public_key"})", R"(\{"type":"get_signing_public_key"\})",
       R"({"type":"signing_public_key","public_key":"0123456789abcdefXYZ","signature":"sig"})",
       R"({"success":true,"data":{"public_key":"0123456789abcdefXYZ","signature":"sig"}})"},
  };
  for (const Forwarded& c : cases) {
    // A new bridge per row keeps its recorded requests to that row. It is declared before the
    // host, so it is destroyed after it and is there for as long as the host runs.
    ScriptedBridge bridge(runtime_dir(), std::string(kBridgeToken), ScriptedBridge::pong_then([&](std::string_view) {
                            return Reply{How::Sealed, c.reply};
                          }));
    NativeHost host(host_options());
    EXPECT_EQ(host.request(c.action).value_or("<none>"), c.envelope) << c.action;
    // The end of input makes the host's read loop return and the process exit. Waiting for that
    // exit comes before the checks on its standard error, so that output written late is searched
    // as well.
    host.close_input();
    host.wait();
    const auto requests = bridge.requests();
    // Stops the test here on a wrong count, because the lines below index both entries: the
    // liveness ping first, then the forwarded message.
    ASSERT_EQ(requests.size(), 2u) << c.action;
    EXPECT_EQ(requests[0], R"({"type":"ping"})");
    // The pattern has to match the whole message, so an added field or a changed key order fails
    // the row; a search would let both through.
    EXPECT_TRUE(std::regex_match(requests[1], std::regex(c.message))) << requests[1];
    // Neither the PIN, a code nor a password reaches the host's diagnostics.
    for (const char* secret : {"483920", "071996", "551234", "Pw1!", "Sso9"}) {
      EXPECT_EQ(host.stderr_text().find(secret), std::string::npos) << secret << " in " << host.stderr_text();
    }
  }
}

// Sends the same unlock request against each kind of fault. The first six rows fail in the
// exchange itself and get the common prefix. The last two are properly sealed replies: an `error`
// passes its own message through unchanged, and a known type that does not answer this request
// gets the general wording.
TEST(AppLink, TransportFaultsAndRepliesOutsideTheTableAreWordedForTheExtension) {
  // The prefix leaves the JSON string open, and each row that uses it supplies the closing quote
  // and brace.
  const std::string kPrefix = R"({"success":false,"error":"Failed to communicate with desktop app: )";
  // The decryption row needs the raw-string delimiter x because its text contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  const struct {
    Reply reply;
    std::string envelope;
  } cases[] = {
      {{How::Drop, ""}, kPrefix + R"(No response from desktop app"})"},
      {{How::PingFrame, ""}, kPrefix + R"(Invalid response type from desktop app"})"},
      {{How::CloseFrame, ""}, kPrefix + R"(Invalid response type from desktop app"})"},
      {{How::Binary, "x"}, kPrefix + R"(Invalid response type from desktop app"})"},
      {{How::Plain, R"({"type":"session_unlocked","session_id":"x"})"}, kPrefix + R"(not encrypted"})"},
      {{How::WrongKey, R"({"type":"session_unlocked","session_id":"x"})"},
       kPrefix + R"x(IPC decryption failed (wrong key or corrupt frame)"})x"},
      {{How::Sealed, R"({"type":"error","message":"Invalid PIN"})"}, R"({"success":false,"error":"Invalid PIN"})"},
      {{How::Sealed, R"({"type":"pong","session_locked":false})"},
       R"({"success":false,"error":"Unexpected response from desktop app"})"},
  };
  for (const auto& c : cases) {
    // The handler holds `c` by reference; that is sound because the bridge is destroyed at the end
    // of the same pass.
    ScriptedBridge bridge(runtime_dir(), std::string(kBridgeToken),
                          ScriptedBridge::pong_then([&](std::string_view) { return c.reply; }));
    NativeHost host(host_options());
    EXPECT_EQ(host.request(R"({"action":"unlock_session","pin":"483920"})").value_or("<none>"), c.envelope);
    host.close_input();
    host.wait();
    // The PIN must stay out of the diagnostics on the failing paths too, where the host is most
    // likely to log something about the request.
    EXPECT_EQ(host.stderr_text().find("483920"), std::string::npos);
  }
}

TEST(AppLink, AReplyTooLargeForTheBrowserIsAnsweredWithItsSize) {
  // 1100 * 1024 is 1126400 bytes, above the 1 MiB (1048576 bytes) that a browser accepts in one
  // message from a native host. The bridge delivers it without trouble, so the limit that is met
  // is the one on the host's reply.
  const std::string name(1100 * 1024, 'n');
  ScriptedBridge bridge(runtime_dir(), std::string(kBridgeToken), ScriptedBridge::pong_then([&](std::string_view) {
                          return Reply{How::Sealed, R"({"type":"site_usernames","usernames":[")" + name + "\"]}"};
                        }));
  NativeHost host(host_options());
  auto reply = host.request(R"({"action":"get_site_usernames_ipc","site":"a.com"})");
  // The pattern below dereferences the reply, so its absence has to end the test first.
  ASSERT_TRUE(reply);
  // The exact size is left open because it includes the JSON around the name. The printed text is
  // cut to 200 characters so that a failure does not dump a reply of over a megabyte.
  EXPECT_TRUE(std::regex_match(*reply, std::regex(R"(\{"success":false,"error":"Response too large: [0-9]+ bytes"\})")))
      << reply->substr(0, 200);
}

// Calls app_link in the test process instead of starting a host, so the bridge is reached through
// this process's own environment. The reply names the session "x" while the request names another;
// the expected error is still the application's message and not a complaint about the id.
TEST(AppLink, SubmittingACodeToALockedApplicationFailsWithItsMessage) {
  ScriptedBridge bridge(runtime_dir(), std::string(kBridgeToken), ScriptedBridge::pong_then([](std::string_view) {
                          return Reply{How::Sealed, R"({"type":"session_locked","session_id":"x","message":"Locked"})"};
                        }));
  EXPECT_EQ(write_response(app_link::submit_totp("browser-session-1-2", "071996", "a.com", "me")),
            R"({"success":false,"error":"Locked"})");
}

// The bridge answers the ping and then stays silent, so the wait that runs out is that of the
// request and not of the liveness check. The one-second limit passed in keeps the test short and
// reappears in the error text.
TEST(AppLink, ARequestsOwnExchangeIsBounded) {
  ScriptedBridge bridge(runtime_dir(), std::string(kBridgeToken), ScriptedBridge::pong_then([](std::string_view) {
                          return Reply{How::Silent, ""};
                        }));
  EXPECT_EQ(
      write_response(app_link::get_site_usernames("a.com", std::nullopt, std::chrono::seconds(1))),
      R"({"success":false,"error":"Failed to communicate with desktop app: No response from desktop app within 1 seconds"})");
}

// Runs the same request twice, with an acknowledgment that repeats the notice's session id and
// with one that names a different session. A mismatch does not fail the request; it changes who is
// to show the code.
TEST(AppLink, TheSessionCodeNoticeIsAcknowledgedOnlyForItsOwnSession) {
  for (bool same_id : {true, false}) {
    ScriptedBridge bridge(runtime_dir(), std::string(kBridgeToken),
                          ScriptedBridge::pong_then([&](std::string_view request) {
                            // The matching id can only be taken from the notice itself, since the
                            // host makes it up while handling the request.
                            const std::string id = same_id ? json_text(request, "session_id") : "other";
                            return Reply{How::Sealed, R"({"type":"notification_shown","session_id":")" + id + "\"}"};
                          }));
    NativeHost host(host_options());
    auto reply = host.request(R"({"action":"establish_session","isbn":"9780306406157","page1":7,"page2":123})");
    ASSERT_TRUE(reply);
    auto value = json::parse(*reply);
    ASSERT_TRUE(value);
    // `data` points into `value`, so `value` has to stay alive for as long as the checks below use
    // it.
    const json::Value* data = value->find("data");
    ASSERT_NE(data, nullptr);
    // With the matching id the application counts as available and the reply carries no code; with
    // "other" the flag is false and `totp_code` is present.
    EXPECT_EQ(data->find("desktop_app_available")->as_bool(), same_id);
    EXPECT_EQ(data->find("totp_code") != nullptr, !same_id);  // shown by the application, or by the browser
    host.close_input();
    host.wait();
    const auto requests = bridge.requests();
    // Both passes expect a ping and one notice: the id is judged after the notice has gone out,
    // and a mismatch does not cause a second attempt.
    ASSERT_EQ(requests.size(), 2u);
    // The request names no site or user, so the notice carries the "Unknown" texts. The code is
    // matched as exactly six digits and the session id as any text that is not empty, because both
    // are new on every run.
    EXPECT_TRUE(std::regex_match(
        requests[1],
        std::regex(
            R"(\{"type":"totp_established","session_id":"[^"]+","totp_code":"[0-9]{6}","site":"Unknown Site","username":"Unknown User","expires_in":30\})")))
        << requests[1];
    // The mismatch is visible to a maintainer only in the host's log, which is complete here
    // because the host has already exited.
    if (!same_id) {
      EXPECT_NE(host.stderr_text().find(
                    "[Native Host] Failed to send TOTP to desktop app: Session ID mismatch in acknowledgment"),
                std::string::npos);
    }
  }
}

}  // namespace
}  // namespace hollistern::host
