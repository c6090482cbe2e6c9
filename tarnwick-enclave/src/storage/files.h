// The daemon's files in its data directory ($XDG_DATA_HOME/hollistern): the sealed seed and the notes
// vault (the verification image lives in the application's directory: verification_image.h). They
// are written with hollistern::file_io::write_replacing, mode 0600, so a crash leaves either the old
// or the new content.
#pragma once

#include <filesystem>
#include <string_view>

#include "hollistern/error.h"

namespace hollistern::enclave::storage {

inline constexpr char kDataDirName[] = "hollistern";
inline constexpr char kMasterSeedTpmFile[] = "master_seed.tpm";
inline constexpr char kVaultFile[] = "vault.enc";

// $XDG_DATA_HOME/hollistern (else ~/.local/share/hollistern), created with mode 0700. Fails with
// "Cannot determine XDG_DATA_HOME" when neither variable is set, or with the directory's error.
Result<std::filesystem::path> data_dir();

// data_dir()/`name`.
Result<std::filesystem::path> data_file(std::string_view name);

}  // namespace hollistern::enclave::storage
