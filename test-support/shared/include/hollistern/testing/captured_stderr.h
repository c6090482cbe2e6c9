// Collects what this process writes to standard error while the object lives, for tests of code
// whose diagnostics are part of its contract. Header-only.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace hollistern::testing {

class CapturedStderr {
 public:
  CapturedStderr() {
    const char* tmp = std::getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/captured-stderr.XXXXXX";
    file_ = ::mkstemp(path_.data());
    if (file_ < 0) throw std::runtime_error("mkstemp");
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(file_, STDERR_FILENO);
  }
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  ~CapturedStderr() {
    restore();
    ::close(file_);
    ::unlink(path_.c_str());
  }

  // Everything written so far.
  std::string text() const {
    std::fflush(stderr);
    std::string out;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  std::string path_;
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace hollistern::testing
