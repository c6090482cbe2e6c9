// XDG base directories. An environment variable that is set but empty counts as unset, so a stray
// "XDG_DATA_HOME=" never turns a path relative.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "hollistern/error.h"

namespace hollistern::paths {

// The variable's value, or nothing when it is unset or empty.
std::optional<std::string> env(const char* name);
// The variable's value when it is also UTF-8 text, or nothing: for a directory that every program
// must find in the same place, whatever language it reads its environment in.
std::optional<std::string> env_text(const char* name);

// $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::filesystem::path> data_home();
// $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::filesystem::path> config_home();
// $XDG_CACHE_HOME, else $HOME/.cache.
Result<std::filesystem::path> cache_home();
// $XDG_RUNTIME_DIR, or nothing.
std::optional<std::filesystem::path> runtime_dir();

// Every directory the programs create is the user's alone, whatever the umask says.
inline constexpr unsigned kPrivateDirMode = 0700;

// `base`/`name`, created with exactly `mode` when missing; each missing directory of `base` is
// created first, with exactly kPrivateDirMode (so "~/.config" made under umask 000 is not left open
// to everyone). Existing directories are left as they are; an existing `name` is not examined (a
// caller that must trust it checks it). Fails with "Failed to create directory {dir}" and the
// system's reason, also when a part of `base` exists but is no directory.
Result<std::filesystem::path> ensure_dir(const std::filesystem::path& base, const std::string& name,
                                         unsigned mode = kPrivateDirMode);

// Accepts `dir` only as the user's own private directory: a directory (not a symbolic link), owned
// by this user, of mode kPrivateDirMode exactly. Fails with the reason alone ("it is a symbolic
// link", "it is not a directory", "it belongs to uid {}", "its mode is {}, not 0700" or the lstat
// error), for the caller to put its own context around.
Status check_private_dir(const std::filesystem::path& dir);

}  // namespace hollistern::paths
