// The files the bridge leaves in the runtime directory: the token file that the native-messaging
// host reads, and the socket. The shell makes the token at start, writes it, writes it back when a
// second launch may have overwritten it, and removes both files when its event loop ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::app::bridge {

inline constexpr std::string_view kTokenFileName = "ws_auth_token";

// A fresh bridge token: 32 bytes from the kernel's random source as 64 lower-case hex digits.
Result<SecretBuffer> generate_ws_token();

// The directory of the token file, $XDG_RUNTIME_DIR/hollistern (the socket's directory); nothing
// when the variable is unset, empty or not UTF-8 (the host then finds no token and does not connect).
std::optional<std::filesystem::path> ws_token_dir();

// Writes `token` to the token file (no line end, mode 0600, replacing the file in one step) in the
// directory made private to this user. Fails with "Failed to write the bridge token file: {cause}";
// without a token directory there is
// nothing to write and nothing fails.
Status write_token_file(const SecretBuffer& token);

// The exit step: removes the token file, then the socket; every failure is ignored.
void remove_bridge_files();

}  // namespace hollistern::app::bridge
