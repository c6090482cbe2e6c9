// Copying the extension packages and opening their folder.
#include "setup/extensions.h"

#include <fmt/format.h>

#include <glib.h>

#include <string>
#include <system_error>

#include "setup/layout.h"
#include "setup/setup_status.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;

// The package copied over an earlier copy, or nothing when the resources do not carry it.
Result<std::optional<fs::path>> copy_package(const fs::path& from_dir, const fs::path& to_dir, std::string_view name,
                                             std::string_view failure) {
  const fs::path source = from_dir / name;
  // A package that is not there is no error; the caller sees an empty path for it.
  if (!is_present(source)) return std::optional<fs::path>();
  const fs::path target = to_dir / name;
  std::error_code error;
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, error);
  // The text arrives as a parameter, so fmt can check it only at run time; it needs one
  // placeholder for the cause.
  if (error) return fail(fmt::format(fmt::runtime(failure), error.message()));
  return std::optional<fs::path>(target);
}

}  // namespace

// Stops at the first failure. If the Firefox copy fails, the Chrome copy stays on disk though only
// the error is returned; a later run overwrites it.
Result<ExtractedExtensions> extract_extensions(const std::optional<fs::path>& resource_dir) {
  if (!resource_dir) return fail("Failed to get resource directory");
  auto target = extensions_dir();
  if (!target) return fail("Failed to get data directory");
  std::error_code error;
  // A directory that already exists is not an error, so the extraction can be repeated.
  fs::create_directories(*target, error);
  if (error) return fail(fmt::format("Failed to create extensions directory: {}", error.message()));
  const fs::path source = *resource_dir / kExtensionsDirName;
  ExtractedExtensions copied;
  auto chrome = copy_package(source, *target, kChromePackageName, "Failed to copy Chrome extension: {}");
  if (!chrome) return std::unexpected(std::move(chrome.error()));
  copied.chrome = std::move(*chrome);
  auto firefox = copy_package(source, *target, kFirefoxPackageName, "Failed to copy Firefox extension: {}");
  if (!firefox) return std::unexpected(std::move(firefox.error()));
  copied.firefox = std::move(*firefox);
  return copied;
}

// Returns once the launcher has started, so success does not mean that a folder window appeared.
Status open_folder(const fs::path& path) {
  const std::string folder = path.native();
  // The path is an argument of its own and passes through no shell, so spaces in it need no
  // quoting. The folder string must outlive this array, which only points into it.
  const char* argv[] = {"xdg-open", folder.c_str(), nullptr};
  GError* error = nullptr;
  // Without DO_NOT_REAP the launcher reaps the child itself, so nothing is left to wait for.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH);
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, flags, nullptr, nullptr, nullptr, &error)) {
    // The message belongs to the GError, so it is copied before the error is freed.
    std::string cause = error->message;
    g_error_free(error);
    return fail(fmt::format("Failed to open folder: {}", cause));
  }
  return {};
}

Status open_extensions_folder() {
  const SetupStatus status = get_setup_status();
  // Chrome's path is tried first, and Firefox's only when that one is absent or has no parent
  // folder.
  for (const auto& copy : {status.chrome_extension_path, status.firefox_extension_path}) {
    if (copy && copy->has_parent_path()) return open_folder(copy->parent_path());
  }
  return fail("No extensions folder found. Please extract extensions first.");
}

}  // namespace hollistern::app::setup
