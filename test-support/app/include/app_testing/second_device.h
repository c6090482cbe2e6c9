// A second device for the sync tests: another daemon with the same answers and another application
// client, in a test environment of its own (session bus, unlocked key store, HOME), so the two
// devices share nothing but the local portal they reach over loopback. The device is this very test
// binary started again under scripts/test-env, running only the test that serves it; it takes one
// command per line on its standard input and answers each with one marked line on its standard
// output (gtest's own lines pass by unread).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "app_testing/dispatch_daemon_support.h"
#include "app_testing/dispatch_test_support.h"
#include "app_testing/portal_test_support.h"
#include "enclave_client/methods.h"
#include "hollistern/testing/child_process.h"
#include "hollistern/testing/support.h"

namespace hollistern::app::testing {

// Set for the started copy; names the portal's base address and port, "{base} {port}".
inline constexpr const char* kSecondDeviceVariable = "HOLLISTERN_SECOND_DEVICE_PORTAL";
// Starts every answer line of the device.
inline constexpr std::string_view kDeviceAnswer = "@@device ";
// The device's own question for its sync node id, beside the application's commands.
inline constexpr std::string_view kNodeIdQuestion = "!node_id";
// A device starts a key store and a daemon with its set-up; the sanitized build takes a while.
inline constexpr std::chrono::seconds kDeviceTimeout{60};

// The daemon's sync node id, or the failure's text.
inline std::string node_id_of(SharedEnclaveClient& enclave) {
  auto guard = enclave.lock();
  if (!guard) return "lock failed";
  auto state = get_sync_state(guard->client());
  return state ? state->node_id : state.error().message();
}

// Device A's handle on device B.
class SecondDevice {
 public:
  // Starts the test `serve_test` ("Suite.Name") of this binary in its own environment, pointed at
  // `portal`, and waits for it to be set up.
  SecondDevice(const std::string& serve_test, LocalPortal& portal)
      : child_(hollistern::testing::ChildOptions{
            .argv = {(hollistern::testing::source_dir() / "scripts/test-env").string(), "--",
                     std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + serve_test},
            // The default TMPDIR keeps the device's socket path short: a local socket's path holds
            // 108 bytes, which a test environment inside this one's would exceed.
            .env = {{kSecondDeviceVariable, portal.base() + " " + std::to_string(portal.port())},
                    {"TMPDIR", std::nullopt}},
            .stdin_text = {},
            .keep_stdin_open = true,
            .working_directory = std::nullopt}) {
    ready_ = next_answer() == "ready";
  }
  ~SecondDevice() {
    child_.close_stdin();
    if (!child_.wait(std::chrono::seconds(30))) child_.kill();
  }
  SecondDevice(const SecondDevice&) = delete;
  SecondDevice& operator=(const SecondDevice&) = delete;

  bool ready() const { return ready_; }
  // The command's outcome as `outcome` gives it ("ok {json}", "error: {text}").
  std::string invoke(const std::string& command, const std::string& body = "{}") {
    if (!child_.write_stdin(command + "\t" + body + "\n")) return "device gone";
    return next_answer();
  }
  std::string node_id() { return invoke(std::string(kNodeIdQuestion)); }
  // What the device wrote besides its answers, for a failure's message.
  std::string transcript() const { return transcript_ + child_.stderr_text(); }

 private:
  std::string next_answer() {
    while (auto line = child_.read_stdout_line(kDeviceTimeout)) {
      if (line->starts_with(kDeviceAnswer)) return line->substr(kDeviceAnswer.size());
      transcript_ += *line + "\n";
    }
    return "no answer";
  }

  hollistern::testing::ChildProcess child_;
  std::string transcript_;
  bool ready_ = false;
};

// Device B's side: the body of the test that A starts. A daemon set up with the sample answers, the
// application's commands over it pointed at A's portal, one command per line until the input ends.
// Skipped when the binary runs as device A.
inline void serve_as_second_device() {
  const char* portal = std::getenv(kSecondDeviceVariable);
  if (portal == nullptr) GTEST_SKIP() << "runs only as the second device of a sync test";
  const std::string settings_text(portal);
  const auto blank = settings_text.find(' ');
  ASSERT_NE(blank, std::string::npos);
  const auto port = static_cast<std::uint16_t>(std::stoul(settings_text.substr(blank + 1)));
  test_settings::install(portal_settings(settings_text.substr(0, blank), port));

  const auto answer = [](const std::string& text) {
    std::string line(text);
    for (char& c : line) c = c == '\n' ? ' ' : c;
    std::cout << kDeviceAnswer << line << std::endl;
  };
  CommandHarness harness(set_up_daemon(/*unlocked_once=*/false));
  harness.session().unlock();
  if (::testing::Test::HasFailure()) return answer("set-up failed");
  answer("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto tab = line.find('\t');
    const std::string command = line.substr(0, tab);
    const std::string body = tab == std::string::npos ? "{}" : line.substr(tab + 1);
    answer(command == kNodeIdQuestion ? node_id_of(harness.enclave()) : outcome(harness.invoke(command, body)));
  }
  test_settings::install(std::nullopt);
}

}  // namespace hollistern::app::testing
