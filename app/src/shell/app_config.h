// The application's generated configuration: its identity, the content-security policy of the page,
// what the page may call of the shell itself, the tray icon entry, the bundle description, the two
// icons as decoded pixels and the embedded page assets. The build turns the page's output folder and
// the committed icons into the asset table (hollistern-embed-assets); at start-up the shell builds
// the record once and keeps it for the life of the process. Pure data: nothing here touches the
// system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/error.h"

namespace hollistern::app::shell {

inline constexpr std::string_view kProductName = "Hollistern Authenticator";
inline constexpr std::string_view kProductVersion = "0.6.0";
inline constexpr std::string_view kIdentifier = "com.hollistern.authenticator";
inline constexpr std::string_view kPackageName = "hollistern-app";
inline constexpr std::string_view kTrayId = "main-tray";

// The scheme the shell serves the page through, its one host and the page the window shows.
inline constexpr std::string_view kPageScheme = "holli";
inline constexpr std::string_view kPageOrigin = "holli://app";
inline constexpr std::string_view kIndexPath = "/index.html";
inline constexpr std::string_view kIndexUri = "holli://app/index.html";

// The page's policy as configured (125 bytes); the served index document carries it with the
// script's digest added to script-src (served_content_security_policy).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' ipc: holli:";
static_assert(kContentSecurityPolicy.size() == 125);

// One asset of the page as the build stored it: a Brotli stream and the size it decompresses to.
struct EmbeddedAsset {
  std::string_view path;  // request path, e.g. "/index.html"
  std::string_view mime_type;
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;
};

// An image as raw RGBA pixels, 4 bytes a pixel, rows top to bottom, no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};
// "MAJOR.MINOR.PATCH" with decimal numbers and no leading zeros.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

struct TrayIconEntry {
  std::string_view id;
  std::string_view icon_file;
  std::string_view tooltip;
};

// What the shell packages beside the program; no Linux use at run time.
struct BundleDescription {
  std::vector<std::string_view> icons;
  std::vector<std::string_view> resources;
};

// What the page may reach of the shell besides the application's own commands: listening for
// events (inside the page bridge), the window-focus event, and the link opener for these schemes.
struct PageCapability {
  std::string_view window;
  std::vector<std::string_view> opener_schemes;
};

struct GeneratedConfig {
  std::string_view product_name;
  SemanticVersion version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view content_security_policy;
  // The script's source entry, "'sha256-{base64}'" with the quotes (53 bytes).
  std::string_view script_digest;
  TrayIconEntry tray;
  BundleDescription bundle;
  PageCapability capability;
  RgbaImage window_icon;  // 32 x 32
  RgbaImage tray_icon;  // 512 x 512
  std::span<const EmbeddedAsset> assets;

  // The asset at `path`, or nothing when the table has none there.
  const EmbeddedAsset* find_asset(std::string_view path) const;
  // The policy the index document is served with: the configured one, the script digest added to
  // script-src.
  std::string served_content_security_policy() const;
};

// The record, built from the constants above and the generated asset table. Throws when the fixed
// version text does not parse, which the caller's configuration thread turns into the exit.
GeneratedConfig build_app_context();

// Decompresses `asset`; fails when the stream is damaged or not of the stored size.
Result<std::vector<std::uint8_t>> decompress_asset(const EmbeddedAsset& asset);

// The generated table (written by hollistern-embed-assets).
namespace generated {
extern const std::span<const EmbeddedAsset> kAssets;
extern const std::string_view kScriptDigest;
extern const RgbaImage kWindowIcon;
extern const RgbaImage kTrayIcon;
}  // namespace generated

}  // namespace hollistern::app::shell
