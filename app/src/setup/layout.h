// Where the installation puts each of its files for this user, which browsers the system knows and
// where their manifests go, when a file counts as present, and the first-run test that rests on
// these places. Every directory is computed afresh at each call; nothing here writes to the disk.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/json_codec.h"

namespace hollistern::app::setup {

// The release whose installation this build performs; the set-up marker holds it.
inline constexpr std::string_view kCurrentVersion = "0.6.0";

inline constexpr std::string_view kSetupDataDirName = "hollistern";
inline constexpr std::string_view kExtensionsDirName = "extensions";
inline constexpr std::string_view kSetupMarkerName = ".setup_complete";
inline constexpr std::string_view kInstalledHostName = "hollistern-host";
inline constexpr std::string_view kInstalledDaemonName = "tarnwick-enclave";
inline constexpr std::string_view kChromePackageName = "hollistern-chrome.zip";
inline constexpr std::string_view kFirefoxPackageName = "hollistern-firefox.xpi";
inline constexpr std::string_view kManifestFileName = "com.hollistern.host.json";
inline constexpr std::string_view kDaemonUnitName = "tarnwick-enclave.service";
inline constexpr std::string_view kAppUnitName = "hollistern.service";

inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

// The user's home directory: $HOME when set and not empty, else the home directory of this user's
// entry in the user database; nothing when neither names an absolute directory. Never a shared
// directory such as /tmp, where another user could plant what the application installs or reads.
std::optional<std::filesystem::path> home_dir();
// $XDG_DATA_HOME when it is an absolute path, else the home directory joined with ".local/share".
std::optional<std::filesystem::path> user_data_dir();
// The user's data directory joined with "hollistern" (lower case; not the "Hollistern" directory of
// the vault marker and the launch flags).
std::optional<std::filesystem::path> setup_data_dir();
// The setup data directory joined with "extensions".
std::optional<std::filesystem::path> extensions_dir();
// The home directory joined with ".local/bin".
std::optional<std::filesystem::path> get_local_bin_dir();
// The home directory joined with ".config/systemd/user".
std::optional<std::filesystem::path> unit_dir();

// Whether the file-system entry of `path` can be read, links followed; any kind of entry counts.
bool is_present(const std::filesystem::path& path);

// True when the local bin directory is unknown or holds no "hollistern-host"; nothing else counts.
bool is_first_run();

enum class BrowserType { Chrome, Chromium, Firefox, Edge };
inline constexpr std::array<BrowserType, 4> kBrowserTypes = {BrowserType::Chrome, BrowserType::Chromium,
                                                             BrowserType::Firefox, BrowserType::Edge};
// "Chrome", "Chromium", "Firefox" or "Edge".
std::string_view browser_type_name(BrowserType type);

struct BrowserInfo {
  std::string name;
  BrowserType browser_type = BrowserType::Chrome;
  std::filesystem::path manifest_dir;
  bool installed = false;
};

// The three rows of the browser table (Chrome, Chromium, Firefox) under the home directory, each with
// its detection result; empty when the home directory is unknown. Edge has no row.
std::vector<BrowserInfo> browser_table();
// The first row of `browsers` of `type`, or nothing.
const BrowserInfo* find_browser(const std::vector<BrowserInfo>& browsers, BrowserType type);

// A path as JSON text: fails with kInvalidUtf8Path when its bytes are not UTF-8.
Result<std::string> path_json_text(const std::filesystem::path& path);
Result<std::optional<std::string>> path_json_text(const std::optional<std::filesystem::path>& path);
// A path as text for a reader, bytes that are not UTF-8 replaced by U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

}  // namespace hollistern::app::setup

namespace hollistern::json {
template <>
struct Codec<app::setup::BrowserType> {
  static Result<app::setup::BrowserType> read(const Value& v) {
    auto name = read_string(v);
    if (!name) return std::unexpected(std::move(name.error()));
    for (app::setup::BrowserType type : app::setup::kBrowserTypes) {
      if (app::setup::browser_type_name(type) == *name) return type;
    }
    return fail("unknown browser type");
  }
  static void write(Writer& w, app::setup::BrowserType type) { w.string(app::setup::browser_type_name(type)); }
};
}  // namespace hollistern::json
