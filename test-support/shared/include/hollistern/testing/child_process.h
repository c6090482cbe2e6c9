// A child process for tests that drive a real program: chosen arguments and environment changes,
// text on its standard input (kept open on request), its standard output read line by line and
// its standard error collected in a file. The child is killed when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hollistern/testing/line_reader.h"

namespace hollistern::testing {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  // Variables to set (a value) or remove (nothing), on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string stdin_text;
  // Keeps standard input open after stdin_text, for the test to write more or to close later.
  bool keep_stdin_open = false;
  // Where the child starts; this process's working directory when not given.
  std::optional<std::filesystem::path> working_directory;
};

class ChildProcess {
 public:
  // Starts the program; throws std::runtime_error when it cannot be started.
  explicit ChildProcess(ChildOptions options);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  bool write_stdin(std::string_view text);
  void close_stdin();

  // The next line of standard output without its line feed, or nothing at its end or after
  // `timeout`.
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything the child wrote to standard output from here to its end (waits for the end).
  std::string read_stdout_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Exactly `size` bytes of standard output, or nothing at its end or after `timeout`; bytes read
  // before such an end stay for the next read.
  std::optional<std::string> read_stdout_exact(std::size_t size,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything it wrote to standard error so far.
  std::string stderr_text() const;

  // The exit status once it has ended (128 + the signal number when a signal ended it), or nothing
  // when it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool running();
  // SIGKILL and reap; nothing when it has already ended.
  void kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  LineReader stdout_lines_;
  std::filesystem::path stderr_path_;
};

}  // namespace hollistern::testing
