// XDG directory lookup shared by the three programs.
#include "hollistern/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace hollistern::paths {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

namespace {

Result<std::filesystem::path> xdg_or_home(const char* variable, const char* home_suffix) {
  if (auto v = env(variable)) return std::filesystem::path(*v);
  if (auto home = env("HOME")) return std::filesystem::path(*home) / home_suffix;
  return fail(std::string("Cannot determine ") + variable);
}

}  // namespace

Result<std::filesystem::path> data_home() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }
Result<std::filesystem::path> config_home() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }

std::optional<std::filesystem::path> runtime_dir() {
  if (auto v = env("XDG_RUNTIME_DIR")) return std::filesystem::path(*v);
  return std::nullopt;
}

Result<std::filesystem::path> ensure_dir(const std::filesystem::path& base, const std::string& name,
                                         unsigned mode) {
  std::filesystem::path dir = base / name;
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  if (ec) return fail("Failed to create directory " + base.string(), Error(ec.message()));
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return fail("Failed to create directory " + dir.string(), Error(std::strerror(errno)));
  }
  return dir;
}

}  // namespace hollistern::paths
