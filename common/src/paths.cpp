// XDG directory lookup shared by the three programs.
#include "hollistern/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "hollistern/text.h"

namespace hollistern::paths {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> env_text(const char* name) {
  auto value = env(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

namespace {

Result<std::filesystem::path> xdg_or_home(const char* variable, const char* home_suffix) {
  if (auto v = env(variable)) return std::filesystem::path(*v);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / home_suffix;
  return fail(std::string("Cannot determine ") + variable);
}

Error system_error(int error_number) { return Error(std::strerror(error_number)); }

// Makes `dir` with exactly `mode` (mkdir alone would leave what the umask allows); true when it was
// made, false when something was already there.
Result<bool> make_dir(const std::filesystem::path& dir, unsigned mode) {
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    if (errno == EEXIST) return false;
    return fail("Failed to create directory " + dir.string(), system_error(errno));
  }
  // Until this chmod the directory has at most `mode`, never more.
  if (::chmod(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
    return fail("Failed to create directory " + dir.string(), system_error(errno));
  }
  return true;
}

// Each missing directory on the way to `base`, from the top down.
Status make_parents(const std::filesystem::path& base) {
  std::filesystem::path partial;
  for (const auto& part : base) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    auto made = make_dir(partial, kPrivateDirMode);
    if (!made) return std::unexpected(made.error());
    struct stat st {};
    // A link to a directory is a directory here: a parent such as /tmp may well be one.
    if (!*made && (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      return fail("Failed to create directory " + partial.string(), system_error(ENOTDIR));
    }
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> data_home() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }
Result<std::filesystem::path> config_home() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }
Result<std::filesystem::path> cache_home() { return xdg_or_home("XDG_CACHE_HOME", ".cache"); }

std::optional<std::filesystem::path> runtime_dir() {
  if (auto v = env("XDG_RUNTIME_DIR")) return std::filesystem::path(*v);
  return std::nullopt;
}

Result<std::filesystem::path> ensure_dir(const std::filesystem::path& base, const std::string& name, unsigned mode) {
  if (auto parents = make_parents(base); !parents) return std::unexpected(parents.error());
  std::filesystem::path dir = base / name;
  if (auto made = make_dir(dir, mode); !made) return std::unexpected(made.error());
  return dir;
}

Status check_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(fmt::format("lstat: {}", std::strerror(errno)));
  if (S_ISLNK(st.st_mode)) return fail("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail("it is not a directory");
  if (st.st_uid != ::getuid()) return fail(fmt::format("it belongs to uid {}", st.st_uid));
  const unsigned mode = st.st_mode & 07777;
  if (mode != kPrivateDirMode) return fail(fmt::format("its mode is {:04o}, not {:04o}", mode, kPrivateDirMode));
  return {};
}

}  // namespace hollistern::paths
