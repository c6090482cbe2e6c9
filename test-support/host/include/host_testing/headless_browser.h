// The real browser for tests of the native-messaging road: Debian's Chromium, headless, in a fresh
// profile of its own, with the test extension of native-host/tests/extension loaded unpacked. The
// profile's NativeMessagingHosts folder registers the host under test as "com.hollistern.host"
// (allowed for the extension's fixed id only, as the installer writes it) and the results host of
// test-support/host/python as "com.hollistern.test_results". The extension runs the scenario it is given
// and reports each step's outcome, which the test reads here. Chromium is ended by its process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hollistern/testing/child_process.h"

namespace hollistern::testing {

struct HeadlessBrowserOptions {
  // The host the extension reaches as "com.hollistern.host".
  std::filesystem::path host_binary;
  // The JSON text of the extension's scenario.json (its steps: see the extension's worker.js).
  std::string scenario;
  // Variables to set (a value) or remove (nothing) for Chromium, and so for the hosts it starts.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

class HeadlessBrowser {
 public:
  // The name under which the host is registered, and the one of the results host.
  static constexpr std::string_view kHostName = "com.hollistern.host";
  static constexpr std::string_view kResultsHostName = "com.hollistern.test_results";

  // Lays out the fresh profile and starts Chromium; throws std::runtime_error when it cannot.
  explicit HeadlessBrowser(HeadlessBrowserOptions options);
  // The same over `profile`, a profile directory whose NativeMessagingHosts folder already holds the
  // manifest of "com.hollistern.host" as the installer wrote it (`options.host_binary` is not used);
  // only the results host is registered beside it. The profile stays when the browser goes.
  HeadlessBrowser(HeadlessBrowserOptions options, const std::filesystem::path& profile);
  // Ends Chromium by its process id (SIGTERM, then SIGKILL when it lingers); the profile goes.
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // The extension's id, which its manifest's fixed "key" gives: the first 16 bytes of the SHA-256
  // of the key, each half-byte written as a letter from 'a' to 'p'.
  static std::string extension_id();

  // The host manifest as the installer writes it: compact, the keys in byte order.
  static std::string host_manifest(std::string_view name, const std::filesystem::path& path, std::string_view id);

  // The report of step `step` (a JSON text), once the extension has sent it; nothing when the run
  // finished without it, Chromium ended, or `timeout` passed.
  std::optional<std::string> report(std::string_view step,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Every report so far, in the order they came.
  std::vector<std::string> reports() const;
  // The request of an "input" step, which the extension waits for.
  void provide_input(std::string_view step, std::string_view request);

  pid_t pid() const { return chromium_->pid(); }
  const std::filesystem::path& profile() const { return profile_; }
  // What Chromium and every host it started wrote to standard error.
  std::string stderr_text() const { return chromium_->stderr_text(); }

 private:
  std::filesystem::path root_;
  std::filesystem::path profile_;
  std::filesystem::path results_dir_;
  std::optional<ChildProcess> chromium_;
};

}  // namespace hollistern::testing
