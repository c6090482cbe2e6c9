// The verification photo: the decoders against ImageMagick's files and hostile ones, the stamp's
// code and pixels, what a store writes for each kind of photo, the encrypted file and key entry,
// and stores that fail or are cut short half way.
#include "storage/verification_image.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "crypto/keys.h"
#include "enclave_testing/sample_answers.h"
#include "hollistern/file_io.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/child_process.h"
#include "hollistern/testing/support.h"
#include "image/image_codec.h"
#include "storage/keyring.h"
#include "hollistern/testing/scoped_env.h"

namespace hollistern::enclave::storage {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using enclave::testing::sample_answers;

struct Rgb {
  int r, g, b;
};

// ---- fixtures ----------------------------------------------------------------------------------

// Runs ImageMagick's convert; its standard output is the picture.
Bytes convert(std::vector<std::string> args, const Bytes& input = {}) {
  args.insert(args.begin(), "convert");
  auto out = hollistern::testing::run_command(args, std::string(input.begin(), input.end()));
  if (out.status != 0) throw std::runtime_error("convert failed for " + args.back());
  return Bytes(out.out.begin(), out.out.end());
}

std::string colour_spec(Rgb c) {
  char text[16];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

Bytes solid_picture(int width, int height, Rgb colour, const std::string& output) {
  return convert({"-size", std::to_string(width) + "x" + std::to_string(height), "xc:" + colour_spec(colour), output});
}

// Raw RGB of a picture as ImageMagick decodes it: an oracle apart from our own decoders.
std::vector<std::uint8_t> oracle_rgb(const Bytes& picture) { return convert({"-", "-depth", "8", "rgb:-"}, picture); }

void append_png(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void flush_nothing(png_structp) {}

// A PNG of one colour written by libpng (grey when all three channels agree), the same bytes every
// time. Without rows it ends after the header and the start of an IDAT chunk: a file that declares
// its size and holds no pixels.
Bytes solid_png(png_uint_32 width, png_uint_32 height, Rgb colour, bool with_rows = true) {
  const bool grey = colour.r == colour.g && colour.g == colour.b;
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, append_png, flush_nothing);
  png_set_IHDR(png, info, width, height, 8, grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  if (with_rows) {
    std::vector<png_byte> row;
    for (png_uint_32 x = 0; x < width; ++x) {
      if (grey) {
        row.push_back(static_cast<png_byte>(colour.r));
      } else {
        row.insert(row.end(), {static_cast<png_byte>(colour.r), static_cast<png_byte>(colour.g),
                               static_cast<png_byte>(colour.b)});
      }
    }
    for (png_uint_32 y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, info);
  } else {
    const std::uint8_t idat_start[] = {0, 0, 0, 16, 'I', 'D', 'A', 'T'};
    out.insert(out.end(), std::begin(idat_start), std::end(idat_start));
  }
  png_destroy_write_struct(&png, &info);
  return out;
}

constexpr Rgb kGrey{128, 128, 128};

void put_le16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_le32(Bytes& out, std::uint32_t v) {
  put_le16(out, v & 0xFFFF);
  put_le16(out, v >> 16);
}

// A GIF logical screen descriptor and nothing else.
Bytes gif_header(std::uint32_t width, std::uint32_t height) {
  Bytes out{'G', 'I', 'F', '8', '9', 'a'};
  put_le16(out, width);
  put_le16(out, height);
  out.insert(out.end(), {0, 0, 0});  // no colour table, background 0, no aspect ratio
  return out;
}

// A lossless WebP whose header declares the size and whose bitstream is missing.
Bytes webp_header(std::uint32_t width, std::uint32_t height) {
  Bytes out{'R', 'I', 'F', 'F'};
  put_le32(out, 18);
  out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  put_le32(out, 5);
  out.push_back(0x2F);  // VP8L signature
  put_le32(out, (width - 1) | (height - 1) << 14);
  out.push_back(0);  // chunk padding
  return out;
}

// A real small JPEG whose frame header is rewritten to declare another size.
Bytes jpeg_declaring(std::uint16_t width, std::uint16_t height) {
  Bytes jpeg = solid_picture(8, 8, {200, 100, 50}, "jpg:-");
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  throw std::runtime_error("no SOF0 marker in convert's JPEG");
}

Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

const std::uint8_t* pixel_at(const image::RgbaImage& picture, std::uint32_t x, std::uint32_t y) {
  return picture.pixels.data() + (std::size_t{y} * picture.width + x) * 4;
}

// ---- decoders ----------------------------------------------------------------------------------

constexpr Rgb kLeft{192, 48, 32};
constexpr Rgb kRight{32, 64, 192};

TEST(ImageCodec, DecodesEveryFormatAndVariantToRgba) {
  constexpr Rgb kDarkGrey{64, 64, 64};
  constexpr Rgb kLightGrey{192, 192, 192};
  struct Case {
    const char* label;
    std::vector<std::string> output;  // convert's options and output
    int tolerance;                    // per channel
    std::optional<Rgb> left = kLeft;  // absent: transparent
    Rgb right = kRight;
  };
  const Case cases[] = {
      {"PNG RGB", {"png24:-"}, 0},
      {"PNG 16-bit", {"png48:-"}, 0},
      {"PNG palette", {"png8:-"}, 0},
      {"PNG grey", {"-colorspace", "Gray", "png:-"}, 0, kDarkGrey, kLightGrey},
      {"PNG interlaced", {"-interlace", "PNG", "png24:-"}, 0},
      {"PNG with transparency", {"png32:-"}, 0, std::nullopt},
      {"JPEG baseline", {"-quality", "95", "jpg:-"}, 6},
      {"JPEG progressive", {"-quality", "95", "-interlace", "JPEG", "jpg:-"}, 6},
      {"JPEG grey", {"-colorspace", "Gray", "jpg:-"}, 4, kDarkGrey, kLightGrey},
      {"GIF", {"gif:-"}, 0},
      {"GIF interlaced", {"-interlace", "GIF", "gif:-"}, 0},
      {"GIF with transparency", {"gif:-"}, 0, std::nullopt},
      {"WebP lossless", {"-define", "webp:lossless=true", "webp:-"}, 0},
      {"WebP lossy", {"-quality", "95", "webp:-"}, 12},
  };
  auto expect_colour = [](const std::uint8_t* pixel, Rgb want, int tolerance) {
    EXPECT_NEAR(pixel[0], want.r, tolerance);
    EXPECT_NEAR(pixel[1], want.g, tolerance);
    EXPECT_NEAR(pixel[2], want.b, tolerance);
    EXPECT_EQ(pixel[3], 255);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args{"-size", "40x30", c.left ? "xc:" + colour_spec(*c.left) : "xc:none",
                                  "-size", "40x30", "xc:" + colour_spec(c.right),           "+append"};
    args.insert(args.end(), c.output.begin(), c.output.end());
    auto picture = image::decode(convert(args));
    ASSERT_TRUE(picture) << picture.error().message();
    ASSERT_EQ(picture->width, 80u);
    ASSERT_EQ(picture->height, 30u);
    ASSERT_EQ(picture->pixels.size(), 80u * 30 * 4);
    expect_colour(pixel_at(*picture, 70, 29), c.right, c.tolerance);
    if (c.left) {
      expect_colour(pixel_at(*picture, 10, 0), *c.left, c.tolerance);
    } else {
      EXPECT_EQ(pixel_at(*picture, 10, 0)[3], 0);
    }
  }
}

TEST(ImageCodec, RefusesUnknownFormatsAndDeclaredSizesOverTheLimitFromTheHeaderAlone) {
  const std::string too_many = image::kTooManyPixels;
  struct Case {
    const char* label;
    Bytes bytes;
    bool over_limit;
  };
  const Case cases[] = {
      {"PNG of 40,005,000 pixels", solid_png(8001, 5000, kGrey, false), true},
      {"PNG of 10000 x 5000", solid_png(10000, 5000, kGrey, false), true},
      {"PNG of exactly 40 megapixels (fails only for its missing pixels)", solid_png(8000, 5000, kGrey, false), false},
      {"JPEG of 65000 x 65000", jpeg_declaring(65000, 65000), true},
      {"GIF of 65535 x 65535", gif_header(65535, 65535), true},
      {"WebP of 16384 x 16384", webp_header(16384, 16384), true},
      {"BMP", convert({"-size", "4x4", "xc:red", "bmp:-"}), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto picture = image::decode(c.bytes);
    ASSERT_FALSE(picture);
    EXPECT_EQ(picture.error().message().starts_with(too_many), c.over_limit) << picture.error().message();
  }
  EXPECT_EQ(image::decode(Bytes{'B', 'M'}).error().message(), image::kUnknownFormat);
}

TEST(ImageCodec, SurvivesTruncatedAndCorruptedFiles) {
  const std::vector<std::vector<std::string>> outputs = {
      {"png24:-"}, {"-interlace", "PNG", "png8:-"}, {"jpg:-"}, {"-interlace", "JPEG", "jpg:-"},
      {"gif:-"},   {"-interlace", "GIF", "gif:-"},  {"webp:-"}, {"-define", "webp:lossless=true", "webp:-"}};
  std::mt19937 random(20260101);
  for (const auto& output : outputs) {
    std::vector<std::string> args{"-size", "37x21", "gradient:red-blue"};
    args.insert(args.end(), output.begin(), output.end());
    const Bytes original = convert(args);
    SCOPED_TRACE(output.back() + " of " + std::to_string(original.size()) + " bytes");
    std::vector<Bytes> variants;
    for (std::size_t length = 0; length < original.size(); length += 1 + original.size() / 97) {
      variants.emplace_back(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length));
    }
    for (int round = 0; round < 150; ++round) {
      Bytes corrupted = original;
      for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
        corrupted[random() % corrupted.size()] = static_cast<std::uint8_t>(random());
      }
      variants.push_back(std::move(corrupted));
    }
    for (const Bytes& variant : variants) {
      auto picture = image::decode(variant);
      if (picture) {
        ASSERT_EQ(picture->pixels.size(), std::size_t{picture->width} * picture->height * 4);
        ASSERT_LE(std::uint64_t{picture->width} * picture->height, image::kMaxDecodedPixels);
      }
    }
  }
}

TEST(ImageCodec, EncodesJpegAndRefusesAnInconsistentImage) {
  image::RgbaImage picture{16, 8, std::vector<std::uint8_t>(16 * 8 * 4, 0)};
  for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
    picture.pixels[i] = 40;
    picture.pixels[i + 1] = 160;
    picture.pixels[i + 2] = 220;
    picture.pixels[i + 3] = static_cast<std::uint8_t>(i);  // alpha is dropped, never blended
  }
  auto jpeg = image::encode_jpeg(picture, kVerificationJpegQuality);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(image::sniff_format(*jpeg), image::Format::kJpeg);
  const auto rgb = oracle_rgb(*jpeg);
  ASSERT_EQ(rgb.size(), 16u * 8 * 3);
  EXPECT_NEAR(rgb[0], 40, 4);
  EXPECT_NEAR(rgb[1], 160, 4);
  EXPECT_NEAR(rgb[2], 220, 4);

  image::RgbaImage short_buffer{16, 8, std::vector<std::uint8_t>(10)};
  EXPECT_FALSE(image::encode_jpeg(short_buffer, kVerificationJpegQuality));
  EXPECT_FALSE(image::encode_jpeg(image::RgbaImage{}, kVerificationJpegQuality));
}

// ---- the stamp ---------------------------------------------------------------------------------

// The stamp code computed step by step from its definition, apart from the module's own code.
crypto::Sha256Digest expected_code(const PassphraseData& a, const Bytes& photo) {
  std::string answers(a.isbn.view());
  answers.push_back('\0');
  for (std::uint16_t page : {a.page1, a.page2}) {
    answers.push_back(static_cast<char>(page & 0xFF));
    answers.push_back(static_cast<char>(page >> 8));
  }
  answers.push_back('\0');
  answers += a.template1;
  answers.push_back('\0');
  answers += a.template2;
  auto answer_key = crypto::hmac_sha256(crypto::bytes_of(kSigningKeyLabel), crypto::bytes_of(answers)).value();
  auto stamp_key = crypto::hmac_sha256(answer_key, crypto::bytes_of(kStampLabel)).value();
  return crypto::hmac_sha256(stamp_key, crypto::sha256(photo).value()).value();
}

TEST(VerificationStamp, CodeComesFromTheAnswersAndThePhotoBytes) {
  const Bytes photo = random_bytes(300, 7);
  const PassphraseData answers = sample_answers();
  const auto code = stamp_code(answers, photo);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, expected_code(answers, photo));
  EXPECT_EQ(*code, stamp_code(answers, photo).value());

