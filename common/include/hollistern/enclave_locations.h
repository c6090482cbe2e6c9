// Where the application finds the daemon: the directory of the daemon's sockets, their names and the
// key-store entries that both programs read and write. Defined once, so the two can never look in
// different places.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "hollistern/error.h"

namespace hollistern::enclave_locations {

// The key-store service of every entry of ours, and the entry that holds the daemon's shared
// secret as 64 lower-case hex digits: written by the daemon, and by the application before it
// hands the secret to a daemon it starts.
inline constexpr std::string_view kKeystoreService = "hollistern";
inline constexpr std::string_view kIpcSecretEntry = "ipc_shared_secret";
// The PIN verifier (an Argon2id PHC string): the application writes it when the PIN is set up, the
// daemon at each unlock with the passphrase, and both check PINs against it.
inline constexpr std::string_view kPinHashEntry = "pin-hash";

// The socket name of the user service's daemon; a daemon started with a pipe token serves
// "hollistern-enclave-{token}".
inline constexpr std::string_view kServiceSocketName = "hollistern-enclave";

// A daemon that the application starts gets the read end of a pipe whose write end only the
// application holds, on this descriptor, and this argument; it ends when the pipe closes, which the
// kernel does when the application ends in any way, so no daemon outlives the run that started it.
inline constexpr std::string_view kParentLifelineOption = "--parent-lifeline";
inline constexpr int kParentLifelineFd = 3;

// The refusal of a fallback socket directory that someone else could have planted or can enter.
inline constexpr std::string_view kUnsafeSocketDirectory = "Unsafe socket directory {}";

// kServiceSocketName, or "hollistern-enclave-{token}" for a non-empty token (not examined here).
std::string socket_name(std::string_view token);

// The directory the socket directory is chosen as, without touching the file system: the value of
// $XDG_RUNTIME_DIR when it is set, not empty and valid UTF-8; otherwise "hollistern-{uid}" in the
// value of $TMPDIR under the same conditions, or in "/tmp".
std::filesystem::path socket_directory_path();

// socket_directory_path(), made ready for sockets. $XDG_RUNTIME_DIR is used as it is (the session
// makes it, private to the user). The fallback directory lies in a directory that everyone can
// write to: it is created with mode 0700 when missing and refused unless it is a directory, not a
// link, owned by us and of mode 0700 exactly. Fails with "Unsafe socket directory {path}" and the
// reason as cause, or with the creation error.
Result<std::filesystem::path> socket_directory();

// socket_directory() / "{socket_name}.sock".
Result<std::filesystem::path> socket_path(std::string_view socket_name);

}  // namespace hollistern::enclave_locations
