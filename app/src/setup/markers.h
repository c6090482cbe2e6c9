// The application's own data directory "Hollistern" and the plain files in it: the vault marker,
// which says that a vault was set up on this machine, and the one-time launch flags that something
// outside the application places to have the next start verify the user or reset everything.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/state.h"
#include "hollistern/error.h"

namespace hollistern::app::setup {

inline constexpr std::string_view kDataDirName = "Hollistern";
inline constexpr std::string_view kVaultMarker = ".vault_configured";
inline constexpr std::string_view kVerifyOnLaunch = "verify_on_launch";
inline constexpr std::string_view kFullResetOnLaunch = "full_reset_on_launch";
inline constexpr std::string_view kResetOnLaunch = "reset_on_launch";

// The answers of consume_reset_flag.
inline constexpr std::string_view kVerifyAnswer = "verify";
inline constexpr std::string_view kFullResetAnswer = "full_reset";
inline constexpr std::string_view kNoFlagAnswer = "none";

// The base directory followed by "Hollistern": $XDG_DATA_HOME when it is an absolute path, else
// $HOME/.local/share, else the home directory that the user database gives followed by
// "/.local/share" (never a shared directory such as /tmp, where anyone could plant a launch flag).
// Creates the directory with its missing parents on every call (default permissions under the
// umask), ignoring a failure to do so. Fails only when no home directory is known at all.
Result<std::filesystem::path> hollistern_data_dir();
// Where hollistern_data_dir is, without creating anything.
Result<std::filesystem::path> data_dir_location();

// Creates the empty marker, or empties an existing one. The caller decides whether a failure
// matters: a missing marker only makes the page ask the daemon whether a vault exists.
Status write_vault_marker();
// Removes the marker; every failure, a missing marker among them, is ignored.
void delete_vault_marker();
// Whether the marker's path exists (links followed); false as well when it cannot be examined.
bool vault_marker_exists();

// Consumes the first launch flag found, in the order "verify_on_launch" ("verify"),
// "full_reset_on_launch" and "reset_on_launch" (both "full_reset"); "none" when there is none. A flag
// counts only when it is a regular file owned by this user (no link, no directory), and it is
// answered only after it was removed: one that cannot be removed is logged and passed over, so it
// cannot reset the vault at every start. Once "verify" was answered, `identity_check` stays due and
// every later call answers "verify" until the identity check succeeds or a reset runs.
std::string_view consume_reset_flag(IdentityCheckDue& identity_check);

}  // namespace hollistern::app::setup
