// Start-up reads like its list of steps; nothing in it can stop the host.
#include "startup/host_main.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "diagnostics/host_log.h"
#include "hollistern/crypto/random.h"
#include "hollistern/text.h"
#include "messaging/framing.h"
#include "session/persistence.h"

namespace hollistern::host {
namespace {

constexpr std::string_view kBannerRule = "========================================";
constexpr std::string_view kFallbackUser = "hollistern";

void write_banner() {
  kPlainLine.write(kBannerRule);
  kPlainLine.write("Hollistern Native Host STARTED");
  kPlainLine.line("Process ID: {}", process_id());
  kPlainLine.write(kBannerRule);
}

std::optional<std::string> unicode_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string os_user_name() {
  if (auto user = unicode_variable("USER")) return *user;
  if (auto user = unicode_variable("USERNAME")) return *user;
  return std::string(kFallbackUser);
}

void run_loop(HostState& state, int in, int out) {
  for (;;) {
    auto request = messaging::read_message(in);
    if (!request) {
      log_error("Failed to read message: {}", messaging::fmt_messaging_error(request.error()));
      return;
    }
    // The rendering of a large request costs as much as reading it: only when the record is kept.
    if (records().should_log(spdlog::level::info)) log_info("Received request: {}", fmt_request(*request));
    const Response response = handle_request(std::move(*request), state);
    if (auto written = messaging::write_message(out, response); !written) {
      log_error("Failed to write response: {}", messaging::fmt_messaging_error(written.error()));
      return;
    }
    state.sessions.remove_expired();
  }
}

int host_main() {
  // A reader that went away must show as a failed write, not end the process with a signal.
  ::signal(SIGPIPE, SIG_IGN);
  install_logger();
  write_banner();
  log_info("Hollistern Native Host starting...");
  std::string user = os_user_name();
  log_info("Using OS username: {}", user);
  const WallClock& clock = system_wall_clock();
  KeyStore& key_store = platform_key_store();
  const std::filesystem::path sessions_file = sessions_file_path();
  kSessionManagerLine.line("Using persistence file: {}", sessions_file.string());
  // The sync tracker is read from the key store by the first message that needs it.
  HostState state{key_store, std::move(user), std::nullopt,
                  SessionManager(sessions_file, clock, crypto::kernel_random()), clock};
  state.sessions.load();
  kPlainLine.line("[PID {}] SessionManager initialized", process_id());
  run_loop(state, STDIN_FILENO, STDOUT_FILENO);
  log_info("Hollistern Native Host exiting");
  return EXIT_SUCCESS;
}

}  // namespace hollistern::host
