// The set-up marker and the files of an installation, visited in one order by detection and removal:
// the host, the marker, the extension copies (Chrome first) and the manifests of the browser table.
#include "setup/setup_marker.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "hollistern/file_io.h"
#include "hollistern/log.h"
#include "hollistern/text.h"
#include "setup/layout.h"
#include "setup/signing_key.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;

// Compares a version text kept on disk with the running release to answer the upgrade question,
// and lists or deletes the files an installation put in place. Nothing is cached: each call asks
// the layout for its directories and tests presence again. Detection and removal share the same
// lookup helpers, so what one reports is what the other tries to delete.
constexpr Logger kLog("[Hollistern] ");

// An empty answer means that there is no data directory, not that the marker is missing;
// needs_upgrade answers false for the first and true for the second.
std::optional<fs::path> marker_path() {
  auto dir = setup_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kSetupMarkerName;
}

// The marker's content trimmed, when it can be read as UTF-8 text.
std::optional<std::string> marker_version(const fs::path& marker) {
  // A failed read and a missing file both end as no version, which needs_upgrade counts as a
  // reason to upgrade.
  auto content = file_io::read_if_present(marker);
  if (!content || !*content) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>((*content)->data()), (*content)->size());
  if (!text::is_valid_utf8(text)) return std::nullopt;
  // Trimming lets a marker holding "1.4.0" and a line end still match "1.4.0".
  return std::string(text::trim_white_space(text));
}

// A missing directory and a missing file look the same to the caller. The answer is only a
// snapshot, so the file may be gone by the time it is used.
std::optional<fs::path> present(const std::optional<fs::path>& dir, std::string_view name) {
  if (!dir) return std::nullopt;
  fs::path file = *dir / name;
  if (!is_present(file)) return std::nullopt;
  return file;
}

// The extension copies present, Chrome first; looked at only when their directory exists.
std::vector<fs::path> present_packages() {
  std::vector<fs::path> found;
  auto dir = extensions_dir();
  if (!dir || !is_present(*dir)) return found;
  for (std::string_view name : {kChromePackageName, kFirefoxPackageName}) {
    if (auto file = present(dir, name)) found.push_back(std::move(*file));
  }
  return found;
}

// The manifests present, in the browser table's order.
std::vector<fs::path> present_manifests() {
  std::vector<fs::path> found;
  for (const BrowserInfo& browser : browser_table()) {
    if (auto file = present(browser.manifest_dir, kManifestFileName)) found.push_back(std::move(*file));
  }
  return found;
}

std::string error_text(const std::error_code& error) { return error.message(); }

}  // namespace

bool needs_upgrade() {
  // This has to come first: a first run without a marker would otherwise be answered with true
  // below.
  if (is_first_run()) return false;
  auto marker = marker_path();
  if (!marker) return false;
  if (!is_present(*marker)) return true;
  auto version = marker_version(*marker);
  // The test is for equality, not order: a marker of 2.1 under a running 2.0 also asks for an
  // upgrade.
  return !version || *version != kCurrentVersion;
}

Status mark_setup_complete() {
  auto dir = setup_data_dir();
  if (!dir) return fail("Failed to get data directory");
  std::error_code error;
  // A directory that already exists leaves the error code clear, so the code is tested and not the
  // returned bool.
  fs::create_directories(*dir, error);
  if (error) return fail(fmt::format("Failed to create data directory: {}", error_text(error)));
  const crypto::ByteView version(reinterpret_cast<const std::uint8_t*>(kCurrentVersion.data()), kCurrentVersion.size());
  if (auto written = file_io::write_replacing(*dir / kSetupMarkerName, version, 0644); !written) {
    return fail(fmt::format("Failed to create setup marker: {}", written.error().chain()));
  }
  return {};
}

PreviousInstallation detect_previous_installation() {
  PreviousInstallation found;
  found.current_version = std::string(kCurrentVersion);
  if (auto host = present(get_local_bin_dir(), kInstalledHostName)) found.native_host_path = path_display_text(*host);
  if (auto marker = present(setup_data_dir(), kSetupMarkerName)) {
    found.setup_marker_path = path_display_text(*marker);
    // This can stay empty while the marker's path is set, when the content cannot be read or is
    // not UTF-8.
    found.installed_version = marker_version(*marker);
  }
  for (const fs::path& package : present_packages()) found.extension_files.push_back(path_display_text(package));
  for (const fs::path& manifest : present_manifests()) found.manifests.push_back(path_display_text(manifest));
  return found;
}

Result<std::vector<std::string>> remove_previous_installation() {
  std::vector<std::string> removed;
  // A file whose failed removal ends the whole call, with the message for that case; the file is
  // empty when there was nothing to remove.
  struct Stopping {
    std::optional<fs::path> file;
    std::string_view failure;
  };
  const Stopping first[] = {
      {present(get_local_bin_dir(), kInstalledHostName), "Failed to remove native host: {}"},
      {present(setup_data_dir(), kSetupMarkerName), "Failed to remove setup marker: {}"},
  };
  for (const Stopping& step : first) {
    if (!step.file) continue;
    std::error_code error;
    const bool gone = fs::remove(*step.file, error);
    // Returning here drops the list of removed paths. If the marker fails after the host was
    // deleted, the caller gets only the error, while extension copies, manifests and signing key
    // are still untouched. The message needs fmt::runtime because it is picked from the array at
    // run time.
    if (error) return fail(fmt::format(fmt::runtime(step.failure), error_text(error)));
    // False without an error means that the file vanished after the lookup, so it is not listed as
    // removed.
    if (gone) removed.push_back(path_display_text(*step.file));
  }
  std::vector<fs::path> rest = present_packages();
  for (fs::path& manifest : present_manifests()) rest.push_back(std::move(manifest));
  for (const fs::path& file : rest) {
    std::error_code error;
    const bool gone = fs::remove(file, error);
    // A copy or manifest that stays is reported and does not stop the removal of the others.
    if (error) kLog.line("Failed to remove {}: {}", path_display_text(file), error_text(error));
    if (gone) removed.push_back(path_display_text(file));
  }
  // Reached even when a copy or manifest stayed behind, but not after a failure on the host or the
  // marker. The key does not appear among the returned paths.
  delete_signing_key();
  kLog.line("Removed {} files from previous installation", removed.size());
  for (const std::string& path : removed) kLog.line("  - {}", path);
  return removed;
}

}  // namespace hollistern::app::setup
