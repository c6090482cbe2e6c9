// The daemon's data and configuration directories.
#include "storage/files.h"

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "hollistern/paths.h"

namespace hollistern::enclave::storage {
namespace {

// Works out the daemon's data and configuration directories from the user's environment and builds
// file paths inside them. The file functions go through the directory functions, so asking for a
// path also ensures its directory, and a directory failure is passed on as the error.
constexpr unsigned kPrivateDirMode = 0700;

std::optional<std::filesystem::path> home_dir() {
  if (auto home = paths::env("HOME")) return std::filesystem::path(*home);
  const passwd* entry = ::getpwuid(::getuid());
  // An empty home directory is refused because appending ".config" to it would give a relative
  // path. The text is copied into a path, as the entry itself belongs to the C library.
  if (entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0')
    return std::filesystem::path(entry->pw_dir);
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> data_dir() {
  auto base = paths::data_home();
  if (!base) return std::unexpected(base.error());
  return paths::ensure_dir(*base, kDataDirName, kPrivateDirMode);
}

Result<std::filesystem::path> data_file(std::string_view name) {
  auto dir = data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / std::string(name);
}

std::optional<std::filesystem::path> user_config_home() {
  // A relative value would make the files depend on the working directory.
  if (auto xdg = paths::env("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) return std::filesystem::path(*xdg);
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

Result<std::filesystem::path> config_dir() {
  auto base = user_config_home();
  if (!base) return fail("Cannot determine XDG_CONFIG_HOME");
  return paths::ensure_dir(*base, kConfigDirName, kPrivateDirMode);
}

Result<std::filesystem::path> config_file(std::string_view name) {
  auto dir = config_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / std::string(name);
}

}  // namespace hollistern::enclave::storage
