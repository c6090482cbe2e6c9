// Test helpers: fixture paths and oracle programs run without a shell.
#include "hollistern/testing/support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Gives tests their source directory, whole-file reads, UTF-8 encoding, a way to run a program to
// its end, and a temporary directory that lasts as long as its object. Set-up failures are thrown
// as exceptions, so a test stops at the cause. run_command() works in a fixed order: write all
// input, close it, read all output, then reap.
extern char** environ;

namespace hollistern::testing {

std::filesystem::path source_dir() {
  const char* dir = std::getenv("HOLLISTERN_SOURCE_DIR");
  if (dir == nullptr) throw std::runtime_error("HOLLISTERN_SOURCE_DIR is not set; run the tests through ctest");
  return dir;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::ostringstream s;
  // For an empty file this sets the stream's fail bit, but str() still returns the empty text.
  s << in.rdbuf();
  return s.str();
}

// Three bytes carry 16 bits, so c must not exceed 0xFFFF. U+00E9 gives C3 A9, and U+20AC gives E2
// 82 AC.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

CommandOutput run_command(const std::vector<std::string>& argv, const std::string& input) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // Searches PATH for argv[0], unlike ChildProcess. The program inherits this process's
  // environment and standard error.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // The read loop below ends only when no write end is open any more, so this process must give up
  // its own.
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    throw std::runtime_error("cannot run " + argv[0]);
  }
  // Inputs here are small test values, well under a pipe's buffer, so writing first cannot deadlock.
  std::size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(in_pipe[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Signals the end of input; a program that reads to the end would otherwise never finish, nor
  // would the read loop.
  close(in_pipe[1]);
  CommandOutput result;
  char buf[4096];
  ssize_t n;
  while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
  close(out_pipe[0]);
  int status = 0;
  // Reaped only after the output is drained: a program with more output than the pipe holds cannot
  // exit until it is read.
  waitpid(pid, &status, 0);
  // Death by a signal gives -1, not the 128-plus-signal number ChildProcess uses.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "hollistern-test-XXXXXX").string();
  // mkdtemp fills in the X's in place and creates the directory, so tests running at once get
  // separate ones.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch directory");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;  // a directory that cannot be removed is left to the test environment
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::write(const std::string& name, std::span<const std::uint8_t> bytes) const {
  const auto file = path_ / name;
  // The temporary stream closes at the end of this statement, so the bytes are flushed before the
  // caller hands the path to another program. An existing file of that name is replaced.
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return file.string();
}

}  // namespace hollistern::testing
