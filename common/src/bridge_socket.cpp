// The bridge socket's place and its directory check.
#include "hollistern/bridge_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "hollistern/paths.h"

namespace hollistern::bridge {
namespace {

constexpr char kFallbackBase[] = "/tmp";

std::optional<std::filesystem::path> usable_runtime_dir() {
  auto value = paths::env_text("XDG_RUNTIME_DIR");
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace

std::filesystem::path socket_directory() {
  if (auto runtime = usable_runtime_dir()) return *runtime / kSocketDirName;
  return std::filesystem::path(kFallbackBase) / fmt::format("{}-{}", kSocketDirName, ::getuid());
}

std::filesystem::path socket_path() { return socket_directory() / kSocketFileName; }

Status ensure_private_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    // Made for the user alone, missing parents too; a failure shows in the check below.
    (void)paths::ensure_dir(dir.parent_path(), dir.filename().string(), kSocketDirMode);
  } else if (S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
    (void)::chmod(dir.c_str(), kSocketDirMode);  // an existing directory of ours is narrowed, never widened
  }
  if (auto private_dir = paths::check_private_dir(dir); !private_dir) {
    return fail(fmt::format("{} is not a private directory of this user", dir.native()), private_dir.error());
  }
  return {};
}

}  // namespace hollistern::bridge
