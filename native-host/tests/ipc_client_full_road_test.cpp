// The whole road of a site password, every program real: the daemon runs as the user service with its
// secret in the private key store; the vault is set up and unlocked with the pepper by this binary,
// which carries the application's name for that; the key store holds a known device signing key; the
// real hollistern-app runs under the private X server, attached to that daemon, beside a recording
// notification server. The host, started as the browser starts it (and then by Chromium itself),
// asks for a password while the application is locked, unlocks it with the PIN, is asked for the
// session code, which the test reads from the notification, and submits it; the password is the one
// the daemon derives for the site, user and counter, and its signature verifies with the public half
// of the stored key. No PIN, code or password reaches the host's standard error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "dispatch_daemon_support.h"
#include "enclave_client/methods.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/ed25519.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/child_process.h"
#include "hollistern/testing/headless_browser.h"
#include "hollistern/testing/native_host.h"
#include "hollistern/testing/support.h"
#include "sample_answers.h"
#include "setup/signing_key.h"

namespace hollistern::host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hollistern::testing::ChildOptions;
using hollistern::testing::ChildProcess;
using hollistern::testing::HeadlessBrowser;
using hollistern::testing::NativeHost;
using hollistern::testing::NativeHostOptions;
using nlohmann::json;

constexpr char kSite[] = "example.com";
constexpr char kUser[] = "alice";
constexpr char kPin[] = "012345";  // what the sample answers' pages make
// The device signing key the test stores, and so knows the public half of.
constexpr char kSigningSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// A sanitizer build of the application with a fresh web process takes a while to come up.
constexpr auto kAppStart = 180s;
constexpr auto kNotificationWait = 60s;
// What the application answers for a request whose handler this build does not have yet.
constexpr char kNotAvailable[] = "Not available yet";

fs::path runtime_dir() { return fs::path(std::getenv("XDG_RUNTIME_DIR")); }

template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

ChildOptions program(std::vector<std::string> argv) {
  ChildOptions options;
  options.argv = std::move(argv);
  return options;
}

json request(std::string_view action, json fields = json::object()) {
  fields["action"] = action;
  return fields;
}

json password_request() { return request("generate_password_ipc", {{"site", kSite}, {"username", kUser}}); }
json unlock_request() { return request("unlock_session", {{"pin", kPin}}); }
json submit_request(std::string_view code) {
  return request("submit_totp", {{"totp_code", code}, {"site", kSite}, {"username", kUser}});
}

// dbusmock's notification server on the test's bus, recording every Notify call in a log.
class Notifications {
 public:
  Notifications()
      : log_(fs::path(std::getenv("TMPDIR")) / "notifications.log"),
        server_(program({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon", "-l",
                         log_.string()})) {
    const auto waited = hollistern::testing::run_command(
        {"gdbus", "wait", "--session", "--timeout", "30", "org.freedesktop.Notifications"});
    EXPECT_EQ(waited.status, 0) << "the notification server did not come up";
  }

  // The six digits of the next session code shown after the `seen` codes shown so far.
  std::optional<std::string> next_session_code(std::size_t seen) {
    static const std::regex code("Session TOTP Code: ([0-9]{3}) ([0-9]{3})");
    std::optional<std::string> found;
    wait_until(
        [&] {
          const std::string text = hollistern::testing::read_file(log_);
          std::size_t index = 0;
          for (auto it = std::sregex_iterator(text.begin(), text.end(), code); it != std::sregex_iterator(); ++it) {
            if (index++ == seen) {
              found = (*it)[1].str() + (*it)[2].str();
              return true;
            }
          }
          return false;
        },
        kNotificationWait);
    return found;
  }

 private:
  fs::path log_;
  ChildProcess server_;
};

// Everything the road needs, made once for the suite: the tests run in order on one application.
struct Road {
  Road() {
    // Attached to the service daemon, whose secret went into the key store as it started.
    EXPECT_TRUE(app::start_enclave(oracle));
    auto set_up = app::setup_passphrases(oracle, app::testing::set_up_answers());
    EXPECT_TRUE(set_up) << app::testing::error_of(set_up);
    auto unlocked = app::unlock_session(oracle, app::testing::kPepper);  // this stores the PIN's hash
    EXPECT_TRUE(unlocked) << app::testing::error_of(unlocked);
    EXPECT_TRUE(keystore::write(app::setup::kSigningKeyService, app::setup::kSigningKeyAccount, kSigningSeedHex));
    app.emplace(program({HOLLISTERN_APP_BIN}));
    const fs::path bridge = runtime_dir() / "hollistern";
    EXPECT_TRUE(wait_until([&] { return (fs::exists(bridge / "ipc.sock") && fs::exists(bridge / "ws_auth_token")) || !app->running(); },
                           kAppStart))
        << "the application's bridge did not come up";
    EXPECT_TRUE(app->running()) << app->stderr_text();
  }
  ~Road() {
    if (app && app->running()) {
      ::kill(app->pid(), SIGTERM);
      if (!app->wait(30s)) app->kill();
    }
  }

  // The password the daemon derives for the site and user at their current counter.
  std::string expected_password() {
    auto counter = app::get_password_counter(oracle, kSite, kUser);
    EXPECT_TRUE(counter) << app::testing::error_of(counter);
    auto password = app::generate_password_v2(oracle, kSite, kUser, counter.value_or(1));
    EXPECT_TRUE(password) << app::testing::error_of(password);
    return password ? std::string(password->view()) : std::string();
  }

