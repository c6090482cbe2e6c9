// The road behind the host, every program real, for the full-road test and the road benchmark: the
// daemon run as the user service (its secret in the private key store), the vault set up with the
// sample answers and unlocked with the pepper by this process, which must carry the application's
// name for that; a known device signing key in the key store; dbusmock's notification server; and
// the real hollistern-app, attached to that daemon, under the private X server of scripts/test-env
// --x11. Each step's failure is reported by the test helpers it uses; `ready()` says whether the
// application's bridge came up.
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app_testing/dispatch_daemon_support.h"
#include "app_testing/sample_answers.h"
#include "enclave_client/methods.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/ed25519.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/child_process.h"
#include "hollistern/testing/support.h"
#include "settings_storage.h"
#include "setup/signing_key.h"

namespace hollistern::host::testing {

using namespace std::chrono_literals;

inline constexpr char kRoadSite[] = "example.com";
inline constexpr char kRoadUser[] = "alice";
inline constexpr char kRoadPin[] = "012345";  // what the sample answers' pages make
// The device signing key the road stores, and so knows the public half of.
inline constexpr char kRoadSigningSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// A sanitizer build of the application with a fresh web process takes a while to come up.
inline constexpr auto kAppStart = 180s;
inline constexpr auto kNotificationWait = 60s;

// Polls `predicate` until it holds or `limit` passes: for states of other processes that no event
// announces (a file another process writes).
template <class Predicate>
bool wait_until(Predicate predicate, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

inline hollistern::testing::ChildOptions program(std::vector<std::string> argv) {
  hollistern::testing::ChildOptions options;
  options.argv = std::move(argv);
  return options;
}

// dbusmock's notification server on the session bus, recording every Notify call in a log.
class Notifications {
 public:
  Notifications()
      : log_(std::filesystem::path(std::getenv("TMPDIR")) / "notifications.log"),
        server_(program({"/usr/bin/python3", "-m", "dbusmock", "--session", "--template", "notification_daemon", "-l",
                         log_.string()})) {
    const auto waited = hollistern::testing::run_command(
        {"gdbus", "wait", "--session", "--timeout", "30", "org.freedesktop.Notifications"});
    EXPECT_EQ(waited.status, 0) << "the notification server did not come up";
  }

  // The six digits of the next session code shown, after the ones read before.
  std::optional<std::string> next_session_code() {
    static const std::regex code("Session TOTP Code: ([0-9]{3}) ([0-9]{3})");
    std::optional<std::string> found;
    wait_until(
        [&] {
          const std::string text = hollistern::testing::read_file(log_);
          std::size_t index = 0;
          for (auto it = std::sregex_iterator(text.begin(), text.end(), code); it != std::sregex_iterator(); ++it) {
            if (index++ == read_) {
              found = (*it)[1].str() + (*it)[2].str();
              return true;
            }
          }
          return false;
        },
        kNotificationWait);
    if (found) ++read_;
    return found;
  }

 private:
  std::filesystem::path log_;
  hollistern::testing::ChildProcess server_;
  std::size_t read_ = 0;
};

class AppRoad {
 public:
  // `settings`, when given, is written as the application's settings before it starts.
  explicit AppRoad(std::optional<app::SessionSettings> settings = std::nullopt) {
    // Attached to the service daemon, whose secret went into the key store as it started.
    EXPECT_TRUE(app::start_enclave(oracle_));
    auto set_up = app::setup_passphrases(oracle_, app::testing::set_up_answers());
    EXPECT_TRUE(set_up) << app::testing::error_of(set_up);
    auto unlocked = app::unlock_session(oracle_, app::testing::kPepper);  // this stores the PIN's hash
    EXPECT_TRUE(unlocked) << app::testing::error_of(unlocked);
    EXPECT_TRUE(keystore::write(app::setup::kSigningKeyService, app::setup::kSigningKeyAccount, kRoadSigningSeedHex));
    if (settings) {
      EXPECT_TRUE(app::settings_storage::save_settings(*settings));
    }
    app_.emplace(program({HOLLISTERN_APP_BIN}));
    const std::filesystem::path bridge = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "hollistern";
    wait_until([&] { return (exists(bridge / "ipc.sock") && exists(bridge / "ws_auth_token")) || !app_->running(); },
               kAppStart);
    EXPECT_TRUE(ready()) << "the application's bridge did not come up:\n" << app_->stderr_text();
  }
  ~AppRoad() {
    if (app_->running()) {
      ::kill(app_->pid(), SIGTERM);
      if (!app_->wait(30s)) app_->kill();
    }
  }
  AppRoad(const AppRoad&) = delete;
  AppRoad& operator=(const AppRoad&) = delete;

  bool ready() {
    const std::filesystem::path bridge = std::filesystem::path(std::getenv("XDG_RUNTIME_DIR")) / "hollistern";
    return app_->running() && exists(bridge / "ipc.sock");
  }
  std::string app_stderr() const { return app_->stderr_text(); }
  Notifications& notifications() { return notifications_; }
  pid_t daemon_pid() const { return daemon_.pid(); }
  // The client that set up the vault, for a benchmark's own records (a TOTP configuration, say).
  app::EnclaveClient& oracle() { return oracle_; }

  // The password the daemon derives for the road's site and user at their current counter.
  std::string expected_password() {
    auto counter = app::get_password_counter(oracle_, kRoadSite, kRoadUser);
    EXPECT_TRUE(counter) << app::testing::error_of(counter);
    auto password = app::generate_password_v2(oracle_, kRoadSite, kRoadUser, counter.value_or(1));
    EXPECT_TRUE(password) << app::testing::error_of(password);
    return password ? std::string(password->view()) : std::string();
  }

  // The stored key's public half, as 64 lower-case hex digits.
  static std::string public_key_hex() {
    auto public_key = crypto::ed25519_public_key(*codec::hex_decode(kRoadSigningSeedHex));
    return public_key ? codec::hex_encode(*public_key) : std::string();
  }

  // True when `signature_hex` is the stored key's signature of `text`.
  static bool signed_by_stored_key(std::string_view text, std::string_view signature_hex) {
    auto public_key = codec::hex_decode(public_key_hex());
    auto signature = codec::hex_decode(signature_hex);
    return public_key && signature && crypto::ed25519_verify(*public_key, crypto::bytes_of(text), *signature);
  }

 private:
  // In this order: nothing of an earlier run in the key store, then the daemon that stores its
  // secret there, the notification server, and the client that sets up the vault.
  bool key_store_emptied_ = (app::testing::empty_key_store(), true);
  app::testing::ServiceDaemon daemon_;
  Notifications notifications_;
  app::EnclaveClient oracle_ = app::testing::client_for();
  std::optional<hollistern::testing::ChildProcess> app_;
};

}  // namespace hollistern::host::testing
