// hollistern-embed-assets: a build-time tool. Turns the page's output folder and the two committed
// icons into one generated C++ source: every page file as a Brotli stream (quality 11) with its MIME
// type, the CSP source entry of the page's script, and the icons decoded to raw RGBA pixels, so
// that the application reads no page file and decodes no image at run time.
//
//   hollistern-embed-assets DIST_DIR WINDOW_ICON_PNG TRAY_ICON_PNG OUTPUT_CPP
#include <brotli/encode.h>
#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/error.h"

namespace {

namespace fs = std::filesystem;
using hollistern::fail;
using hollistern::Result;
using hollistern::Status;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kWindowIconSide = 32;
constexpr std::uint32_t kTrayIconSide = 512;
// Bytes per line of a generated string literal: short lines keep the source readable by tools.
constexpr std::size_t kBytesPerLine = 48;

// The types the page build produces; a file of any other kind is a build fault, not something to
// serve as an octet stream.
const std::map<std::string, std::string_view> kMimeTypes = {
    {".html", "text/html"}, {".js", "text/javascript"},    {".css", "text/css"},     {".svg", "image/svg+xml"},
    {".png", "image/png"},  {".json", "application/json"}, {".woff2", "font/woff2"}, {".txt", "text/plain"},
};

struct Asset {
  std::string path;  // "/index.html"
  std::string_view mime;
  Bytes raw;
  Bytes brotli;
};

Result<Bytes> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("Cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Result<Bytes> compress(const Bytes& raw) {
  Bytes out(BrotliEncoderMaxCompressedSize(raw.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(), raw.data(),
                             &size, out.data())) {
    return fail("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

Result<std::vector<Asset>> collect_assets(const fs::path& dist) {
  std::vector<Asset> assets;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const auto ext = it->path().extension().string();
    const auto mime = kMimeTypes.find(ext);
    if (mime == kMimeTypes.end()) return fail("No MIME type for " + it->path().string());
    auto raw = read_file(it->path());
    if (!raw) return std::unexpected(raw.error());
    auto packed = compress(*raw);
    if (!packed) return std::unexpected(packed.error());
    assets.push_back(
        {"/" + fs::relative(it->path(), dist).generic_string(), mime->second, std::move(*raw), std::move(*packed)});
  }
  if (ec) return fail("Cannot list " + dist.string() + ": " + ec.message());
  std::ranges::sort(assets, {}, &Asset::path);
  return assets;
}

// The page's one script: the only ".js" asset under "/assets/".
Result<const Asset*> find_script(const std::vector<Asset>& assets) {
  const Asset* script = nullptr;
  for (const auto& asset : assets) {
    if (asset.path.starts_with("/assets/") && asset.path.ends_with(".js")) {
      if (script) return fail("More than one script in the page build");
      script = &asset;
    }
  }
  if (!script) return fail("No script in the page build");
  return script;
}

Result<std::string> script_digest(const Asset& script) {
  auto digest = hollistern::crypto::sha256(script.raw);
  if (!digest) return std::unexpected(digest.error());
  return "'sha256-" + hollistern::codec::base64_encode(*digest) + "'";
}

// The PNG at `path` as tight RGBA rows; it must be `side` pixels square.
Result<Bytes> decode_icon(const fs::path& path, std::uint32_t side) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!loaded) {
    std::string cause = error ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("Cannot decode " + path.string() + ": " + cause);
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  const auto width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
  const auto height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
  if (width != side || height != side || gdk_pixbuf_get_bits_per_sample(rgba) != 8) {
    g_object_unref(rgba);
    return fail(fmt::format("{} must be an 8-bit {}x{} image, not {}x{}", path.string(), side, side, width, height));
  }
  const auto stride = static_cast<std::size_t>(gdk_pixbuf_get_rowstride(rgba));
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  Bytes out;
  out.reserve(std::size_t{side} * side * 4);
  for (std::uint32_t row = 0; row < side; ++row) {
    const guchar* line = pixels + row * stride;
    out.insert(out.end(), line, line + std::size_t{side} * 4);
  }
  g_object_unref(rgba);
  return out;
}

// `bytes` as a C++ string literal made of octal escapes (three digits each, so no escape runs into
// the next character), split over lines.
void write_literal(std::string& out, const Bytes& bytes) {
  if (bytes.empty()) {
    out += "\"\"";
    return;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % kBytesPerLine == 0) out += i == 0 ? "\n    \"" : "\"\n    \"";
    out += fmt::format("\\{:03o}", bytes[i]);
  }
  out += '"';
}

void write_blob(std::string& out, std::string_view name, const Bytes& bytes) {
  // sizeof a string literal counts its terminating NUL; the span below leaves it out.
  out += fmt::format("constexpr char {}[{}] = ", name, bytes.size() + 1);
  write_literal(out, bytes);
  out += ";\n";
}

std::string generate(const std::vector<Asset>& assets, std::string_view digest, const Bytes& window_icon,
                     const Bytes& tray_icon) {
  std::string out =
      "// Generated by hollistern-embed-assets from the page build and the application's icons. Do not edit.\n"
      "#include \"shell/app_config.h\"\n\n"
      "namespace hollistern::app::shell::generated {\nnamespace {\n\n"
      "template <std::size_t N>\n"
      "std::span<const std::uint8_t> bytes_of(const char (&literal)[N]) {\n"
      "  return {reinterpret_cast<const std::uint8_t*>(literal), N - 1};\n"
      "}\n\n";
  for (std::size_t i = 0; i < assets.size(); ++i) write_blob(out, fmt::format("kAsset{}", i), assets[i].brotli);
  write_blob(out, "kWindowIconPixels", window_icon);
  write_blob(out, "kTrayIconPixels", tray_icon);
  out += "\nconst EmbeddedAsset kTable[] = {\n";
  for (std::size_t i = 0; i < assets.size(); ++i) {
    out += fmt::format("    {{\"{}\", \"{}\", bytes_of(kAsset{}), {}}},\n", assets[i].path, assets[i].mime, i,
                       assets[i].raw.size());
  }
  out += "};\n\n}  // namespace\n\n";
  out += "const std::span<const EmbeddedAsset> kAssets = kTable;\n";
  out += fmt::format("const std::string_view kScriptDigest = \"{}\";\n", digest);
  out += fmt::format("const RgbaImage kWindowIcon = {{{0}, {0}, bytes_of(kWindowIconPixels)}};\n", kWindowIconSide);
  out += fmt::format("const RgbaImage kTrayIcon = {{{0}, {0}, bytes_of(kTrayIconPixels)}};\n", kTrayIconSide);
  out += "\n}  // namespace hollistern::app::shell::generated\n";
  return out;
}

Status write_if_changed(const fs::path& path, const std::string& text) {
  if (auto old = read_file(path); old && std::string(old->begin(), old->end()) == text) return {};
  const fs::path temporary = path.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return fail("Cannot write " + temporary.string());
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) return fail("Cannot replace " + path.string() + ": " + ec.message());
  return {};
}

Status run(const fs::path& dist, const fs::path& window_icon_png, const fs::path& tray_icon_png,
           const fs::path& output) {
  auto assets = collect_assets(dist);
  if (!assets) return std::unexpected(assets.error());
  auto script = find_script(*assets);
  if (!script) return std::unexpected(script.error());
  auto digest = script_digest(**script);
  if (!digest) return std::unexpected(digest.error());
  auto window_icon = decode_icon(window_icon_png, kWindowIconSide);
  if (!window_icon) return std::unexpected(window_icon.error());
  auto tray_icon = decode_icon(tray_icon_png, kTrayIconSide);
  if (!tray_icon) return std::unexpected(tray_icon.error());
  return write_if_changed(output, generate(*assets, *digest, *window_icon, *tray_icon));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: hollistern-embed-assets DIST_DIR WINDOW_ICON_PNG TRAY_ICON_PNG OUTPUT_CPP\n", stderr);
    return 2;
  }
  if (auto done = run(argv[1], argv[2], argv[3], argv[4]); !done) {
    std::fprintf(stderr, "hollistern-embed-assets: %s\n", done.error().chain().c_str());
    return 1;
  }
  return 0;
}
