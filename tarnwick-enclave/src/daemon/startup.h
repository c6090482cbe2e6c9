// The daemon's start-up: from process entry to the socket server. Started by the application
// ("--pipe-token" and the shared secret on standard input) or by the user's service manager (no
// arguments); both run the same steps, in the order run() lists them. A fatal failure ends the
// process before its socket exists.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"
#include "storage/enclave_storage.h"

namespace hollistern::enclave {

inline constexpr std::string_view kPipeTokenOption = "--pipe-token";
inline constexpr std::string_view kAllowAllPackagesOption = "--pipe-allow-all-packages";
// The token names a file, so it is held to a short, harmless alphabet.
constexpr std::size_t kMaxPipeTokenLength = 64;
// The application writes the secret within moments of starting us; a terminal gets this long.
constexpr std::chrono::milliseconds kStdinSecretTimeout{2000};
// The one line of standard input is read through a buffer of this size, and is never longer.
constexpr std::size_t kStdinLineLimit = 8192;
constexpr std::size_t kIpcSecretSize = 32;

struct CommandLine {
  // "hollistern-enclave-{token}", or "hollistern-enclave" without a token.
  std::string socket_name;
  // Accepted for the application's sake; it changes nothing.
  bool allow_all_packages = false;
  // Given enclave_locations::kParentLifelineOption: the daemon ends when its parent's lifeline
  // pipe closes (watch_parent_lifeline).
  bool parent_lifeline = false;
};

// Reads the arguments (program name first), all of which must be UTF-8 text: otherwise this fails
// with "Command-line argument {index} is not valid UTF-8". The first "--pipe-token" that has an
// argument after it decides; an empty value counts as none, which logs a warning. A token of other
// than 1 to 64 ASCII letters, digits, "-" and "_" fails with "Invalid --pipe-token".
// "--parent-lifeline" anywhere sets parent_lifeline. Other arguments are ignored.
Result<CommandLine> parse_command_line(std::span<const std::string> args);

// Ends the process (status 0, after one line on standard error) as soon as `fd` reports its end:
// end of input, a hang-up, an error or a descriptor that is not open, which is how a pipe whose
// write end was closed looks. Watches on a thread of its own that is never joined; returns at once.
void watch_parent_lifeline(int fd);

// One line from `fd` (through the first line feed, or to the end of input), waiting at most
// `timeout` for all of it, with Unicode white space trimmed from both ends. Nothing when the time
// passes, the read fails, the input ends before any byte or the line is not UTF-8. The line's
// buffer is wiped.
std::optional<SecretBuffer> read_stdin_secret(int fd, std::chrono::milliseconds timeout);

// The 32 bytes of a stdin secret given as hex (either case). Fails with "stdin IPC secret contains
// invalid hex" (the decoder's reason as cause) or "stdin IPC secret has wrong length (expected 32
// bytes)".
Result<SecretBuffer> decode_stdin_secret(const SecretBuffer& text);

// The IPC shared secret: the stdin secret when there is one (then also stored in the key store
// entry "ipc_shared_secret" as lower-case hex; a failure to store only logs a note), else the
// entry's value, generated and stored first when it cannot be read. Fails with the "IPC shared
// secret unavailable — keyring error on generate/load; try restarting the app" reports.
Result<SecretBuffer> establish_ipc_secret(std::optional<SecretBuffer> stdin_secret);

// The session key (32 random bytes, its time now) and the sync identity from the key store
// (storage::load_sync_state). Fails with "Failed to initialize secure storage" and the random
// source's or the key store's error as cause.
Status bootstrap_secure_storage(EnclaveStorage& storage);

// The fatal report: "Error: {message}", and when the error has a cause, an empty line,
// "Caused by:" and each cause's message on a line of its own, indented by four blanks.
std::string fatal_report(const Error& error);

// The daemon from the command line to the socket server. Returns only with a start-up error; on
// success it becomes the server and never returns.
Status run(std::span<const std::string> args);

// The process entry: hardening that must come first, run(), and the fatal report with exit status 1.
int enclave_main(int argc, char** argv);

}  // namespace hollistern::enclave
