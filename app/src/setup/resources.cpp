// The resource directory and the running executable's directory.
#include "setup/resources.h"

#include <system_error>

#ifdef HOLLISTERN_TEST_HOOKS
#include "test_settings.h"
#endif

namespace hollistern::app::setup {

// Finds the packaged resources relative to the running binary, whose place comes from the
// /proc/self/exe link, and gives nothing when that link cannot be read.
std::optional<std::filesystem::path> executable_dir() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

std::optional<std::filesystem::path> resource_dir() {
#ifdef HOLLISTERN_TEST_HOOKS
  if (auto settings = test_settings::installed(); settings && settings->resource_dir) return settings->resource_dir;
#endif
  auto dir = executable_dir();
  if (!dir) return std::nullopt;
  // The ".." stays in the path: an executable in /usr/bin gives /usr/bin/../share/hollistern,
  // which is not checked for existence.
  return *dir / "../share/hollistern";
}

}  // namespace hollistern::app::setup
