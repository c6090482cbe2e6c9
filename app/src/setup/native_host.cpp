// Installing the native host and writing the browser manifests. The host is read once, hashed, and
// the very bytes that were hashed are written, so a file swapped between the check and the copy
// cannot be installed.
#include "setup/native_host.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/build_settings.h"
#include "hollistern/file_io.h"
#include "hollistern/json.h"
#include "hollistern/log.h"
#include "hollistern/text.h"
#include "setup/resources.h"
#include "setup/setup_status.h"
#include "setup/signing_key.h"
#include "setup/verified_file.h"

namespace hollistern::app::setup {
namespace {

namespace fs = std::filesystem;

constexpr Logger kLog("[Hollistern] ");

constexpr std::string_view kManifestDescription = "Hollistern Native Messaging Host";
// Browsers look a host up by this name and expect the manifest file to be called the same plus
// ".json", so it has to change together with kManifestFileName.
constexpr std::string_view kManifestHostName = "com.hollistern.host";
constexpr std::string_view kManifestType = "stdio";
constexpr std::string_view kChromeOriginScheme = "chrome-extension://";
// The browser executes the host but only reads the manifest, hence the execute bits here and none
// in the mode below.
constexpr mode_t kHostMode = 0755;
constexpr unsigned kManifestMode = 0644;
// A Chromium-family extension id: the first 16 bytes of a SHA-256, each half-byte a letter a to p.
constexpr std::size_t kChromeIdLength = 32;
// Longer than any id a browser's store hands out.
constexpr std::size_t kMaxFirefoxIdLength = 255;

std::string quoted_text(const fs::path& path) {
  std::string out;
  text::append_quoted(out, path.native(), '"');
  return out;
}

std::string system_error(int error) { return std::strerror(error); }

// Compares the files themselves, not their names, so a link to the installed host counts as that
// host. When the target does not exist yet the answer is false, and the installation goes on to
// write it.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return fs::equivalent(a, b, error) && !error;
}

bool is_chrome_id(std::string_view id) {
  return id.size() == kChromeIdLength && std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

bool is_hex(std::string_view s) {
  // An empty view passes, so callers must check the length themselves. The cast matters because
  // isxdigit is undefined for negative char values.
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// "{" 8-4-4-4-12 hex digits "}".
bool is_guid_id(std::string_view id) {
  constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  // 38 is 32 hex digits, four hyphens and two braces. Testing the size first also keeps front()
  // and back() from being called on an empty id.
  if (id.size() != 38 || id.front() != '{' || id.back() != '}') return false;
  std::string_view rest = id.substr(1, id.size() - 2);
  // Each round consumes one group, and from the second on the hyphen before it: the 36 characters
  // between the braces shrink to 28, 23, 18, 13 and finally 0.
  for (std::size_t i = 0; i < std::size(kGroups); ++i) {
    if (i > 0) {
      if (rest.empty() || rest.front() != '-') return false;
      rest.remove_prefix(1);
    }
    if (rest.size() < kGroups[i] || !is_hex(rest.substr(0, kGroups[i]))) return false;
    rest.remove_prefix(kGroups[i]);
  }
  return rest.empty();
}

bool is_id_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '+';
}

// "name@domain": letters, digits and "-._+" on both sides of exactly one "@", neither side empty.
bool is_email_id(std::string_view id) {
  const std::size_t at = id.find('@');
  // "@b" fails because the sign is at 0, "a@" because nothing follows it. The next line turns away
  // "a@b@c", whose second sign lies beyond the first.
  if (at == std::string_view::npos || at == 0 || at + 1 == id.size()) return false;
  if (id.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view name = id.substr(0, at);
  const std::string_view domain = id.substr(at + 1);
  return std::all_of(name.begin(), name.end(), is_id_character) &&
         std::all_of(domain.begin(), domain.end(), is_id_character);
}

// Both sides are lowered, so "FIREFOX" and "Firefox" match alike. Edge is recognised here although
// the browser table has no row for it; such a request fails later, at the table lookup.
std::optional<BrowserType> browser_type_from_page(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (BrowserType type : kBrowserTypes) {
    std::string name(browser_type_name(type));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == name) return type;
  }
  return std::nullopt;
}

}  // namespace

HostSources installed_host_sources() { return {resource_dir(), executable_dir(), std::string(kBuiltInHostDigest)}; }

std::vector<fs::path> host_candidates(const HostSources& sources) {
  std::vector<fs::path> candidates;
  // Duplicates are found by comparing normalised paths, without touching the disk. With R at
  // /opt/app/share/hollistern and E at /opt/app/bin, the E/../share/hollistern/bin entries equal
  // the R/bin ones and are dropped. The path is stored as built, since removing ".." lexically can
  // lead elsewhere when a directory is a link.
  auto add = [&](fs::path path) {
    const fs::path normal = path.lexically_normal();
    for (const fs::path& known : candidates) {
      if (known.lexically_normal() == normal) return;
    }
    candidates.push_back(std::move(path));
  };
  if (sources.resource_dir) {
    add(*sources.resource_dir / "bin" / kHostTargetName);
    add(*sources.resource_dir / "bin" / kInstalledHostName);
  }
  if (sources.executable_dir) {
    const fs::path& e = *sources.executable_dir;
    add(e / "../share/hollistern/bin" / kHostTargetName);
    add(e / "../share/hollistern/bin" / kInstalledHostName);
    add(e / kHostTargetName);
    add(e / kInstalledHostName);
    add(e / "../native-host" / kInstalledHostName);
  }
  // With neither directory known the list is empty, and install_native_host then fails without
  // naming a path.
  return candidates;
}

Result<fs::path> install_native_host(const HostSources& sources) {
  const std::vector<fs::path> candidates = host_candidates(sources);
  std::optional<fs::path> source;
  crypto::Bytes content;
  for (const fs::path& candidate : candidates) {
    if (!is_present(candidate)) continue;
    // A candidate that cannot be read within the limit is skipped like one with the wrong digest,
    // so a bad file early in the list does not hide a good one further down.
    auto read = read_bounded(candidate, kMaxHostBytes);
    if (!read) {
      kLog.line("Skipping native host candidate {}: {}", path_display_text(candidate), read.error().message());
      continue;
    }
    if (!has_digest(*read, sources.expected_digest)) {
      kLog.line("Skipping native host candidate {}: it is not the host this build made", path_display_text(candidate));
      continue;
    }
    // Source and content are set together, and only after the digest matched, so a set `source`
    // means `content` holds the bytes that were hashed.
    source = candidate;
    content = std::move(*read);
    break;
  }
  if (!source) {
    std::string list;
    for (const fs::path& candidate : candidates) {
      if (!list.empty()) list += "\n";
      list += "  - " + quoted_text(candidate);
    }
    return fail(fmt::format("Native host binary not found. Searched paths:\n{}", list));
  }

  // The target directory is made only once a host has been found, so a failed search leaves the
  // disk as it was.
  auto bin = get_local_bin_dir();
  if (!bin) return fail("Failed to get local bin directory");
  std::error_code error;
  fs::create_directories(*bin, error);
  if (error) return fail(fmt::format("Failed to create ~/.local/bin: {}", error.message()));
  const fs::path target = *bin / kInstalledHostName;
  // Copying the installed file onto itself would only rewrite what is there.
  if (!same_file(*source, target)) {
    if (auto written = file_io::write_replacing(target, content, kHostMode); !written) {
      return fail(fmt::format("Failed to copy native host binary: {}", written.error().chain()));
    }
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    return fail(fmt::format("Failed to get file metadata: {}", system_error(errno)));
  }
  // Needed above all when the source is the installed file itself: the write was skipped then, and
  // this is the only step that restores its mode.
  if (::chmod(target.c_str(), kHostMode) != 0) {
    return fail(fmt::format("Failed to set executable permissions: {}", system_error(errno)));
  }
  return target;
}

Status check_extension_id(BrowserType type, std::string_view id) {
  // Every type but Firefox, Edge included, is held to the Chromium form. The length limit is
  // needed only for Firefox, because a Chromium id has a fixed length and an email id has no bound
  // of its own.
  const bool valid = type == BrowserType::Firefox
                         ? id.size() <= kMaxFirefoxIdLength && (is_email_id(id) || is_guid_id(id))
                         : is_chrome_id(id);
  if (valid) return {};
  return fail(fmt::format("Invalid extension ID: {}", id));
}

// The keys are written in the order they are to appear: "allowed_extensions" or "allowed_origins"
// comes first, and both sort before "description". A new key must be put at its sorted place by
// hand.
std::string manifest_text(BrowserType type, const fs::path& host, std::string_view extension_id) {
  json::Writer w;
  w.begin_object();
  if (type == BrowserType::Firefox) {
    w.key("allowed_extensions").begin_array().string(extension_id).end_array();
  } else {
    w.key("allowed_origins").begin_array().string(fmt::format("{}{}/", kChromeOriginScheme, extension_id)).end_array();
  }
  w.key("description").string(kManifestDescription);
  w.key("name").string(kManifestHostName);
  w.key("path").string(path_display_text(host));
  w.key("type").string(kManifestType);
  w.end_object();
  return std::string(w.text().view());
}

Status setup_browser_manifest(const BrowserInfo& browser, const fs::path& host, std::string_view extension_id) {
  // The check comes before anything touches the disk, so a refused id creates no directory and
  // leaves an existing manifest alone.
  if (auto valid = check_extension_id(browser.browser_type, extension_id); !valid) return valid;
  std::error_code error;
  fs::create_directories(browser.manifest_dir, error);
  if (error) return fail(fmt::format("Failed to create manifest directory: {}", error.message()));
  const std::string text = manifest_text(browser.browser_type, host, extension_id);
  // The view borrows the bytes of `text`, which must therefore stay alive and unchanged until the
  // write is done.
  const crypto::ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto written = file_io::write_replacing(browser.manifest_dir / kManifestFileName, bytes, kManifestMode);
      !written) {
    return fail(fmt::format("Failed to create manifest file: {}", written.error().chain()));
  }
  // The manifest stands either way; the bridge signs nothing until a key exists.
  if (auto key = ensure_signing_keypair(); !key) {
    kLog.line("Warning: Failed to ensure signing keypair: {}", key.error().message());
  }
  return {};
}

Status setup_browser_manifest_for(std::string_view browser_type, std::string_view extension_id) {
  // One status serves the whole request: the host path and the browser row both come from it, and
  // `browser` points into it, so it must outlive the final call.
  const SetupStatus status = get_setup_status();
  // This test comes first, so without a host even an unknown browser name gets the not-installed
  // message.
  if (!status.native_host_path) return fail(std::string(kNativeHostNotInstalled));
  auto type = browser_type_from_page(browser_type);
  if (!type) return fail(fmt::format("Unknown browser type: {}", browser_type));
  // The lookup goes by type alone and ignores `installed`, so a manifest can also be written for a
  // browser that was not detected.
  const BrowserInfo* browser = find_browser(status.browsers, *type);
  if (browser == nullptr) return fail(fmt::format("Browser {} not found in detected browsers", browser_type));
  return setup_browser_manifest(*browser, *status.native_host_path, extension_id);
}

}  // namespace hollistern::app::setup