  Bytes one_byte_off = photo;
  one_byte_off[150] ^= 1;
  EXPECT_NE(stamp_code(answers, one_byte_off).value(), *code);
  PassphraseData other[5] = {answers, answers, answers, answers, answers};
  other[0].isbn += "0";
  other[1].page1 += 1;
  other[2].page2 += 256;  // the high byte of the second page
  other[3].template1 += " ";
  other[4].template2 = "x";
  for (const auto& changed : other) EXPECT_NE(stamp_code(changed, photo).value(), *code);
}

TEST(VerificationStamp, CellAndFitFollowTheShorterSide) {
  struct Case {
    std::uint32_t width, height, cell;
    bool fits;
  };
  const Case cases[] = {
      {52, 100, 5, false},  // 52 < 8 * 5 + 13
      {53, 100, 5, true},   {60, 20, 5, true},  {60, 12, 5, false},  // 12 < 5 + 8
      {60, 13, 5, true},    {1000, 83, 5, true}, {84, 84, 6, true},  {223, 400, 15, true},
      {224, 224, 16, true}, {500, 400, 16, true}, {140, 400, 10, true},  {141, 24, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    EXPECT_EQ(stamp_cell(c.width, c.height), c.cell);
    image::RgbaImage picture{c.width, c.height, std::vector<std::uint8_t>(std::size_t{c.width} * c.height * 4, 0xFF)};
    const auto before = picture.pixels;
    EXPECT_EQ(draw_stamp(picture, crypto::Sha256Digest{}), c.fits);
    EXPECT_EQ(picture.pixels != before, c.fits);
  }
}

// A code whose bytes are 0, 9, 18, ...: the first squares have channels below 80, the later ones not.
crypto::Sha256Digest ramp_code() {
  crypto::Sha256Digest code{};
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 9);
  return code;
}

