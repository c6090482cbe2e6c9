// Child processes for tests, started with posix_spawn (no shell) and reaped with waitpid.
#include "hollistern/testing/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

#include "hollistern/testing/support.h"

// Starts a program with pipes on its standard input and output and a temporary file for its
// standard error, then lets a test feed it, read it with time-outs and collect its exit status.
// The constructor does the whole set-up, so an object that exists has a started child. status_ is
// filled by whichever of wait() and kill() reaps the child, and both look at it first, so a pid
// already reaped is neither waited for nor signalled again.
extern char** environ;

namespace hollistern::testing {
namespace {

// Entries split at their first '=', so "A=b=c" is A with the value "b=c". Going through a map lets
// options.env replace or remove an inherited name, and gives the child each name once.
std::vector<std::string> merged_environment(const ChildOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

std::filesystem::path new_stderr_file() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/child-stderr.XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("mkstemp");
  ::close(fd);
  return pattern;
}

// An exit with 3 gives 3; death by SIGKILL (9) gives 137, as a shell reports it.
int decode_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

ChildProcess::ChildProcess(ChildOptions options) {
  int in_pipe[2];
  int out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Must come before the spawn: the child opens this file without O_CREAT, so it has to exist by
  // then.
  stderr_path_ = new_stderr_file();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copies, so the program keeps descriptors 0 and 1 but not
  // the pipes' original ends. If it inherited the write end of its own input, it would never see
  // the end of it.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_APPEND, 0600);
  if (options.working_directory) posix_spawn_file_actions_addchdir_np(&actions, options.working_directory->c_str());
  std::vector<char*> args;
  for (auto& a : options.argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env = merged_environment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // args and envp point into options.argv and env, which must stay unchanged until this returns.
  // The path is used as given, without a PATH search.
  const int rc = ::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  stdout_lines_ = LineReader(stdout_fd_);
  // The destructor does not run when a constructor throws, so the pipe ends are closed here.
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    ::close(stdin_fd_);
    ::close(stdout_fd_);
    throw std::runtime_error("cannot start " + options.argv[0] + ": " + std::strerror(rc));
  }
  write_stdin(options.stdin_text);
  if (!options.keep_stdin_open) close_stdin();
}

ChildProcess::~ChildProcess() {
  kill();
  close_stdin();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  std::error_code ignored;
  std::filesystem::remove(stderr_path_, ignored);
}

bool ChildProcess::write_stdin(std::string_view text) {
  while (!text.empty() && stdin_fd_ >= 0) {
    const ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return text.empty();
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

std::optional<std::string> ChildProcess::read_stdout_line(std::chrono::milliseconds timeout) {
  return stdout_lines_.read_line(timeout);
}

std::optional<std::string> ChildProcess::read_stdout_exact(std::size_t size, std::chrono::milliseconds timeout) {
  return stdout_lines_.read_exact(size, timeout);
}

// The time-out applies to each line, not to the whole read. A last line without a line feed comes
// from take_pending(), so "a\nb" is returned unchanged.
std::string ChildProcess::read_stdout_to_end(std::chrono::milliseconds timeout) {
  std::string all;
  while (auto line = read_stdout_line(timeout)) all += *line + "\n";
  all += stdout_lines_.take_pending();
  return all;
}

std::string ChildProcess::stderr_text() const { return read_file(stderr_path_); }

// Polls every 10 ms. The deadline is checked after waitpid, so a zero time-out still looks once,
// which running() relies on.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = decode_status(status);
      return status_;
    }
    if (done < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

void ChildProcess::kill() {
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) status_ = decode_status(status);
}

}  // namespace hollistern::testing
