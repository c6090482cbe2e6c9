// The daemon's files: the sealed seed in its data directory ($XDG_DATA_HOME/hollistern), the notes
// vault in its configuration directory ($XDG_CONFIG_HOME/hollistern) beside the audit log (the
// verification image lives in the application's directory: verification_image.h). They are
// written with hollistern::file_io::write_replacing, mode 0600, so a crash leaves either the old or
// the new content.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "hollistern/error.h"

namespace hollistern::enclave::storage {

inline constexpr char kDataDirName[] = "hollistern";
inline constexpr char kConfigDirName[] = "hollistern";
inline constexpr char kMasterSeedTpmFile[] = "master_seed.tpm";
inline constexpr char kVaultFile[] = "vault.enc";

// $XDG_DATA_HOME/hollistern (else ~/.local/share/hollistern), created with mode 0700. Fails with
// "Cannot determine XDG_DATA_HOME" when neither variable is set, or with the directory's error.
Result<std::filesystem::path> data_dir();

// data_dir()/`name`.
Result<std::filesystem::path> data_file(std::string_view name);

// The user's configuration directory: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config in the home directory ($HOME when set, else the password database's entry of the real
// user); nothing when no home directory can be found.
std::optional<std::filesystem::path> user_config_home();

// user_config_home()/hollistern, created with mode 0700: where the audit log and the notes vault
// live. Fails with "Cannot determine XDG_CONFIG_HOME" when there is no configuration directory, or
// with the directory's error.
Result<std::filesystem::path> config_dir();

// config_dir()/`name`.
Result<std::filesystem::path> config_file(std::string_view name);

}  // namespace hollistern::enclave::storage
