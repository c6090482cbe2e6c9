// The bridge socket's place and its directory check.
#include "hollistern/bridge_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>

#include "hollistern/paths.h"
#include "hollistern/text.h"

namespace hollistern::bridge {
namespace {

constexpr char kFallbackBase[] = "/tmp";

std::optional<std::filesystem::path> usable_runtime_dir() {
  auto value = paths::env("XDG_RUNTIME_DIR");
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return std::filesystem::path(*value);
}

}  // namespace

std::filesystem::path socket_directory() {
  if (auto runtime = usable_runtime_dir()) return *runtime / kSocketDirName;
  return std::filesystem::path(kFallbackBase) / fmt::format("{}-{}", kSocketDirName, ::getuid());
}

std::filesystem::path socket_path() { return socket_directory() / kSocketFileName; }

Status ensure_private_directory(const std::filesystem::path& dir) {
  const auto refuse = [&dir](std::string reason) {
    return fail(fmt::format("{} is not a private directory of this user", dir.native()), Error(std::move(reason)));
  };
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);  // a failure shows in the lstat below
    (void)::chmod(dir.c_str(), kSocketDirMode);     // the umask may have narrowed or widened it
  } else if (S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
    (void)::chmod(dir.c_str(), kSocketDirMode);  // an existing directory of ours is narrowed, never widened
  }
  if (::lstat(dir.c_str(), &st) != 0) return refuse(fmt::format("lstat: {}", std::strerror(errno)));
  if (S_ISLNK(st.st_mode)) return refuse("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refuse("it is not a directory");
  if (st.st_uid != ::getuid()) return refuse(fmt::format("it belongs to uid {}", st.st_uid));
  if ((st.st_mode & 077) != 0) return refuse(fmt::format("its mode is {:04o}", st.st_mode & 07777));
  return {};
}

}  // namespace hollistern::bridge
