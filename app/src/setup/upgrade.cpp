// The silent upgrade over the existing manifests of the browser table.
#include "setup/upgrade.h"

#include "hollistern/file_io.h"
#include "hollistern/json.h"
#include "hollistern/log.h"
#include "setup/setup_marker.h"
#include "setup/setup_status.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;

constexpr Logger kLog("[Hollistern] ");
constexpr std::string_view kChromeOriginScheme = "chrome-extension://";
// A manifest is a few hundred bytes; a larger file is not one of ours.
constexpr std::size_t kMaxManifestBytes = 64 * 1024;

// The first element of the manifest's allowed list as the extension id, when there is one.
std::optional<std::string> manifest_extension_id(const BrowserInfo& browser) {
  auto content = file_io::read_if_present(browser.manifest_dir / kManifestFileName);
  if (!content || !*content || (*content)->size() > kMaxManifestBytes) return std::nullopt;
  auto manifest = json::parse(std::string_view(reinterpret_cast<const char*>((*content)->data()), (*content)->size()));
  if (!manifest || manifest->kind() != json::Kind::Object) return std::nullopt;
  const bool firefox = browser.browser_type == BrowserType::Firefox;
  const json::Value* list = manifest->find(firefox ? "allowed_extensions" : "allowed_origins");
  if (list == nullptr || list->kind() != json::Kind::Array || list->as_array().empty()) return std::nullopt;
  const json::Value& first = list->as_array().front();
  if (first.kind() != json::Kind::String) return std::nullopt;
  std::string_view id = first.as_string().view();
  if (!firefox) {
    while (id.starts_with(kChromeOriginScheme)) id.remove_prefix(kChromeOriginScheme.size());
    while (id.ends_with('/')) id.remove_suffix(1);
  }
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

}  // namespace

Status silent_setup_upgrade(const HostSources& sources) {
  auto host = install_native_host(sources);
  if (!host) return std::unexpected(std::move(host.error()));
  for (const BrowserInfo& browser : get_setup_status().browsers) {
    auto id = manifest_extension_id(browser);
    if (!id) continue;
    // A manifest that cannot be rewritten keeps what it held; the upgrade goes on without it.
    if (auto written = setup_browser_manifest(browser, *host, *id); !written) {
      kLog.line("Skipping the {} manifest: {}", browser.name, written.error().message());
    }
  }
  return mark_setup_complete();
}

}  // namespace hollistern::app::setup