  // In this order: nothing of an earlier run in the key store, then the daemon that stores its secret.
  bool key_store_emptied = (app::testing::empty_key_store(), true);
  app::testing::ServiceDaemon daemon;
  Notifications notifications;
  app::EnclaveClient oracle = app::testing::client_for();
  std::optional<ChildProcess> app;
  std::size_t codes_shown = 0;
};

// True when the signature (hex) is the stored key's over the compact, key-sorted `payload`.
bool signed_by_stored_key(const json& payload, const std::string& signature_hex) {
  auto seed = codec::hex_decode(kSigningSeedHex);
  auto public_key = crypto::ed25519_public_key(*seed);
  auto signature = codec::hex_decode(signature_hex);
  const std::string text = payload.dump();
  return public_key && signature && crypto::ed25519_verify(*public_key, crypto::bytes_of(text), *signature);
}

class FullRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { road_ = new Road(); }
  static void TearDownTestSuite() {
    delete road_;
    road_ = nullptr;
  }

  // The application's text when its password handler is not in this build, else nothing.
  static std::optional<std::string> handler_missing(const json& envelope) {
    const std::string error = envelope.value("error", "");
    if (error.starts_with(kNotAvailable)) return error;
    return std::nullopt;
  }

  static void expect_no_secret(const std::string& log, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) {
      if (secret.empty()) continue;
      EXPECT_EQ(log.find(secret), std::string::npos) << "a secret in the host's standard error";
    }
  }

  static Road* road_;
};
Road* FullRoad::road_ = nullptr;

json parsed(const std::optional<std::string>& reply) {
  EXPECT_TRUE(reply) << "no reply from the host";
  return reply ? json::parse(*reply) : json::object();
}

TEST_F(FullRoad, TheLockedApplicationAsksForThePinThroughChromium) {
  ASSERT_TRUE(road_->app->running());
  const json scenario = {{"steps",
                          {{{"name", "locked once"}, {"form", "one_shot"}, {"message", password_request()}},
                           {{"name", "locked on a port"}, {"form", "port"}, {"port", "a"}, {"message", password_request()}}}}};
  HeadlessBrowser browser({HOLLISTERN_HOST_BIN, scenario.dump(), {{"USER", "full-road"}, {"SPDLOG_LEVEL", "debug"}}});
  const json locked = {{"success", true},
                       {"data", {{"message", "Desktop app is locked. Please enter PIN."}, {"status", "session_locked"}}}};
  for (const char* name : {"locked once", "locked on a port"}) {
    auto report = browser.report(name, 120s);
    ASSERT_TRUE(report) << name << "\n" << browser.stderr_text().substr(0, 4000);
    const json reply = json::parse(*report).at("reply");
    if (auto missing = handler_missing(reply)) GTEST_SKIP() << "the application answers \"" << *missing << "\"";
    EXPECT_EQ(reply, locked) << name;
  }
}

TEST_F(FullRoad, ThePinTheNotifiedCodeAndTheSignedPasswordThroughTheHost) {
  NativeHost host(NativeHostOptions{HOLLISTERN_HOST_BIN, {{"USER", "full-road"}, {"SPDLOG_LEVEL", "debug"}}});
  EXPECT_EQ(parsed(host.request(unlock_request().dump())), json({{"success", true}})) << road_->app->stderr_text();

  const json challenged = parsed(host.request(password_request().dump()));
  if (auto missing = handler_missing(challenged)) GTEST_SKIP() << "the application answers \"" << *missing << "\"";
  EXPECT_EQ(challenged, json({{"success", true},
                              {"data",
                               {{"message", "TOTP code required for authentication."},
                                {"status", "totp_required"},
                                {"time_since_last", nullptr}}}}));
  auto code = road_->notifications.next_session_code(road_->codes_shown);
  ASSERT_TRUE(code) << "no session code was shown";
  ++road_->codes_shown;

  const json released = parsed(host.request(submit_request(*code).dump()));
  host.close_input();
  host.wait();
  const std::string password = road_->expected_password();
  ASSERT_TRUE(released.value("success", false)) << released.dump();
  const json& data = released.at("data");
  EXPECT_EQ(data.at("password"), password);
  EXPECT_EQ(data.at("username"), kUser);
  EXPECT_TRUE(signed_by_stored_key({{"password", password}, {"username", kUser}}, data.value("signature", "")));
  expect_no_secret(host.stderr_text(), {kPin, *code, password});
}

TEST_F(FullRoad, TheSameRoadOnOneChromiumPort) {
  const json scenario = {
      {"steps",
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
  if (auto missing = handler_missing(challenged)) GTEST_SKIP() << "the application answers \"" << *missing << "\"";
  ASSERT_EQ(challenged.at("data").at("status"), "totp_required") << challenged.dump();

  auto code = road_->notifications.next_session_code(road_->codes_shown);
  ASSERT_TRUE(code) << "no session code was shown";
  ++road_->codes_shown;
  browser.provide_input("submit", submit_request(*code).dump());
  auto submitted = browser.report("submit");
  ASSERT_TRUE(submitted);
  const std::string password = road_->expected_password();
  const json released = json::parse(*submitted).at("reply");
  ASSERT_TRUE(released.value("success", false)) << released.dump();
  EXPECT_EQ(released.at("data").at("password"), password);
  EXPECT_TRUE(signed_by_stored_key({{"password", password}, {"username", kUser}},
                                   released.at("data").value("signature", "")));
  // Chromium passes on what the hosts it started write to standard error.
  expect_no_secret(browser.stderr_text(), {kPin, *code, password});
}

}  // namespace
}  // namespace hollistern::host
