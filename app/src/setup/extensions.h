// The browser extension packages: copied as they are from the resources into the user's extensions
// folder for the user to load by hand, and that folder opened in the file manager.
#pragma once

#include <filesystem>
#include <optional>

#include "hollistern/error.h"

namespace hollistern::app::setup {

struct ExtractedExtensions {
  std::optional<std::filesystem::path> chrome;
  std::optional<std::filesystem::path> firefox;
};

// Copies "hollistern-chrome.zip" and "hollistern-firefox.xpi" from `resource_dir`/extensions into the
// extensions directory, replacing earlier copies; a package missing from the resources is no error
// and leaves its result empty. Fails with "Failed to get resource directory", "Failed to get data
// directory", "Failed to create extensions directory: {}", "Failed to copy Chrome extension: {}" or
// "Failed to copy Firefox extension: {}"; what was copied before a failure stays.
Result<ExtractedExtensions> extract_extensions(const std::optional<std::filesystem::path>& resource_dir);

// Starts "xdg-open" (through PATH) with `path` as its only argument and does not wait for it.
// Fails with "Failed to open folder: {}" when it cannot be started.
Status open_folder(const std::filesystem::path& path);

// Opens the folder of the Chrome copy, else of the Firefox copy, as the setup status finds them.
// Fails with "No extensions folder found. Please extract extensions first." or open_folder's text.
Status open_extensions_folder();

}  // namespace hollistern::app::setup
