// The generated configuration: identity, the page's policy with the script's digest, the embedded
// assets against the page folder they were made from, and the two icons.
#include "shell/app_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"

namespace hollistern::app::shell {
namespace {

namespace fs = std::filesystem;

// Checks the configuration compiled into the program against fixed values and against the page
// folder it was made from. Each test that needs a configuration takes a new one from
// build_app_context and follows it from there: a path leads through find_asset to a compressed
// asset, and decompress_asset gives back the bytes. The files on disk, read here in binary mode,
// are the reference for those bytes and for the script digest that goes into the served policy.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AppConfig, CarriesTheIdentityAndThePolicyWithTheScriptDigest) {
  const GeneratedConfig config = build_app_context();
  EXPECT_EQ(config.product_name, "Hollistern Authenticator");
  EXPECT_EQ(config.version, (SemanticVersion{0, 6, 0}));
  EXPECT_EQ(config.identifier, "com.hollistern.authenticator");
  EXPECT_EQ(config.tray.id, "main-tray");
  EXPECT_EQ(config.tray.tooltip, "Hollistern Authenticator");
  // The stored policy has no digest: 125 is the length of the text below without the digest and
  // the space before it.
  EXPECT_EQ(config.content_security_policy.size(), 125u);
  // Two quotes, the 7 characters of "sha256-" and the 44 base64 characters of a 32-byte digest
  // make 53.
  ASSERT_EQ(config.script_digest.size(), 53u);
  EXPECT_EQ(config.served_content_security_policy(),
            "default-src 'self'; script-src 'self' " + std::string(config.script_digest) +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc: holli:");
  EXPECT_EQ(config.capability.opener_schemes, (std::vector<std::string_view>{"mailto", "tel", "http", "https"}));
}

TEST(AppConfig, EveryAssetDecompressesToTheBytesOfThePageFolder) {
  const GeneratedConfig config = build_app_context();
  const fs::path dist = HOLLISTERN_EMBEDDED_PAGE_DIR;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // Assets are looked up by a path that starts with a slash and uses forward slashes, relative
    // to the page folder.
    const std::string path = "/" + fs::relative(entry.path(), dist).generic_string();
    SCOPED_TRACE(path);
    const EmbeddedAsset* asset = config.find_asset(path);
    ASSERT_NE(asset, nullptr);
    auto bytes = decompress_asset(*asset);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(*bytes, read_bytes(entry.path()));
    // Small files may grow a little when compressed, so fewer than 16 extra bytes are allowed.
    EXPECT_LT(asset->brotli.size(), asset->size + 16);
    if (path.starts_with("/assets/") && path.ends_with(".js")) {
      auto digest = crypto::sha256(*bytes);
      ASSERT_TRUE(digest);
      EXPECT_EQ(config.script_digest, "'sha256-" + codec::base64_encode(*digest) + "'");
    }
  }
  // A fixed count keeps the loop from passing on an empty folder, and the next check fails if an
  // asset is embedded that has no file.
  EXPECT_EQ(files, 5u);
  EXPECT_EQ(config.assets.size(), files);
  EXPECT_EQ(config.find_asset("/missing.html"), nullptr);
}

TEST(AppConfig, ADamagedAssetIsReportedNotServed) {
  const GeneratedConfig config = build_app_context();
  const EmbeddedAsset* index = config.find_asset("/index.html");
  ASSERT_NE(index, nullptr);
  EmbeddedAsset cut = *index;
  // Keeps the first half of the stream, so decompression runs out of input before the end.
  cut.brotli = cut.brotli.first(cut.brotli.size() / 2);
  EXPECT_FALSE(decompress_asset(cut));
  EmbeddedAsset longer = *index;
  longer.size -= 1;  // the stream holds one byte more than recorded
  EXPECT_FALSE(decompress_asset(longer));
}

TEST(AppConfig, TheIconsAreDecodedRgbaOfTheirSize) {
  const GeneratedConfig config = build_app_context();
  EXPECT_EQ(config.window_icon.width, 32u);
  EXPECT_EQ(config.window_icon.height, 32u);
  // Four bytes for each pixel: 32 * 32 * 4 = 4096, and for the tray icon 512 * 512 * 4 = 1048576.
  EXPECT_EQ(config.window_icon.rgba.size(), 4096u);
  EXPECT_EQ(config.tray_icon.width, 512u);
  EXPECT_EQ(config.tray_icon.height, 512u);
  EXPECT_EQ(config.tray_icon.rgba.size(), 1048576u);
  // The mark is a rounded square: its corner pixel is transparent, its centre opaque.
  EXPECT_EQ(config.tray_icon.rgba[3], 0);
  // Row 256, column 256: pixel 131328, whose alpha is its fourth byte, at index 525315.
  EXPECT_EQ(config.tray_icon.rgba[(256 * 512 + 256) * 4 + 3], 255);
}

TEST(AppConfig, VersionsParseOnlyAsThreeDecimalNumbers) {
  struct Case {
    std::string_view text;
    std::optional<SemanticVersion> expected;
  };
  // A leading zero, a sign, an empty part and a wrong number of parts are each refused, not
  // repaired.
  const Case cases[] = {
      {"0.6.0", SemanticVersion{0, 6, 0}},
      {"10.20.30", SemanticVersion{10, 20, 30}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
      {"1..3", std::nullopt},
      {"-1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_semantic_version(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
}

}  // namespace
}  // namespace hollistern::app::shell
