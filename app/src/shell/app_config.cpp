// The generated configuration's record and the reading of its Brotli assets.
#include "shell/app_config.h"

#include <brotli/decode.h>

#include <charconv>
#include <stdexcept>

namespace hollistern::app::shell {
namespace {

// Parses the fixed version text and gathers it with the constants and generated tables into one
// record, from which assets are looked up and the page's policy is made. The record mostly holds
// views, not copies, so the data behind them must outlive it. Assets stay compressed until
// decompress_asset is called for one, and each call makes a new buffer.
constexpr std::string_view kScriptSrc = "script-src 'self'";

Result<std::uint64_t> parse_version_number(std::string_view text) {
  // "0" passes, but "" and "01" do not.
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return fail("invalid version number");
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing text such as "3-beta"; a number beyond 64 bits sets `ec`.
  if (ec != std::errc{} || end != text.data() + text.size()) return fail("invalid version number");
  return value;
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  const auto first = text.find('.');
  const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return fail("Invalid version: expected MAJOR.MINOR.PATCH");
  auto major = parse_version_number(text.substr(0, first));
  auto minor = parse_version_number(text.substr(first + 1, second - first - 1));
  auto patch = parse_version_number(text.substr(second + 1));
  if (!major || !minor || !patch) return fail("Invalid version: expected MAJOR.MINOR.PATCH");
  return SemanticVersion{*major, *minor, *patch};
}

const EmbeddedAsset* GeneratedConfig::find_asset(std::string_view path) const {
  for (const auto& asset : assets) {
    // The match is exact and case-sensitive. The pointer leads into the asset table and is not the
    // caller's to free.
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string GeneratedConfig::served_content_security_policy() const {
  std::string policy(content_security_policy);
  if (const auto at = policy.find(kScriptSrc); at != std::string::npos && !script_digest.empty()) {
    // Inserted right after 'self', before the semicolon, so the digest joins script-src and no
    // other directive. Without that text or a digest the policy is returned unchanged.
    policy.insert(at + kScriptSrc.size(), " " + std::string(script_digest));
  }
  return policy;
}

GeneratedConfig build_app_context() {
  auto version = parse_semantic_version(kProductVersion);
  if (!version) throw std::runtime_error(version.error().message());
  return GeneratedConfig{
      .product_name = kProductName,
      .version = *version,
      .identifier = kIdentifier,
      .package_name = kPackageName,
      .content_security_policy = kContentSecurityPolicy,
      .script_digest = generated::kScriptDigest,
      .tray = {.id = kTrayId, .icon_file = "icons/icon.png", .tooltip = kProductName},
      .bundle = {.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"},
                 .resources = {"../resources/bin/hollistern-host"}},
      .capability = {.window = "main", .opener_schemes = {"mailto", "tel", "http", "https"}},
      .window_icon = generated::kWindowIcon,
      .tray_icon = generated::kTrayIcon,
      .assets = generated::kAssets,
  };
}

Result<std::vector<std::uint8_t>> decompress_asset(const EmbeddedAsset& asset) {
  std::vector<std::uint8_t> out(asset.size);
  // Holds the room available on the way in and the number of bytes written on the way out.
  std::size_t decoded = out.size();
  // One extra byte of room would let a stream longer than recorded pass unnoticed; the exact size
  // is known, so a stream that needs more is reported as damaged.
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded, out.data());
  // A stream that is too short still decodes with success, so the count is compared as well.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return fail("Failed to decompress the page asset " + std::string(asset.path));
  }
  return out;
}

}  // namespace hollistern::app::shell
