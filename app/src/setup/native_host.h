// The native-messaging host and its browser manifests: finding the packaged host this build made,
// installing it into the user's local bin directory, and writing the manifest that lets exactly one
// browser extension start it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/error.h"
#include "setup/layout.h"

namespace hollistern::app::setup {

inline constexpr std::string_view kHostTargetName = "hollistern-host-x86_64-unknown-linux-gnu";
inline constexpr std::string_view kNativeHostNotInstalled = "Native host not installed. Please install it first.";
// A host far larger than any build of ours is not read into memory to be hashed.
inline constexpr std::size_t kMaxHostBytes = 512 * 1024 * 1024;

// Where the packaged host may be, and which host may be installed.
struct HostSources {
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable_dir;
  // The SHA-256 (64 lower-case hex digits) of the host this build made.
  std::string expected_digest;
};
// The application's own: the resource directory, the executable's directory, the recorded digest.
HostSources installed_host_sources();

// The candidates in order: R/bin/{target name}, R/bin/hollistern-host, E/../share/hollistern/bin/ with
// both names, E/ with both names, then E/../native-host/hollistern-host (a build tree); a path listed
// twice is kept at its first place.
std::vector<std::filesystem::path> host_candidates(const HostSources& sources);

// Installs the first present candidate whose SHA-256 is the expected digest as "hollistern-host" in
// the local bin directory, mode 0755, through a temporary file and a rename (so a running host keeps
// its file). Other candidates are skipped with a log line. A candidate that is the installed file
// itself only gets its mode again. Answers the installed path. Fails with "Native host binary not
// found. Searched paths:\n  - \"...\"", "Failed to get local bin directory", "Failed to create
// ~/.local/bin: {}", "Failed to copy native host binary: {}", "Failed to get file metadata: {}" or
// "Failed to set executable permissions: {}".
Result<std::filesystem::path> install_native_host(const HostSources& sources);

// Whether `id` may be written for `type`: 32 letters a to p for the Chromium family, "name@domain" or
// "{GUID}" for Firefox. Fails with "Invalid extension ID: {id}".
Status check_extension_id(BrowserType type, std::string_view id);

// The manifest's compact text, keys in byte order, no line end.
std::string manifest_text(BrowserType type, const std::filesystem::path& host, std::string_view extension_id);

// Checks the id, then writes "com.hollistern.host.json" into the browser's manifest directory whole
// (temporary file and rename, mode 0644), and warns when no device signing key is stored yet. Fails
// with "Invalid extension ID: {}", "Failed to create manifest directory: {}" or "Failed to create
// manifest file: {}".
Status setup_browser_manifest(const BrowserInfo& browser, const std::filesystem::path& host,
                              std::string_view extension_id);

// The page's request: the host must be installed, `browser_type` names one of the four types in any
// case, the browser table has a row for it; then the manifest is written. Fails with
// kNativeHostNotInstalled, "Unknown browser type: {}", "Browser {} not found in detected browsers"
// (both naming the text as sent) or setup_browser_manifest's texts.
Status setup_browser_manifest_for(std::string_view browser_type, std::string_view extension_id);

}  // namespace hollistern::app::setup
