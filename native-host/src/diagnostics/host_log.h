// What the host tells people, all of it on standard error (standard output carries reply frames
// only): plain lines behind a bracketed prefix, always written, and the logger's records with the
// target "hollistern_host", which the filter in SPDLOG_LEVEL admits or drops (the common records
// sink). Nothing here redacts: callers never pass a secret.
#pragma once

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <string_view>
#include <utility>

#include "hollistern/log.h"
#include "hollistern/log_records.h"

namespace hollistern::host {

// The logger's name, which filter directives name ("hollistern_host=info").
inline constexpr std::string_view kLogTarget = "hollistern_host";
// The variable that chooses colouring: "auto" (the default), "always" or "never".
inline constexpr const char* kLogStyleVariable = "HOLLISTERN_HOST_LOG_STYLE";

// Installs the logger once, at start-up: the filter comes from SPDLOG_LEVEL in spdlog's own
// directive syntax ("info", "off,hollistern_host=debug"); unset, or without one valid directive for
// this target or for all, only error records pass.
inline void install_logger() { log_records::install(kLogStyleVariable); }

// The host's logger; an error-only logger when install_logger has not run (unit tests).
inline spdlog::logger& records() { return log_records::logger(kLogTarget); }

template <class... Args>
void log_info(fmt::format_string<Args...> format, Args&&... args) {
  records().info(fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void log_error(fmt::format_string<Args...> format, Args&&... args) {
  records().error(fmt::format(format, std::forward<Args>(args)...));
}

// The plain lines' prefixes; the empty one serves lines that begin with "[PID {}] ".
inline constexpr Logger kNativeHostLine("[Native Host] ");
inline constexpr Logger kSessionManagerLine("[SessionManager] ");
inline constexpr Logger kTotpValidationLine("[TOTP Validation] ");
inline constexpr Logger kIpcClientLine("[IPC Client] ");
inline constexpr Logger kPlainLine("");

// The process id, read from the system each time a line names it.
unsigned process_id();

// Ends the host at once with a failure status after the line "[Native Host] {why}": for faults of
// the machine the host cannot serve through (a clock before 1970, a failing random source).
[[noreturn]] void stop_host(std::string_view why);

}  // namespace hollistern::host