Rgb square_colour(const crypto::Sha256Digest& code, int i) {
  auto level = [&](int channel) { return std::max<int>(code[4 * i + channel], kStampMinLevel); };
  return {level(0), level(1), level(2)};
}

TEST(VerificationStamp, DrawsTheBarAndSquaresAtTheirPixelsOnly) {
  constexpr Rgb kWhite{255, 255, 255};
  constexpr Rgb kBar{kStampBarLevel, kStampBarLevel, kStampBarLevel};
  const auto code = ramp_code();
  image::RgbaImage picture{500, 400, std::vector<std::uint8_t>(500 * 400 * 4, 0xFF)};
  ASSERT_TRUE(draw_stamp(picture, code));

  struct Probe {
    std::uint32_t x, y;
    Rgb colour;
  };
  const Probe probes[] = {
      {4, 378, kBar},   {140, 378, kBar},  {4, 395, kBar},   {140, 395, kBar},   // the bar's corners
      {3, 378, kWhite}, {141, 378, kWhite}, {4, 377, kWhite}, {4, 396, kWhite},  // just outside
      {21, 379, kBar},  {21, 394, kBar},   {123, 386, kBar}, {139, 378, kBar},   // gaps and rims
      {5, 379, square_colour(code, 0)},    {20, 394, square_colour(code, 0)},
      {22, 379, square_colour(code, 1)},   {124, 379, square_colour(code, 7)},
      {139, 394, square_colour(code, 7)},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    const std::uint8_t* pixel = pixel_at(picture, p.x, p.y);
    EXPECT_EQ(pixel[0], p.colour.r);
    EXPECT_EQ(pixel[1], p.colour.g);
    EXPECT_EQ(pixel[2], p.colour.b);
    EXPECT_EQ(pixel[3], 255);
  }
  for (int i = 0; i < 8; ++i) {
    const std::uint32_t x = 5 + static_cast<std::uint32_t>(i) * 17;
    EXPECT_EQ(pixel_at(picture, x, 379)[0], square_colour(code, i).r) << "square " << i;
  }
  std::size_t changed = 0;
  for (std::size_t i = 0; i < picture.pixels.size(); i += 4) changed += picture.pixels[i + 1] != 0xFF;
  EXPECT_EQ(changed, 137u * 18);  // nothing beyond the bar
}

