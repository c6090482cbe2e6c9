// Start-up of the daemon, step by step. Key-store calls here are synchronous: nothing else runs
// yet, and a key store that hangs holds up only a daemon that could not serve anyway.
#include "daemon/startup.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "daemon/audit_log.h"
#include "daemon/daemon_state.h"
#include "daemon/server.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/random.h"
#include "hollistern/crypto/session_wrap.h"
#include "hollistern/enclave_locations.h"
#include "hollistern/log.h"
#include "hollistern/text.h"
#include "storage/keyring.h"
#include "storage/store_loads.h"
#include "storage/sync_state.h"

namespace hollistern::enclave {
namespace {

constexpr Logger kLog("[Enclave] ");

// The session key lives in secret memory, locked when its pages were mapped; start-up says so in
// its own words when they could not be.
constexpr char kSessionKeyNotLocked[] =
    "Warning: mlock failed for {} bytes — secrets may reside in swappable memory. Check ulimit -l.";

constexpr char kInvalidPipeToken[] = "Invalid --pipe-token";
constexpr char kArgumentNotUtf8[] = "Command-line argument {} is not valid UTF-8";

constexpr char kStorageInitFailed[] = "Failed to initialize secure storage";

constexpr char kSecretInvalidHex[] = "stdin IPC secret contains invalid hex";
constexpr char kSecretWrongLength[] = "stdin IPC secret has wrong length (expected 32 bytes)";
constexpr char kSecretGenerateFailed[] =
    "IPC shared secret unavailable — keyring error on generate; try restarting the app";
constexpr char kSecretLoadFailed[] = "IPC shared secret unavailable — keyring error on load; try restarting the app";
constexpr char kStoredSecretWrongLength[] = "IPC secret has wrong length (expected 32 bytes)";
static_assert(kIpcSecretSize == 32, "kSecretWrongLength and kStoredSecretWrongLength name the size");

constexpr int kFatalExitStatus = 1;

bool is_token_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The memory of this process holds every secret; no core dump or ptrace attach may expose it.
void make_process_non_dumpable() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) kLog.write("Warning: Failed to set PR_SET_DUMPABLE");
}

// A reply to a caller that has gone must fail as an error, not end the daemon.
void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

Result<SecretBuffer> random_secret_or(std::size_t size, std::string_view context) {
  auto bytes = crypto::random_secret(size);
  if (!bytes) return std::unexpected(compose(context, bytes.error()));
  return bytes;
}

// The session-key watchdog runs for the life of the process; stopping it is only for a start-up
// that fails later, so the thread never outlives the storage it watches.
std::jthread start_session_expiry(EnclaveStorage& storage) {
  return std::jthread(
      [&storage](std::stop_token stop) { storage::session_key_expiry_thread(storage.session, storage.clock, stop); });
}

// The daemon's answer to a flood of password and TOTP requests: stop at once. Diagnostics and the
// audit record are already written; nothing else needs to be flushed.
[[noreturn]] void stop_on_sensitive_flood() { std::_Exit(kFatalExitStatus); }

}  // namespace

Result<CommandLine> parse_command_line(std::span<const std::string> args) {
  // The argument itself stays out of the message: it may be a token or anything else.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!text::is_valid_utf8(args[i])) return fail(fmt::format(kArgumentNotUtf8, i));
  }
  // The first "--pipe-token" with an argument after it decides; an empty value counts as none.
  std::string token;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == kPipeTokenOption) {
      token = args[i + 1];
      break;
    }
  }
  if (token.empty()) {
    kLog.write("Warning: No --pipe-token provided; using static IPC name");
  } else if (token.size() > kMaxPipeTokenLength || !std::ranges::all_of(token, is_token_character)) {
    return fail(kInvalidPipeToken);
  }
  CommandLine line;
  line.socket_name = enclave_locations::socket_name(token);
  line.allow_all_packages = std::ranges::find(args, kAllowAllPackagesOption) != args.end();
  line.parent_lifeline = std::ranges::find(args, enclave_locations::kParentLifelineOption) != args.end();
  return line;
}

