// The whole road of a site password, every program real: the daemon runs as the user service with its
// secret in the private key store; the vault is set up and unlocked with the pepper by this binary,
// which carries the application's name for that; the key store holds a known device signing key; the
// real hollistern-app runs under the private X server, attached to that daemon, beside a recording
// notification server. The host, started as the browser starts it (and then by Chromium itself),
// asks for a password while the application is locked, unlocks it with the PIN, is asked for the
// session code, which the test reads from the notification, and submits it; the password is the one
// the daemon derives for the site, user and counter, and its signature verifies with the public half
// of the stored key, as does the signature of the key's public half. No PIN, code or password
// reaches the host's standard error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "host_testing/app_road.h"
#include "host_testing/headless_browser.h"
#include "host_testing/native_host.h"

namespace hollistern::host {
namespace {

using hollistern::testing::HeadlessBrowser;
using hollistern::testing::NativeHost;
using hollistern::testing::NativeHostOptions;
using nlohmann::json;
using testing::AppRoad;
using testing::kRoadPin;
using testing::kRoadSite;
using testing::kRoadUser;
using namespace std::chrono_literals;

json request(std::string_view action, json fields = json::object()) {
  fields["action"] = action;
  return fields;
}

json password_request() { return request("generate_password_ipc", {{"site", kRoadSite}, {"username", kRoadUser}}); }
json unlock_request() { return request("unlock_session", {{"pin", kRoadPin}}); }
json establish_request() {
  return request("establish_session", {{"isbn", "9780306406157"}, {"page1", 7}, {"page2", 123}, {"site", kRoadSite}});
}
json submit_request(std::string_view code) {
  return request("submit_totp", {{"totp_code", code}, {"site", kRoadSite}, {"username", kRoadUser}});
}

// The signature of the password released for a code verifies over the compact, key-sorted JSON of
// the password and the username.
bool released_password_signed(const json& data) {
  const json payload = {{"password", data.value("password", "")}, {"username", data.value("username", "")}};
  return AppRoad::signed_by_stored_key(payload.dump(), data.value("signature", ""));
}

// One road for the suite: its tests run in order on one application.
class FullRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { road_ = new AppRoad(); }
  static void TearDownTestSuite() {
    delete road_;
    road_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(road_->ready()) << road_->app_stderr(); }

  static void expect_no_secret(const std::string& log, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
      if (secret.empty()) continue;
      EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the host's standard error";
    }
  }

  static AppRoad* road_;
};
AppRoad* FullRoad::road_ = nullptr;

json parsed(const std::optional<std::string>& reply) {
  EXPECT_TRUE(reply) << "no reply from the host";
  return reply ? json::parse(*reply) : json::object();
}

TEST_F(FullRoad, TheLockedApplicationAsksForThePinThroughChromium) {
  const json scenario = {
      {"steps",
       {{{"name", "locked once"}, {"form", "one_shot"}, {"message", password_request()}},
        {{"name", "locked on a port"}, {"form", "port"}, {"port", "a"}, {"message", password_request()}}}}};
  HeadlessBrowser browser({HOLLISTERN_HOST_BIN, scenario.dump(), {{"USER", "full-road"}, {"SPDLOG_LEVEL", "debug"}}});
  const json locked = {
      {"success", true},
      {"data", {{"message", "Desktop app is locked. Please enter PIN."}, {"status", "session_locked"}}}};
  for (const char* name : {"locked once", "locked on a port"}) {
    auto report = browser.report(name, 120s);
    ASSERT_TRUE(report) << name << "\n" << browser.stderr_text().substr(0, 4000);
    const json reply = json::parse(*report).at("reply");
    EXPECT_EQ(reply, locked) << name;
  }
}

// A browser session's code goes to the browser while the application cannot show it.
TEST_F(FullRoad, WhileTheApplicationIsLockedTheSessionCodeStaysWithTheBrowser) {
  NativeHost host(NativeHostOptions{HOLLISTERN_HOST_BIN, {{"USER", "full-road"}}});
  const json established = parsed(host.request(establish_request().dump()));
  host.close_input();
  host.wait();
  ASSERT_TRUE(established.value("success", false)) << established.dump();
  EXPECT_EQ(established.at("data").at("desktop_app_available"), false);
  EXPECT_TRUE(established.at("data").contains("totp_code")) << established.dump();
}

