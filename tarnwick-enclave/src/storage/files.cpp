// The daemon's data directory.
#include "storage/files.h"

#include <string>

#include "hollistern/paths.h"

namespace hollistern::enclave::storage {

Result<std::filesystem::path> data_dir() {
  auto base = paths::data_home();
  if (!base) return std::unexpected(base.error());
  return paths::ensure_dir(*base, kDataDirName, 0700);
}

Result<std::filesystem::path> data_file(std::string_view name) {
  auto dir = data_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / std::string(name);
}

}  // namespace hollistern::enclave::storage
