// The daemon's socket directory and names, as both programs find them.
#include "hollistern/enclave_locations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "hollistern/paths.h"
#include "hollistern/text.h"

namespace hollistern::enclave_locations {
namespace {

constexpr std::string_view kTokenSeparator = "-";
constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::string_view kFallbackDirFormat = "hollistern-{}";
constexpr std::string_view kDefaultTempDir = "/tmp";
constexpr mode_t kSocketDirMode = 0700;

// A variable that names a directory: set, not empty and UTF-8 text, or nothing.
std::optional<std::string> directory_variable(const char* name) {
  auto value = paths::env(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// "hollistern-{uid}" in $TMPDIR, or in "/tmp".
std::filesystem::path fallback_directory() {
  const std::filesystem::path base = directory_variable("TMPDIR").value_or(std::string(kDefaultTempDir));
  return base / fmt::format(fmt::runtime(kFallbackDirFormat), ::getuid());
}

std::unexpected<Error> unsafe(const std::filesystem::path& dir, std::string reason) {
  return fail(fmt::format(fmt::runtime(kUnsafeSocketDirectory), dir.native()), Error(std::move(reason)));
}

// The fallback directory as we must find it: our own directory, for us alone.
Status check_fallback_directory(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return unsafe(dir, fmt::format("lstat: {}", std::strerror(errno)));
  if (S_ISLNK(st.st_mode)) return unsafe(dir, "it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return unsafe(dir, "it is not a directory");
  if (st.st_uid != ::getuid()) return unsafe(dir, fmt::format("it belongs to uid {}", st.st_uid));
  const mode_t mode = st.st_mode & 07777;
  if (mode != kSocketDirMode) return unsafe(dir, fmt::format("its mode is {:04o}, not {:04o}", mode, kSocketDirMode));
  return {};
}

}  // namespace

std::string socket_name(std::string_view token) {
  std::string name(kServiceSocketName);
  if (!token.empty()) {
    name += kTokenSeparator;
    name += token;
  }
  return name;
}

std::filesystem::path socket_directory_path() {
  if (auto runtime = directory_variable("XDG_RUNTIME_DIR")) return *runtime;
  return fallback_directory();
}

Result<std::filesystem::path> socket_directory() {
  if (auto runtime = directory_variable("XDG_RUNTIME_DIR")) return std::filesystem::path(*runtime);
  const std::filesystem::path dir = fallback_directory();
  auto made = paths::ensure_dir(dir.parent_path(), dir.filename().string(), kSocketDirMode);
  if (!made) return std::unexpected(made.error());
  if (auto safe = check_fallback_directory(dir); !safe) return std::unexpected(safe.error());
  return dir;
}

Result<std::filesystem::path> socket_path(std::string_view socket_name) {
  auto dir = socket_directory();
  if (!dir) return std::unexpected(dir.error());
  return *dir / (std::string(socket_name) + std::string(kSocketSuffix));
}

}  // namespace hollistern::enclave_locations