// ---- store, load, presence, delete ---------------------------------------------------------------

class VerificationImage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(delete_verification_image()); }

  static fs::path image_path() { return safety_image_path().value(); }
  static fs::path pending_file() { return image_path().string() + ".new"; }

  Status store(const Bytes& photo) { return store_verification_image(key.span(), photo, answers); }

  std::optional<Bytes> load() {
    auto loaded = load_verification_image(key.span());
    EXPECT_TRUE(loaded) << loaded.error().chain();
    return loaded ? *loaded : std::nullopt;
  }

  PassphraseData answers = sample_answers();
  SecretBuffer key = derive_keyring_key_v1(answers);
};

TEST_F(VerificationImage, A500By400PictureIsStoredAsJpegWithTheStamp) {
  constexpr Rgb kBackground{51, 102, 204};
  const Bytes photo = solid_png(500, 400, kBackground);
  ASSERT_TRUE(store(photo));
  const auto stored = load();
  ASSERT_TRUE(stored);
  ASSERT_EQ(image::sniff_format(*stored), image::Format::kJpeg);
  const auto rgb = oracle_rgb(*stored);
  ASSERT_EQ(rgb.size(), 500u * 400 * 3);
  auto at = [&](int x, int y) {
    const std::size_t i = (static_cast<std::size_t>(y) * 500 + static_cast<std::size_t>(x)) * 3;
    return Rgb{rgb[i], rgb[i + 1], rgb[i + 2]};
  };
  auto expect_near = [](Rgb got, Rgb want, int tolerance) {
    EXPECT_NEAR(got.r, want.r, tolerance);
    EXPECT_NEAR(got.g, want.g, tolerance);
    EXPECT_NEAR(got.b, want.b, tolerance);
  };
  const auto code = expected_code(answers, photo);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("square " + std::to_string(i));
    const Rgb want = square_colour(code, i);
    EXPECT_GE(std::min({want.r, want.g, want.b}), kStampMinLevel);
    // The middle of a 16-pixel square. At quality 75 with halved chroma resolution the bar and the
    // neighbours bleed into it by up to about 25 per channel; a wrong code misses by far more.
    expect_near(at(5 + i * 17 + 8, 379 + 8), want, 32);
  }
  // The bar's rim is one pixel wide, so JPEG blurs it: it is only checked to be much darker than
  // the picture around it.
  for (auto [x, y] : {std::pair{4, 386}, std::pair{140, 386}, std::pair{70, 395}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    EXPECT_LT(at(x, y).b, kBackground.b - 60);
  }
  // Beyond the 16-pixel blocks that the stamp touches, the picture is as it was.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{250, 200}, std::pair{70, 360}, std::pair{150, 386},
                      std::pair{499, 399}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    expect_near(at(x, y), kBackground, 6);
  }

  // The same photo and answers give the same stored picture again.
  ASSERT_TRUE(store(photo));
  EXPECT_EQ(load(), stored);
}