TEST_F(FullRoad, TheSigningKeysPublicHalfSignedThroughChromium) {
  const json scenario = {
      {"steps", {{{"name", "key"}, {"form", "one_shot"}, {"message", request("get_signing_public_key")}}}}};
  HeadlessBrowser browser({HOLLISTERN_HOST_BIN, scenario.dump(), {{"USER", "full-road"}}});
  auto report = browser.report("key", 120s);
  ASSERT_TRUE(report) << browser.stderr_text().substr(0, 4000);
  const json reply = json::parse(*report).at("reply");
  ASSERT_TRUE(reply.value("success", false)) << reply.dump();
  const std::string key = AppRoad::public_key_hex();
  EXPECT_EQ(reply.at("data").at("public_key"), key);
  EXPECT_TRUE(
      AppRoad::signed_by_stored_key(json({{"public_key", key}}).dump(), reply.at("data").value("signature", "")));
}

TEST_F(FullRoad, ThePinTheNotifiedCodeAndTheSignedPasswordThroughTheHost) {
  NativeHost host(NativeHostOptions{HOLLISTERN_HOST_BIN, {{"USER", "full-road"}, {"SPDLOG_LEVEL", "debug"}}});
  EXPECT_EQ(parsed(host.request(unlock_request().dump())), json({{"success", true}})) << road_->app_stderr();

  const json challenged = parsed(host.request(password_request().dump()));
  EXPECT_EQ(challenged, json({{"success", true},
                              {"data",
                               {{"message", "TOTP code required for authentication."},
                                {"status", "totp_required"},
                                {"time_since_last", nullptr}}}}));
  auto code = road_->notifications().next_session_code();
  ASSERT_TRUE(code) << "no session code was shown";

  const json released = parsed(host.request(submit_request(*code).dump()));
  host.close_input();
  host.wait();
  const std::string password = road_->expected_password();
  ASSERT_TRUE(released.value("success", false)) << released.dump();
  const json& data = released.at("data");
  EXPECT_EQ(data.at("password"), password);
  EXPECT_EQ(data.at("username"), kRoadUser);
  EXPECT_TRUE(released_password_signed(data));
  expect_no_secret(host.stderr_text(), {kRoadPin, *code, password});
}

TEST_F(FullRoad, TheSameRoadOnOneChromiumPort) {
  const json scenario = {{"steps",
                          {{{"name", "unlock"}, {"form", "port"}, {"port", "a"}, {"message", unlock_request()}},
                           {{"name", "challenge"}, {"form", "port"}, {"port", "a"}, {"message", password_request()}},
                           {{"name", "submit"}, {"form", "port"}, {"port", "a"}, {"input", true}}}}};
  HeadlessBrowser browser({HOLLISTERN_HOST_BIN, scenario.dump(), {{"USER", "full-road"}, {"SPDLOG_LEVEL", "debug"}}});
  auto unlocked = browser.report("unlock", 120s);
  ASSERT_TRUE(unlocked) << browser.stderr_text().substr(0, 4000);
  EXPECT_EQ(json::parse(*unlocked).at("reply"), json({{"success", true}}));
  auto challenge = browser.report("challenge");
  ASSERT_TRUE(challenge);
  const json challenged = json::parse(*challenge).at("reply");
  ASSERT_EQ(challenged.at("data").at("status"), "totp_required") << challenged.dump();

  auto code = road_->notifications().next_session_code();
  ASSERT_TRUE(code) << "no session code was shown";
  browser.provide_input("submit", submit_request(*code).dump());
  auto submitted = browser.report("submit");
  ASSERT_TRUE(submitted);
  const std::string password = road_->expected_password();
  const json released = json::parse(*submitted).at("reply");
  ASSERT_TRUE(released.value("success", false)) << released.dump();
  EXPECT_EQ(released.at("data").at("password"), password);
  EXPECT_TRUE(released_password_signed(released.at("data")));
  // Chromium passes on what the hosts it started write to standard error.
  expect_no_secret(browser.stderr_text(), {kRoadPin, *code, password});
}

// Once unlocked, the application shows the browser session's code itself, and the reply leaves it out.
TEST_F(FullRoad, WhileTheApplicationIsUnlockedItShowsTheSessionCode) {
  NativeHost host(NativeHostOptions{HOLLISTERN_HOST_BIN, {{"USER", "full-road"}, {"SPDLOG_LEVEL", "debug"}}});
  EXPECT_EQ(parsed(host.request(unlock_request().dump())), json({{"success", true}})) << road_->app_stderr();
  const json established = parsed(host.request(establish_request().dump()));
  host.close_input();
  host.wait();
  ASSERT_TRUE(established.value("success", false)) << established.dump();
  EXPECT_EQ(established.at("data").at("desktop_app_available"), true);
  EXPECT_FALSE(established.at("data").contains("totp_code")) << established.dump();
  auto code = road_->notifications().next_session_code();
  ASSERT_TRUE(code) << "the application showed no session code";
  expect_no_secret(host.stderr_text(), {kRoadPin, *code});
}

}  // namespace
}  // namespace hollistern::host
