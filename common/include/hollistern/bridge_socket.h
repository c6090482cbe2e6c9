// Where the browser bridge's socket lives, the same rule on both of its ends: the application binds
// it, the native-messaging host connects to it. The directory must be private to this user, since
// everyone who can reach the socket may try the token.
#pragma once

#include <filesystem>
#include <string_view>

#include "hollistern/error.h"

namespace hollistern::bridge {

inline constexpr std::string_view kSocketDirName = "hollistern";
inline constexpr std::string_view kSocketFileName = "ipc.sock";
inline constexpr unsigned kSocketDirMode = 0700;
inline constexpr unsigned kSocketMode = 0600;

// $XDG_RUNTIME_DIR/hollistern (an empty or non-UTF-8 variable counts as unset), else
// /tmp/hollistern-{uid}. Pure: creates nothing.
std::filesystem::path socket_directory();
// socket_directory()/ipc.sock.
std::filesystem::path socket_path();

// Creates `dir` (with missing parents, each for the user alone) when it is missing, or sets an
// existing directory of ours to mode 0700; then accepts it only as paths::check_private_dir does.
// Fails with "{dir} is not a private directory of this user" (the reason chained as cause).
Status ensure_private_directory(const std::filesystem::path& dir);

}  // namespace hollistern::bridge
