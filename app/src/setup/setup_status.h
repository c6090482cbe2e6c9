// What is installed for this user right now, computed afresh from the file system on every call:
// the native-messaging host, the browsers and their manifests, the extension copies, the user service
// units and whether this is a first run. The install wizard shows it, and the installation steps take
// the host path and the extensions folder from it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/json_codec.h"
#include "setup/layout.h"

namespace hollistern::app::setup {

struct SetupStatus {
  bool native_host_installed = false;
  // Only when the installed host exists and has an execute bit.
  std::optional<std::filesystem::path> native_host_path;
  std::vector<BrowserInfo> browsers;
  bool chrome_manifest_installed = false;
  bool chromium_manifest_installed = false;
  bool firefox_manifest_installed = false;
  bool edge_manifest_installed = false;  // Edge has no row: always false
  bool extensions_extracted = false;
  std::optional<std::filesystem::path> chrome_extension_path;
  std::optional<std::filesystem::path> firefox_extension_path;
  bool services_installed = false;
  bool first_run = true;
};

// Reads the disk; never fails: what cannot be determined or read shows as false, null or empty.
SetupStatus get_setup_status();

// The status's JSON form: every member in order, absent paths as null.
namespace wire {
struct BrowserInfo {
  std::string name;
  BrowserType browser_type = BrowserType::Chrome;
  std::string manifest_dir;
  bool installed = false;
  HOLLISTERN_JSON(BrowserInfo, name, browser_type, manifest_dir, installed)
};
struct SetupStatus {
  bool native_host_installed = false;
  std::optional<std::string> native_host_path;
  std::vector<BrowserInfo> browsers;
  bool chrome_manifest_installed = false;
  bool chromium_manifest_installed = false;
  bool firefox_manifest_installed = false;
  bool edge_manifest_installed = false;
  bool extensions_extracted = false;
  std::optional<std::string> chrome_extension_path;
  std::optional<std::string> firefox_extension_path;
  bool services_installed = false;
  bool first_run = true;
  HOLLISTERN_JSON(SetupStatus, native_host_installed, native_host_path, browsers, chrome_manifest_installed,
                  chromium_manifest_installed, firefox_manifest_installed, edge_manifest_installed,
                  extensions_extracted, chrome_extension_path, firefox_extension_path, services_installed, first_run)
};
}  // namespace wire

// Fails with kInvalidUtf8Path when a path in it is not UTF-8.
Result<wire::SetupStatus> to_wire(const SetupStatus& status);

}  // namespace hollistern::app::setup