TEST_F(VerificationImage, APictureTooSmallForTheStampIsReencodedWithoutOne) {
  constexpr Rgb kColour{200, 120, 40};
  for (const char* output : {"png:-", "jpg:-", "gif:-", "webp:-"}) {
    SCOPED_TRACE(output);
    const Bytes photo = solid_picture(52, 100, kColour, output);
    ASSERT_TRUE(store(photo));
    const auto stored = load();
    ASSERT_TRUE(stored);
    ASSERT_EQ(image::sniff_format(*stored), image::Format::kJpeg);
    EXPECT_NE(*stored, photo);
    const auto rgb = oracle_rgb(*stored);
    ASSERT_EQ(rgb.size(), 52u * 100 * 3);
    int worst = 0;
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
      worst = std::max({worst, std::abs(rgb[i] - kColour.r), std::abs(rgb[i + 1] - kColour.g),
                        std::abs(rgb[i + 2] - kColour.b)});
    }
    EXPECT_LE(worst, 8);  // one flat colour throughout: no bar anywhere
  }
}

TEST_F(VerificationImage, UndecodablePhotosAreStoredAndLoadedUnchanged) {
  struct Case {
    const char* label;
    Bytes photo;
  };
  const Bytes png = solid_picture(64, 64, {1, 2, 3}, "png:-");
  const Case cases[] = {
      {"100 random bytes", random_bytes(100, 1)},
      {"BMP", convert({"-size", "64x48", "xc:#336699", "bmp:-"})},
      {"truncated PNG", Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2))},
      // A complete, valid picture: only the declared-size check keeps it from being decoded.
      {"PNG of 10000 x 5000", solid_png(10000, 5000, kGrey)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_LE(c.photo.size(), kMaxVerificationImageSize);
    ASSERT_TRUE(store(c.photo));
    EXPECT_EQ(load(), c.photo);
  }
}

