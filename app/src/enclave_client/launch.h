// Making the daemon reachable before commands go to it: attach to the user service's daemon when it
// is ours and proves that it knows the stored secret, else find the daemon executable, check its
// digest and start it from the very descriptor that was hashed, handing it the pipe token and secret.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "enclave_client/client.h"
#include "hollistern/enclave_locations.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::app {

// The key-store entry in which a started daemon's secret is kept for later attaches and restarts.
inline constexpr std::string_view kKeystoreService = enclave_locations::kKeystoreService;
inline constexpr std::string_view kIpcSecretAccount = enclave_locations::kIpcSecretEntry;
inline constexpr std::string_view kDaemonExecutableName = "tarnwick-enclave";

// A key store that has not come up yet right after login must not hold the start for long.
constexpr auto kKeystoreWriteWait = std::chrono::seconds(3);
// How long a started daemon gets to create its socket, and how often we look.
constexpr auto kSocketWait = std::chrono::seconds(8);
constexpr auto kSocketPollInterval = std::chrono::milliseconds(200);

// The outermost text of a failed digest check, an error of kind IntegrityFailure.
inline constexpr std::string_view kIntegrityFailure =
    "Enclave binary integrity check failed: hash mismatch (possible binary replacement attack)";

// The outermost text of every failure to start the daemon process.
inline constexpr std::string_view kSpawnFailed = "Failed to spawn enclave process";

// Makes the daemon reachable for `client`, which adopts the endpoint found; the caller holds the
// client's lock. First the user service: when its socket exists, is ours, is served by a process of
// ours and that process completes a handshake with the secret in the key store, the client adopts
// that socket and secret (no integrity check). Otherwise a private daemon is started: the executable
// is found, opened once, hashed through that descriptor and compared with the expected digest; the
// client's secret is stored in the key store (waiting at most kKeystoreWriteWait); the daemon is
// started from the same descriptor with "--pipe-token" and the token and gets the secret on its
// standard input; the client adopts its private socket and the child, and the daemon has
// kSocketWait to make its socket accept connections (a child that misses it stays held, still
// running). Attach failures are logged and lead to the spawn, never to an error. Errors: "Tarnwick
// enclave binary not found. Tried: [...]", "Failed to open enclave binary for hash verification",
// "Failed to read enclave binary for hash verification", kIntegrityFailure (nothing stored, nothing
// started), kSpawnFailed, "Failed to write IPC secret to enclave stdin pipe", "Timed out waiting for
// enclave IPC endpoint after 8 s", and the socket directory's error (an unsafe fallback directory:
// nothing attached or started). Blocks for up to about 11 s plus the time to hash the executable,
// and the attach's wait for a busy handshake gate.
Status start_enclave(EnclaveClient& client);

// Kills and reaps the daemon this client started, if it holds one; the handle is gone afterwards
// whatever happens. Fails as DaemonProcess::stop.
Status stop_enclave(EnclaveClient& client);

// The body of the short-lived thread that stores the secret: writes `secret_hex` into the key-store
// entry, logs the outcome, then signals `done` (whatever the outcome; a caller that stopped waiting
// is no error).
void store_ipc_secret_thread(SecretBuffer secret_hex, std::promise<void> done);

// The shared secret of the user service's daemon from the key store: 64 hex digits in either case.
// Fails with "IPC secret not in keyring: {cause}", "Invalid hex in keyring IPC secret: {cause}" or
// "IPC secret has wrong length (expected 32 bytes)".
Result<SecretBuffer> load_service_ipc_secret();

// Where the daemon executable may be, in order of preference: $APPDIR/usr/bin, the application's own
// directory and its sibling usr/bin, the first directory of $PATH that holds the name, and the two
// development build folders relative to the working directory.
std::vector<std::filesystem::path> daemon_candidates();

}  // namespace hollistern::app
