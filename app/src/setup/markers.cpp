// The data directory, the vault marker and the launch flags: plain files whose existence is all that
// counts. No lock guards them; any task may call these.
#include "setup/markers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "hollistern/file_io.h"
#include "hollistern/log.h"
#include "setup/layout.h"

namespace hollistern::app::setup {
namespace {

constexpr Logger kLog("[Hollistern] ");

// The installation's user data directory, so the two data directories never part ways.
Result<std::filesystem::path> data_base() {
  auto data = user_data_dir();
  if (!data) return fail("Cannot determine the home directory", Error("the user database names none"));
  return *data;
}

Result<std::filesystem::path> marker_path() {
  auto dir = hollistern_data_dir();
  if (!dir) return dir;
  return *dir / kVaultMarker;
}

struct LaunchFlag {
  std::string_view file;
  std::string_view answer;
};
constexpr std::array<LaunchFlag, 3> kLaunchFlags = {{
    {kVerifyOnLaunch, kVerifyAnswer},
    {kFullResetOnLaunch, kFullResetAnswer},
    {kResetOnLaunch, kFullResetAnswer},
}};

// A flag is a plain file of ours; a link, a directory or another user's file asks for nothing.
bool is_our_flag(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// Removes the flag; only a flag that is gone may be acted on, or it would act at every start.
bool take_flag(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  kLog.line("Cannot remove launch flag {}: {}", path.string(), std::strerror(errno));
  return false;
}

}  // namespace

Result<std::filesystem::path> data_dir_location() {
  auto base = data_base();
  if (!base) return base;
  return *base / kDataDirName;
}

Result<std::filesystem::path> hollistern_data_dir() {
  auto dir = data_dir_location();
  if (!dir) return dir;
  std::error_code ignored;
  // A directory that cannot be made shows up as the failure of whatever is then written into it.
  std::filesystem::create_directories(*dir, ignored);
  return dir;
}

Status write_vault_marker() {
  auto path = marker_path();
  if (!path) return std::unexpected(path.error());
  return file_io::write_replacing(*path, {});
}

void delete_vault_marker() {
  auto path = marker_path();
  if (!path) return;
  std::error_code ignored;
  // A marker that is already gone, or cannot be removed, leaves nothing to do.
  std::filesystem::remove(*path, ignored);
}

bool vault_marker_exists() {
  auto path = marker_path();
  if (!path) return false;
  std::error_code error;
  return std::filesystem::exists(*path, error) && !error;
}

std::string_view consume_reset_flag(IdentityCheckDue& identity_check) {
  if (identity_check.due.load()) return kVerifyAnswer;
  auto dir = hollistern_data_dir();
  if (!dir) return kNoFlagAnswer;
  for (const LaunchFlag& flag : kLaunchFlags) {
    const std::filesystem::path path = *dir / flag.file;
    if (!is_our_flag(path) || !take_flag(path)) continue;
    if (flag.answer == kVerifyAnswer) identity_check.due.store(true);
    return flag.answer;
  }
  return kNoFlagAnswer;
}

}  // namespace hollistern::app::setup