TEST_F(VerificationImage, AcceptsOneMebibyteAndRefusesOneByteMoreWithoutTouchingTheStore) {
  const Bytes largest = random_bytes(kMaxVerificationImageSize, 2);
  ASSERT_TRUE(store(largest));
  EXPECT_EQ(load(), largest);
  const auto file_before = file_io::read_if_present(image_path()).value();

  auto refused = store(random_bytes(kMaxVerificationImageSize + 1, 3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Verification image too large (max 1 MB)");
  EXPECT_EQ(file_io::read_if_present(image_path()).value(), file_before);
  EXPECT_EQ(load(), largest);
}

TEST_F(VerificationImage, FileIsAPrivateBlobUnderItsOwnKey) {
  const Bytes photo = random_bytes(100, 4);
  ASSERT_TRUE(store(photo));
  struct stat info {};
  ASSERT_EQ(::stat(image_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const Bytes file = file_io::read_if_present(image_path()).value().value();
  EXPECT_EQ(file.size(), 1 + 12 + photo.size() + 16);
  EXPECT_EQ(file[0], kBlobVersion1);
  EXPECT_EQ(image_path().filename(), "safety_image.bin");
  EXPECT_FALSE(fs::exists(pending_file()));

  // The file does not open under the storage key: only the key entry's key opens it.
  EXPECT_FALSE(decrypt_blob(key.span(), file));
  // Another storage key cannot unwrap the entry.
  const SecretBuffer other_key = derive_keyring_key_v1(sample_answers("978-1-4028-9462-6"));
  EXPECT_FALSE(load_verification_image(other_key.span()));
  // Every store uses a new key, so the same photo never gives the same file twice.
  ASSERT_TRUE(store(photo));
  EXPECT_NE(file_io::read_if_present(image_path()).value().value(), file);
}

TEST_F(VerificationImage, PresenceNeedsBothTheKeyEntryAndTheFile) {
  EXPECT_FALSE(has_verification_image());
  EXPECT_EQ(load(), std::nullopt);
  EXPECT_TRUE(delete_verification_image());  // nothing stored is no failure

  const Bytes photo = random_bytes(100, 5);
  ASSERT_TRUE(store(photo));
  EXPECT_TRUE(has_verification_image());

  const Bytes file = file_io::read_if_present(image_path()).value().value();
  ASSERT_TRUE(file_io::remove_if_present(image_path()));
  EXPECT_FALSE(has_verification_image());
  EXPECT_EQ(load(), std::nullopt);

  ASSERT_TRUE(file_io::write_replacing(image_path(), file));
  ASSERT_TRUE(remove_entry(entry::kSafetyImageKey));
  EXPECT_FALSE(has_verification_image());
  EXPECT_EQ(load(), std::nullopt);

  ASSERT_TRUE(store(photo));
  ASSERT_TRUE(delete_verification_image());
  EXPECT_FALSE(has_verification_image());
  EXPECT_FALSE(fs::exists(image_path()));
  EXPECT_EQ(read_entry(entry::kSafetyImageKey).value(), std::nullopt);
}

TEST_F(VerificationImage, BadKeyEntriesFailOrReadAsNothing) {
  ASSERT_TRUE(store(random_bytes(100, 6)));
  const Bytes short_key(31, 0x42);
  struct Case {
    const char* label;
    std::string entry;
    std::optional<std::string> error;  // absent: loads as nothing
  };
  const Case cases[] = {
      {"31-byte key", encrypt_for_storage(key.span(), short_key).value(),
       "Invalid image key length: expected 32, got 31"},
      {"not Base64", "not base64!", "Failed to decode image key: Invalid Base64: length 11 is not a multiple of 4"},
      {"plain value, no blob", "e30=", std::nullopt},  // "{}"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(write_entry(entry::kSafetyImageKey, c.entry));
    auto loaded = load_verification_image(key.span());
    if (c.error) {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), *c.error);
    } else {
      ASSERT_TRUE(loaded) << loaded.error().chain();
      EXPECT_EQ(*loaded, std::nullopt);
    }
  }
}

using hollistern::testing::ScopedEnv;

TEST_F(VerificationImage, WithoutAnyDataDirectoryNothingIsWritten) {
  const Bytes photo = random_bytes(100, 8);
  ASSERT_TRUE(store(photo));
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {  // empty counts as unset
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    ScopedEnv data_home("XDG_DATA_HOME", value);
    ScopedEnv home("HOME", value);
    auto path = safety_image_path();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().message(), "Cannot determine data directory");
    auto stored = store(random_bytes(100, 11));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "Cannot determine data directory");
    EXPECT_FALSE(has_verification_image());
  }
  EXPECT_EQ(load(), photo);  // back in the real directory, the photo is as it was

  {
    ScopedEnv data_home("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    auto deleted = delete_verification_image();
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().message(), "Cannot determine data directory");
  }
  // Delete removes the key before it looks for the file, so the photo is gone all the same.
  EXPECT_FALSE(has_verification_image());
  EXPECT_TRUE(fs::exists(image_path()));
}

