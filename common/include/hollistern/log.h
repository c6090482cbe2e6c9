// Diagnostics on standard error, one line each, behind a bracketed component prefix such as
// "[Enclave] ". Never pass a secret: nothing here redacts.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace hollistern {

class Logger {
 public:
  // `prefix` is written verbatim in front of every line, e.g. "[Enclave] " or "[Native Host]".
  explicit constexpr Logger(std::string_view prefix) : prefix_(prefix) {}

  template <class... Args>
  void line(fmt::format_string<Args...> format, Args&&... args) const {
    write(fmt::format(format, std::forward<Args>(args)...));
  }
  // One whole line; a line feed inside `text` is written as "\n" so one call stays one line.
  void write(std::string_view text) const;

 private:
  std::string_view prefix_;
};

}  // namespace hollistern
