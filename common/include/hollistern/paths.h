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

// $XDG_DATA_HOME, else $HOME/.local/share.
Result<std::filesystem::path> data_home();
// $XDG_CONFIG_HOME, else $HOME/.config.
Result<std::filesystem::path> config_home();
// $XDG_RUNTIME_DIR, or nothing.
std::optional<std::filesystem::path> runtime_dir();

// `base`/`name`, created with `mode` when missing (missing parents of `base` as the umask allows).
Result<std::filesystem::path> ensure_dir(const std::filesystem::path& base, const std::string& name,
                                         unsigned mode = 0700);

}  // namespace hollistern::paths
