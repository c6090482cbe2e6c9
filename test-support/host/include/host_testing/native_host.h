// The real hollistern-host, started as Chromium starts a native-messaging host: argv of the
// program's path and "chrome-extension://{id}/", the program's own directory as working directory,
// pipes for standard input and output, the test's environment (with the given changes) and standard
// error kept for the test. Requests go in as frames; replies come out as frames.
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

struct NativeHostOptions {
  std::filesystem::path binary;
  // Variables to set (a value) or remove (nothing), on top of the test's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string extension_id = "kcbhfobgcgjdghdkmgbecnkelkncilmn";
};

class NativeHost {
 public:
  explicit NativeHost(NativeHostOptions options);

  // The 4-byte length in this machine's byte order, then `body`.
  static std::string frame(std::string_view body);

  // Writes one frame, or raw bytes (a header alone, several frames at once).
  bool send(std::string_view body) { return child_.write_stdin(frame(body)); }
  bool send_raw(std::string_view bytes) { return child_.write_stdin(bytes); }
  // The next reply's body; nothing when the host ends or nothing comes within `timeout`.
  std::optional<std::string> reply(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // send() then reply().
  std::optional<std::string> request(std::string_view body);

  // Closes the host's standard input, as the browser does when the extension disconnects.
  void close_input() { child_.close_stdin(); }
  // Everything still to come on standard output, up to its end.
  std::string rest_of_output(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return child_.read_stdout_to_end(timeout);
  }
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) { return child_.wait(timeout); }
  std::string stderr_text() const { return child_.stderr_text(); }
  pid_t pid() const { return child_.pid(); }

 private:
  ChildProcess child_;
};

// A one-shot message as the browser sends it: a new host for `body`, its input closed after it, its
// one reply (nothing when it gave none) once it has ended.
std::optional<std::string> one_shot(const NativeHostOptions& options, std::string_view body);

}  // namespace hollistern::testing