// ---- stores cut short ----

// Runs this test binary again with only the tests of `suite` (disabled in a normal run) and the
// given environment changes; the child's exit status.
int run_self(std::string_view suite, std::vector<std::pair<std::string, std::optional<std::string>>> env) {
  hollistern::testing::ChildOptions options;
  options.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + std::string(suite) + ".*",
                  "--gtest_also_run_disabled_tests"};
  options.env = std::move(env);
  hollistern::testing::ChildProcess child(std::move(options));
  child.read_stdout_to_end();
  return child.wait().value_or(-1);
}

// A key-store failure in the middle of a store cannot be provoked in a process that already talks
// to the Secret Service (its connection is cached), so the store runs in a fresh copy of this test
// binary whose session bus address points nowhere: its first key-store call, after the new file
// has been written, fails.
const Bytes kReplacementPhoto = random_bytes(100, 10);

// Runs only in the child started below (disabled in a normal run).
TEST(VerificationImageChild, DISABLED_StoreFailsWhenTheKeyStoreIsUnreachable) {
  ASSERT_TRUE(fs::exists(safety_image_path().value())) << "the parent stores a photo first";
  const SecretBuffer key = derive_keyring_key_v1(sample_answers());
  auto stored = store_verification_image(key.span(), kReplacementPhoto, sample_answers());
  ASSERT_FALSE(stored);
  // The failure is the key store's, after the new file was written beside the old one.
  EXPECT_TRUE(stored.error().message().starts_with(keystore::kUnavailable)) << stored.error().chain();
}

TEST_F(VerificationImage, AFailedKeyWriteLeavesTheOldPhotoReadable) {
  const Bytes old_photo = random_bytes(100, 9);
  ASSERT_TRUE(store(old_photo));
  const auto old_file = file_io::read_if_present(image_path()).value();

  ASSERT_EQ(run_self("VerificationImageChild", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}), 0);

  EXPECT_EQ(file_io::read_if_present(image_path()).value(), old_file);
  EXPECT_FALSE(fs::exists(pending_file()));
  EXPECT_TRUE(has_verification_image());
  EXPECT_EQ(load(), old_photo);
}

