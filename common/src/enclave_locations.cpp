// The daemon's socket directory and names, as both programs find them.
#include "hollistern/enclave_locations.h"

#include <unistd.h>

#include <fmt/format.h>

#include "hollistern/paths.h"

namespace hollistern::enclave_locations {
namespace {

constexpr std::string_view kTokenSeparator = "-";
constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::string_view kFallbackDirFormat = "hollistern-{}";
constexpr std::string_view kDefaultTempDir = "/tmp";

// "hollistern-{uid}" in $TMPDIR, or in "/tmp".
std::filesystem::path fallback_directory() {
  const std::filesystem::path base = paths::env_text("TMPDIR").value_or(std::string(kDefaultTempDir));
  // The user id keeps users who share one temporary directory apart: uid 1000 without TMPDIR gets
  // "/tmp/hollistern-1000".
  return base / fmt::format(fmt::runtime(kFallbackDirFormat), ::getuid());
}

}  // namespace

// An empty token gives the bare service name, while "a1" adds "-a1" to it. The ".sock" ending
// comes later, in socket_path().
std::string socket_name(std::string_view token) {
  std::string name(kServiceSocketName);
  if (!token.empty()) {
    name += kTokenSeparator;
    name += token;
  }
  return name;
}

// Only works out the path and creates or checks nothing. It must pick the same directory as
// socket_directory(), so a change to the order here belongs there too.
std::filesystem::path socket_directory_path() {
  if (auto runtime = paths::env_text("XDG_RUNTIME_DIR")) return *runtime;
  return fallback_directory();
}

Result<std::filesystem::path> socket_directory() {
  // A runtime directory is taken as the environment gives it; only the fallback is created and
  // checked.
  if (auto runtime = paths::env_text("XDG_RUNTIME_DIR")) return std::filesystem::path(*runtime);
  const std::filesystem::path dir = fallback_directory();
  auto made = paths::ensure_dir(dir.parent_path(), dir.filename().string());
  if (!made) return std::unexpected(made.error());
  // The name is predictable, so a directory may already stand there; its check must pass before a
  // socket path is built on it.
  if (auto safe = paths::check_private_dir(dir); !safe) {
    return fail(fmt::format(fmt::runtime(kUnsafeSocketDirectory), dir.native()), safe.error());
  }
  return dir;
}

Result<std::filesystem::path> socket_path(std::string_view socket_name) {
  auto dir = socket_directory();
  if (!dir) return std::unexpected(dir.error());
  return *dir / (std::string(socket_name) + std::string(kSocketSuffix));
}

}  // namespace hollistern::enclave_locations
