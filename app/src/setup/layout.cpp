// The installation layout: directories from the environment and the user database, the browser
// table with its detection paths, and the presence rule.
#include "setup/layout.h"

#include <pwd.h>
#include <unistd.h>

#include <system_error>

#include "hollistern/paths.h"
#include "hollistern/text.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;

// The home directory of this user's entry in the user database.
std::optional<fs::path> user_database_home() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf answers -1 when the system suggests no size, and 16384 bytes then serve instead. The
  // buffer holds the strings that the entry points to, so it has to live until the path has been
  // built from them.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0) return std::nullopt;
  // getpwuid_r also returns 0 when the user has no entry and reports that only by leaving `found`
  // null, so success alone does not make the entry usable. A home that is not absolute is refused
  // because it would depend on the current directory.
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return fs::path(found->pw_dir);
}

struct BrowserRow {
  BrowserType type;
  std::string_view name;
  std::string_view manifest_dir;  // under the home directory
  // Chrome fills three of the six places; the other three are value-initialised to empty views.
  std::array<std::string_view, 6> executables;  // empty entries end the list
  // Chromium counts as installed when its manifest directory exists, wherever its executable is.
  bool manifest_dir_detects;
};

constexpr std::array<BrowserRow, 3> kBrowserRows = {{
    {BrowserType::Chrome,
     "Google Chrome",
     ".config/google-chrome/NativeMessagingHosts",
     {"/opt/google/chrome/chrome", "/usr/bin/google-chrome", "/usr/bin/google-chrome-stable"},
     false},
    {BrowserType::Chromium,
     "Chromium",
     ".config/chromium/NativeMessagingHosts",
     {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/snap/bin/chromium",
      "/usr/lib64/chromium-browser/chromium-browser", "/usr/lib/chromium-browser/chromium-browser",
      "/usr/lib/chromium/chromium"},
     true},
    {BrowserType::Firefox,
     "Mozilla Firefox",
     ".mozilla/native-messaging-hosts",
     {"/usr/bin/firefox", "/snap/bin/firefox", "/usr/lib/firefox/firefox"},
     false},
}};

// A Chromium whose executable is in none of the listed places still counts once its manifest
// directory exists, and setup_browser_manifest creates that directory. For Chrome and Firefox the
// directory alone proves nothing, so one of their executables must be found.
bool detected(const BrowserRow& row, const fs::path& manifest_dir) {
  for (std::string_view executable : row.executables) {
    if (!executable.empty() && is_present(fs::path(executable))) return true;
  }
  return row.manifest_dir_detects && is_present(manifest_dir);
}

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = paths::env("HOME")) return fs::path(*home);
  return user_database_home();
}

std::optional<fs::path> user_data_dir() {
  // A relative value is passed over as if unset. With "/data" the extensions end up in
  // /data/hollistern/extensions; with "data" they go below the home directory.
  if (auto xdg = paths::env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) return fs::path(*xdg);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local/share";
}

std::optional<fs::path> setup_data_dir() {
  auto data = user_data_dir();
  if (!data) return std::nullopt;
  return *data / kSetupDataDirName;
}

std::optional<fs::path> extensions_dir() {
  auto setup = setup_data_dir();
  if (!setup) return std::nullopt;
  return *setup / kExtensionsDirName;
}

std::optional<fs::path> get_local_bin_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "bin";
}

std::optional<fs::path> unit_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".config/systemd/user";
}

bool is_present(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  // A missing entry and a dangling link come back as not_found, while a directory on the way that
  // may not be searched comes back as an error. Both count as absent, and the error_code overload
  // keeps either from throwing.
  return !error && status.type() != fs::file_type::not_found;
}

bool is_first_run() {
  auto bin = get_local_bin_dir();
  return !bin || !is_present(*bin / kInstalledHostName);
}

// These names are also stored data: the JSON codec writes and compares them exactly, and the
// page's browser names are matched against them in lower case. Renaming one changes both.
std::string_view browser_type_name(BrowserType type) {
  switch (type) {
    case BrowserType::Chrome: return "Chrome";
    case BrowserType::Chromium: return "Chromium";
    case BrowserType::Firefox: return "Firefox";
    case BrowserType::Edge: return "Edge";
  }
  // Reached only by a value outside the enumeration. With no default label in the switch, a
  // compiler can warn when a new type lacks its case.
  return "Chrome";
}

std::vector<BrowserInfo> browser_table() {
  std::vector<BrowserInfo> browsers;
  auto home = home_dir();
  if (!home) return browsers;
  for (const BrowserRow& row : kBrowserRows) {
    fs::path manifest_dir = *home / row.manifest_dir;
    // Detection reads the directory before the next line moves it away. A browser that is not
    // detected still gets its row, with `installed` false.
    const bool installed = detected(row, manifest_dir);
    browsers.push_back({std::string(row.name), row.type, std::move(manifest_dir), installed});
  }
  return browsers;
}

// The result points into the caller's vector, so it holds only while that vector lives and is not
// changed.
const BrowserInfo* find_browser(const std::vector<BrowserInfo>& browsers, BrowserType type) {
  for (const BrowserInfo& browser : browsers) {
    if (browser.browser_type == type) return &browser;
  }
  return nullptr;
}

Result<std::string> path_json_text(const fs::path& path) {
  // Invalid bytes are an error here, not replaced, because a replaced byte would make the text
  // name a different file.
  if (!text::is_valid_utf8(path.native())) return fail(std::string(kInvalidUtf8Path));
  return path.native();
}

Result<std::optional<std::string>> path_json_text(const std::optional<fs::path>& path) {
  // An absent path is a success holding an empty optional; only a present path with bad bytes
  // fails.
  if (!path) return std::optional<std::string>();
  auto text = path_json_text(*path);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::string path_display_text(const fs::path& path) {
  const std::string& bytes = path.native();
  std::string out;
  out.reserve(bytes.size());
  // The index moves by the size next_utf8 reports, for malformed input too, so the loop relies on
  // that size never being zero. Each malformed piece becomes the three bytes of U+FFFD, which can
  // make the result longer than the space reserved.
  for (std::size_t i = 0; i < bytes.size();) {
    const text::Utf8Char c = text::next_utf8(bytes, i);
    if (c.code == text::kMalformed) {
      out += kReplacementCharacter;
    } else {
      out.append(bytes, i, c.size);
    }
    i += c.size;
  }
  return out;
}

}  // namespace hollistern::app::setup
