// The setup status from the layout's places, in the order its members are listed.
#include "setup/setup_status.h"

#include <sys/stat.h>

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;

// Takes a snapshot of the installation through separate file checks, then converts it for JSON.
// Gathering cannot fail and leaves paths as file-system values; only the conversion can fail, when
// a path has no UTF-8 text. Since the checks run one after another, files changed during a call
// can show up in one member and not in another.
constexpr mode_t kAnyExecuteBit = 0111;

// The installed host, when it exists and some execute bit is set on it (links followed).
std::optional<fs::path> installed_host() {
  auto bin = get_local_bin_dir();
  if (!bin) return std::nullopt;
  fs::path host = *bin / kInstalledHostName;
  struct stat st {};
  // One execute bit is enough, whoever it belongs to: mode 0644 masked with 0111 gives 0 and is
  // refused, while 0744 gives 0100 and passes. A link whose target is missing fails the stat and
  // counts as not installed.
  if (::stat(host.c_str(), &st) != 0 || (st.st_mode & kAnyExecuteBit) == 0) return std::nullopt;
  return host;
}

// A browser type without a row in the table counts as not installed instead of being an error.
bool manifest_installed(const std::vector<BrowserInfo>& browsers, BrowserType type) {
  const BrowserInfo* browser = find_browser(browsers, type);
  return browser != nullptr && is_present(browser->manifest_dir / kManifestFileName);
}

std::optional<fs::path> present_file(const std::optional<fs::path>& dir, std::string_view name) {
  if (!dir) return std::nullopt;
  fs::path file = *dir / name;
  if (!is_present(file)) return std::nullopt;
  return file;
}

bool units_present() {
  auto units = unit_dir();
  // Both units must be there; the daemon's alone still gives false.
  return units && is_present(*units / kDaemonUnitName) && is_present(*units / kAppUnitName);
}

}  // namespace

SetupStatus get_setup_status() {
  SetupStatus status;
  // Filled before the manifest checks, which look up their rows in this same list.
  status.browsers = browser_table();
  status.native_host_path = installed_host();
  status.native_host_installed = status.native_host_path.has_value();
  status.chrome_manifest_installed = manifest_installed(status.browsers, BrowserType::Chrome);
  status.chromium_manifest_installed = manifest_installed(status.browsers, BrowserType::Chromium);
  status.firefox_manifest_installed = manifest_installed(status.browsers, BrowserType::Firefox);
  status.edge_manifest_installed = manifest_installed(status.browsers, BrowserType::Edge);
  const std::optional<fs::path> extensions = extensions_dir();
  status.chrome_extension_path = present_file(extensions, kChromePackageName);
  status.firefox_extension_path = present_file(extensions, kFirefoxPackageName);
  // Either copy is enough, so a lone Firefox package sets this too.
  status.extensions_extracted = status.chrome_extension_path || status.firefox_extension_path;
  status.services_installed = units_present();
  status.first_run = is_first_run();
  return status;
}

Result<wire::SetupStatus> to_wire(const SetupStatus& status) {
  wire::SetupStatus out;
  out.native_host_installed = status.native_host_installed;
  for (const BrowserInfo& browser : status.browsers) {
    auto dir = path_json_text(browser.manifest_dir);
    if (!dir) return std::unexpected(std::move(dir.error()));
    // Filled by position, so the values must keep the member order of wire::BrowserInfo.
    out.browsers.push_back({browser.name, browser.browser_type, std::move(*dir), browser.installed});
  }
  auto host = path_json_text(status.native_host_path);
  auto chrome = path_json_text(status.chrome_extension_path);
  auto firefox = path_json_text(status.firefox_extension_path);
  // All three conversions are checked before any value is moved out; when several fail, the error
  // of the first in this order is the answer.
  for (auto* text : {&host, &chrome, &firefox}) {
    if (!*text) return std::unexpected(std::move(text->error()));
  }
  out.native_host_path = std::move(*host);
  out.chrome_manifest_installed = status.chrome_manifest_installed;
  out.chromium_manifest_installed = status.chromium_manifest_installed;
  out.firefox_manifest_installed = status.firefox_manifest_installed;
  out.edge_manifest_installed = status.edge_manifest_installed;
  out.extensions_extracted = status.extensions_extracted;
  out.chrome_extension_path = std::move(*chrome);
  out.firefox_extension_path = std::move(*firefox);
  out.services_installed = status.services_installed;
  out.first_run = status.first_run;
  return out;
}

}  // namespace hollistern::app::setup