// A crash is a child that ends itself right after the step its parent names, leaving the files and
// the key entry exactly as that step left them.
constexpr char kCutVariable[] = "HOLLISTERN_TEST_IMAGE_STORE_CUT";
constexpr int kDiedAtTheCut = 42;
const Bytes kPhotoCutShort = random_bytes(100, 16);

// Runs only in the child started below (disabled in a normal run).
TEST(VerificationImageCutChild, DISABLED_StoreDiesAfterTheNamedStep) {
  const char* cut = std::getenv(kCutVariable);
  ASSERT_NE(cut, nullptr);
  const auto step = static_cast<ImageStoreStep>(std::stoi(cut));
  const SecretBuffer key = derive_keyring_key_v1(sample_answers());
  (void)store_verification_image(key.span(), kPhotoCutShort, sample_answers(), [&](ImageStoreStep done) {
    if (done == step) std::_Exit(kDiedAtTheCut);
  });
  ADD_FAILURE() << "the store never reached the cut";
}

TEST_F(VerificationImage, AStoreCutShortAtAnyStepLeavesOneOfTheTwoPhotos) {
  const Bytes old_photo = random_bytes(100, 13);
  struct Case {
    const char* label;
    bool had_old;
    ImageStoreStep cut;
    std::optional<Bytes> shown;  // what a load shows afterwards
  };
  const Case cases[] = {
      {"new file written", true, ImageStoreStep::kPendingWritten, old_photo},
      {"new key stored", true, ImageStoreStep::kKeyStored, kPhotoCutShort},
      {"new file in place", true, ImageStoreStep::kReplaced, kPhotoCutShort},
      {"first photo, file written", false, ImageStoreStep::kPendingWritten, std::nullopt},
      {"first photo, key stored", false, ImageStoreStep::kKeyStored, kPhotoCutShort},
      {"first photo, file in place", false, ImageStoreStep::kReplaced, kPhotoCutShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(delete_verification_image());
    if (c.had_old) {
      ASSERT_TRUE(store(old_photo));
    }
    ASSERT_EQ(run_self("VerificationImageCutChild", {{kCutVariable, std::to_string(static_cast<int>(c.cut))}}),
              kDiedAtTheCut);

    // As the next daemon finds it: presence and the photo agree, before the first load and after.
    for (int look = 0; look < 2; ++look) {
      EXPECT_EQ(has_verification_image(), c.shown.has_value()) << "look " << look;
      EXPECT_EQ(load(), c.shown) << "look " << look;
    }
    EXPECT_FALSE(fs::exists(pending_file())) << "the load finishes or removes the store's new file";
    ASSERT_TRUE(store(old_photo)) << "and the next store works";
    EXPECT_EQ(load(), old_photo);
  }
}

TEST_F(VerificationImage, AFailedFinalRenameIsAnErrorAndKeepsTheOldPhoto) {
  const Bytes old_photo = random_bytes(100, 14);
  for (const bool had_old : {true, false}) {
    SCOPED_TRACE(had_old ? "over an old photo" : "first photo");
    ASSERT_TRUE(delete_verification_image());
    if (had_old) {
      ASSERT_TRUE(store(old_photo));
    }
    // The new file vanishing just before it is put in place makes the rename fail for real.
    auto stored = store_verification_image(key.span(), random_bytes(100, 15), answers, [](ImageStoreStep done) {
      if (done == ImageStoreStep::kKeyStored) {
        ASSERT_TRUE(file_io::remove_if_present(pending_file()));
      }
    });
    ASSERT_FALSE(stored);
    EXPECT_TRUE(stored.error().message().starts_with("Failed to write safety image: ")) << stored.error().chain();
    EXPECT_EQ(has_verification_image(), had_old);
    EXPECT_EQ(load(), had_old ? std::optional<Bytes>(old_photo) : std::nullopt);
  }
}

}  // namespace
}  // namespace hollistern::enclave::storage
