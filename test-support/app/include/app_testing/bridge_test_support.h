// Helpers of the bridge tests: a bridge server on a private runtime directory with the real session
// manager and PIN check on a fake clock, and the independent Python client of test-support driven by
// a script.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_testing/dispatch_test_support.h"
#include "app_testing/session_test_support.h"
#include "app_testing/signature_test_support.h"
#include "bridge/bridge_files.h"
#include "bridge/server.h"
#include "hollistern/testing/child_process.h"
#include "hollistern/testing/fake_clock.h"
#include "hollistern/testing/scoped_env.h"
#include "hollistern/testing/support.h"

namespace hollistern::app::testing {

// A fresh directory for $XDG_RUNTIME_DIR, short enough for a socket path.
inline std::filesystem::path fresh_runtime_dir() {
  char name[] = "/tmp/hbrXXXXXX";
  const char* made = ::mkdtemp(name);
  EXPECT_NE(made, nullptr);
  return made != nullptr ? made : "/nonexistent";
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The Python client's events for `script`, one JSON object per "recv" step.
inline std::vector<nlohmann::json> run_bridge_client(nlohmann::json script) {
  const char* source = std::getenv("HOLLISTERN_SOURCE_DIR");
  EXPECT_NE(source, nullptr) << "run under ctest";
  script["socket"] = bridge::get_ipc_socket_path().native();
  hollistern::testing::ChildOptions options;
  options.argv = {"/usr/bin/python3",
                  std::string(source != nullptr ? source : "") + "/test-support/app/python/bridge_client.py"};
  options.stdin_text = script.dump();
  hollistern::testing::ChildProcess client(std::move(options));
  const std::string out = client.read_stdout_to_end(std::chrono::seconds(60));
  EXPECT_EQ(client.wait(), 0) << client.stderr_text();
  std::vector<nlohmann::json> events;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    events.push_back(nlohmann::json::parse(out.substr(start, end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return events;
}

// Steps of the Python client's scripts: wait for one message, send a text sealed or in plain.
inline nlohmann::json recv(double timeout = 10) { return {{"op", "recv"}, {"timeout", timeout}}; }
inline nlohmann::json sealed(const std::string& text) { return {{"op", "text"}, {"data", text}, {"seal", true}}; }
inline nlohmann::json plain(const std::string& text) { return {{"op", "text"}, {"data", text}, {"seal", false}}; }

inline std::string unlock_request(std::string_view pin, std::string_view session_id) {
  return nlohmann::json({{"type", "unlock_with_pin"}, {"session_id", session_id}, {"pin", pin}}).dump();
}

// The managed state the bridge serves on a fake clock: the real session manager and PIN check, an
// enclave client for no daemon (a test swaps in one for a started daemon), the recording events and
// window.
inline std::shared_ptr<AppContext> bridge_context(const Clock& clock, std::shared_ptr<AppEvents> events,
                                                  std::shared_ptr<MainWindow> window) {
  return make_app_context({.session = std::make_shared<session::SessionManager>(clock, SessionSettings{}),
                           .enclave = client_without_daemon(),
                           .events = std::move(events),
                           .window = std::move(window)});
}

// A started bridge server over a fresh runtime directory, locked session, no window unless told.
class BridgeFixture : public ::testing::Test {
 protected:
  explicit BridgeFixture(bool main_window = false)
      : runtime_dir_(fresh_runtime_dir()),
        runtime_env_("XDG_RUNTIME_DIR", runtime_dir_.c_str()),
        config_("bridge"),
        events_(std::make_shared<RecordingEvents>(main_window)),
        window_(std::make_shared<RecordingWindow>()),
        app_(bridge_context(clock_, events_, window_)),
        session_(app_->session) {
    auto token = bridge::generate_ws_token();
    EXPECT_TRUE(token.has_value());
    token_text_ = std::string(token->view());
    token_ = std::make_shared<const SecretBuffer>(std::move(*token));
  }
  ~BridgeFixture() override {
    server_.reset();
    std::filesystem::remove_all(runtime_dir_);
  }

  bridge::BridgeHandles handles() const { return {.app = app_, .token = token_}; }

  void start_server() {
    server_ = std::make_unique<bridge::IpcServer>(handles());
    auto started = server_->start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }

  // A script that authenticates with the right token.
  nlohmann::json authenticated(nlohmann::json steps) const {
    return {{"token", token_text_}, {"steps", std::move(steps)}};
  }

  std::filesystem::path runtime_dir_;
  hollistern::testing::ScopedEnv runtime_env_;
  PrivateConfigDir config_;
  hollistern::testing::FakeClock clock_;
  std::shared_ptr<RecordingEvents> events_;
  std::shared_ptr<RecordingWindow> window_;
  std::shared_ptr<AppContext> app_;
  std::shared_ptr<session::SessionManager> session_;
  std::string token_text_;
  std::shared_ptr<const SecretBuffer> token_;
  std::unique_ptr<bridge::IpcServer> server_;
};

}  // namespace hollistern::app::testing
