// The page's verification photo commands. The daemon keeps the photo; an older plain copy,
// "verification_photo.png" in the shell's data directory, is moved into the daemon by a load that finds
// none there, and removed after a store or a delete.
#pragma once

#include <cstddef>
#include <filesystem>

#include "dispatch/command.h"

namespace hollistern::app::dispatch {

// The largest photo stored, and the largest plain copy moved into the daemon.
inline constexpr std::size_t kMaxPhotoBytes = 1024 * 1024;
inline constexpr std::string_view kPhotoTooLarge = "Photo too large. Maximum 1MB allowed.";
inline constexpr std::string_view kPlainPhotoFile = "verification_photo.png";
// The application's identifier, which names the shell's per-user data directory.
inline constexpr std::string_view kAppIdentifier = "com.hollistern.authenticator";

// The shell's data directory: the XDG data home joined with kAppIdentifier.
Result<std::filesystem::path> shell_data_dir();

// Refuses more than kMaxPhotoBytes before the enclave client is locked; after a successful store the
// plain copy is removed (failures ignored).
Status save_verification_photo(const Call& call, ByteString photo_data);
// The daemon's photo, or else the plain copy moved into the daemon (when it holds at most kMaxPhotoBytes
// and the daemon takes it; the enclave client stays locked from the daemon's empty answer through the
// store, so no photo saved meanwhile is replaced), or null. Nothing about the plain copy is ever an
// error: a copy that cannot be read or moved stays and the answer is null.
Result<std::optional<Bytes>> load_verification_photo(const Call& call);
// After a successful delete the plain copy is removed (failures ignored).
Status delete_verification_photo(const Call& call);
Result<bool> has_verification_photo(const Call& call);

}  // namespace hollistern::app::dispatch
