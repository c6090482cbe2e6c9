// Line-at-a-time diagnostics: each line goes out in one write so threads never interleave inside it.
#include "hollistern/log.h"

#include <unistd.h>

#include <string>

namespace hollistern {

void Logger::write(std::string_view text) const {
  std::string out(prefix_);
  out.reserve(prefix_.size() + text.size() + 1);
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '\n';
  // Diagnostics are best effort: a closed standard error must not fail the caller.
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace hollistern
