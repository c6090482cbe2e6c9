// Where the application's packaged resources and its own executable are: the installation copies
// the native host and the extension packages from there. Test builds may point the resource
// directory elsewhere through the test settings' "resource_dir".
#pragma once

#include <filesystem>
#include <optional>

namespace hollistern::app::setup {

// The directory that holds the running executable, from /proc/self/exe; nothing when unknown.
std::optional<std::filesystem::path> executable_dir();

// The packaged application's resource directory: the executable's "../share/hollistern" (folders
// "bin" and "extensions"), or in a test build the test settings' "resource_dir" when given.
std::optional<std::filesystem::path> resource_dir();

}  // namespace hollistern::app::setup