void watch_parent_lifeline(int fd) {
  std::thread([fd] {
    for (;;) {
      pollfd watched{fd, POLLIN, 0};
      const int polled = ::poll(&watched, 1, -1);
      if (polled < 0 && errno == EINTR) continue;
      if (polled > 0 && (watched.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
        char byte;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;  // nobody writes; keep watching
      }
      kLog.write("Parent application ended; stopping");
      std::_Exit(0);  // at once: nothing is left to serve, and held secrets go with the process
    }
  }).detach();
}

std::optional<SecretBuffer> read_stdin_secret(int fd, std::chrono::milliseconds timeout) {
  SecretBuffer buffer(kStdinLineLimit);
  std::size_t used = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (used < buffer.size()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0 || (ready.revents & POLLNVAL) != 0) return std::nullopt;
    const ssize_t n = ::read(fd, buffer.data() + used, buffer.size() - used);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // end of input
    const void* line_feed = std::memchr(buffer.data() + used, '\n', static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
    if (line_feed != nullptr) {
      used = static_cast<std::size_t>(static_cast<const std::uint8_t*>(line_feed) - buffer.data()) + 1;
      break;
    }
  }
  if (used == 0) return std::nullopt;
  const std::string_view line(reinterpret_cast<const char*>(buffer.data()), used);
  if (!text::is_valid_utf8(line)) return std::nullopt;
  return SecretBuffer::from_text(text::trim_white_space(line));
}

Result<SecretBuffer> decode_stdin_secret(const SecretBuffer& text) {
  auto bytes = codec::hex_decode_secret(text.view());
  if (!bytes) return fail(kSecretInvalidHex, bytes.error());
  if (bytes->size() != kIpcSecretSize) return fail(kSecretWrongLength);
  return bytes;
}

Result<SecretBuffer> establish_ipc_secret(std::optional<SecretBuffer> stdin_secret) {
  namespace entry = storage::entry;
  if (stdin_secret) {
    auto secret = decode_stdin_secret(*stdin_secret);
    stdin_secret->clear();
    if (!secret) return secret;
    const SecretBuffer hex = codec::hex_encode_secret(secret->span());
    if (auto stored = storage::write_entry(entry::kIpcSharedSecret, hex.view()); !stored) {
      kLog.line("Note: Failed to persist IPC secret to keyring: {}",
                compose("Failed to store IPC secret", stored.error()).message());
    }
    return secret;
  }

  // Ensure: a value that cannot be read, a missing one included, is replaced by a new secret.
  auto existing = storage::read_entry(entry::kIpcSharedSecret);
  if (!existing || !*existing) {
    auto fresh = random_secret_or(kIpcSecretSize, "Failed to generate random IPC secret");
    if (!fresh) return fail(kSecretGenerateFailed, fresh.error());
    const SecretBuffer hex = codec::hex_encode_secret(fresh->span());
    if (auto stored = storage::write_entry(entry::kIpcSharedSecret, hex.view()); !stored) {
      return fail(kSecretGenerateFailed, compose("Failed to store IPC secret", stored.error()));
    }
  }

  // Load: what the key store holds now is the secret, whoever wrote it.
  auto loaded = storage::read_entry(entry::kIpcSharedSecret);
  if (!loaded) return fail(kSecretLoadFailed, compose("Failed to load IPC secret from keyring", loaded.error()));
  if (!*loaded) {
    return fail(kSecretLoadFailed, compose("Failed to load IPC secret from keyring", Error("the entry disappeared")));
  }
  auto secret = codec::hex_decode_secret((*loaded)->view());
  if (!secret) return fail(kSecretLoadFailed, compose("Failed to decode IPC secret hex", secret.error()));
  if (secret->size() != kIpcSecretSize) return fail(kSecretLoadFailed, Error(kStoredSecretWrongLength));
  return secret;
}

Status bootstrap_secure_storage(EnclaveStorage& storage) {
  auto session_key = random_secret_or(crypto::kSessionKeySize, "Failed to generate session key");
  if (!session_key) return fail(kStorageInitFailed, session_key.error());
  if (!session_key->locked()) kLog.line(kSessionKeyNotLocked, crypto::kSessionKeySize);
  {
    auto session = storage.session.lock();
    session->session_key = std::move(*session_key);
    session->session_key_time = storage.clock.now();
  }

  if (auto sync = storage::load_sync_state(storage); !sync) return fail(kStorageInitFailed, sync.error());
  return {};
}

std::string fatal_report(const Error& error) {
  std::string report = "Error: " + error.message() + "\n";
  if (error.cause() == nullptr) return report;
  report += "\nCaused by:\n";
  for (const Error* cause = error.cause(); cause != nullptr; cause = cause->cause()) {
    report += "    " + cause->message() + "\n";
  }
  return report;
}

Status run(std::span<const std::string> args) {
  make_process_non_dumpable();
  auto command_line = parse_command_line(args);
  if (!command_line) return std::unexpected(command_line.error());
  if (command_line->parent_lifeline) watch_parent_lifeline(enclave_locations::kParentLifelineFd);
  auto path = enclave_locations::socket_path(command_line->socket_name);
  if (!path) return fail("Failed to create socket listener", path.error());
  if (auto alone = ensure_no_daemon_at(*path); !alone) return alone;
  std::optional<SecretBuffer> stdin_secret = read_stdin_secret(STDIN_FILENO, kStdinSecretTimeout);

  EnclaveStorage storage(system_clock());
  if (auto booted = bootstrap_secure_storage(storage); !booted) return booted;
  const std::jthread session_expiry = start_session_expiry(storage);

  auto ipc_secret = establish_ipc_secret(std::move(stdin_secret));
  if (!ipc_secret) return std::unexpected(ipc_secret.error());
  AuditLog audit = load_audit_chain_head(audit_log_path());
  storage::load_stores(storage, storage::StoreLoad::AtStartup);

  DaemonState state(storage, std::move(*ipc_secret), std::move(audit), stop_on_sensitive_flood);
  return serve(*path, state);
}

int enclave_main(int argc, char** argv) {
  ignore_broken_pipe();
  const std::vector<std::string> args(argv, argv + argc);
  const Status outcome = run(args);
  const std::string report = fatal_report(outcome ? Error("Socket server stopped") : outcome.error());
  // One write, so the report stays whole when other threads log at the same moment.
  (void)!::write(STDERR_FILENO, report.data(), report.size());
  return kFatalExitStatus;
}

}  // namespace hollistern::enclave
