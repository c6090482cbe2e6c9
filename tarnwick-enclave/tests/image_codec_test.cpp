// The image codec: the decoders against ImageMagick's files of every format and variant, hostile
// headers that declare too many pixels, truncated and corrupted files, and the JPEG encoder.
#include "image/image_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "enclave_testing/pictures.h"
#include "storage/verification_image.h"

namespace hollistern::enclave::image {
namespace {

using crypto::Bytes;
using storage::kVerificationJpegQuality;
using testing::colour_spec;
using testing::convert;
using testing::kGrey;
using testing::oracle_rgb;
using testing::pixel_at;
using testing::Rgb;
using testing::solid_picture;
using testing::solid_png;

// ---- headers that declare a size -----------------------------------------------------------------

void put_le16(Bytes& out, std::uint32_t v) {
  // Low byte first. The casts keep 16 bits only, so a larger value would be cut without notice;
  // 65535 gives FF FF.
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
  // The RIFF size counts everything after this field: 4 for WEBP, 4 for VP8L, 4 for the chunk
  // size, 5 of payload and 1 of padding make 18.
  put_le32(out, 18);
  out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
  // The payload is the signature byte and the 4-byte size word. Its odd length is why a padding
  // byte follows, which this count leaves out.
  put_le32(out, 5);
  out.push_back(0x2F);  // VP8L signature
  // Each side is stored less one in 14 bits, width lowest, so both must lie in 1 to 16384. 16384 x
  // 16384 fills both fields and gives 0x0FFFFFFF.
  put_le32(out, (width - 1) | (height - 1) << 14);
  out.push_back(0);  // chunk padding
  return out;
}

// A real small JPEG whose frame header is rewritten to declare another size.
Bytes jpeg_declaring(std::uint16_t width, std::uint16_t height) {
  Bytes jpeg = solid_picture(8, 8, {200, 100, 50}, "jpg:-");
  // The bound keeps i + 8, the last byte rewritten below, inside the file.
  for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {  // SOF0: length, precision, height, width
      // Both sizes are big-endian, unlike the GIF and WebP ones, and height comes before width.
      // 65000 is written as FD E8.
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  // Without a frame header there is nothing to rewrite, and the JPEG would still declare 8 x 8, so
  // the helper stops the test here.
  throw std::runtime_error("no SOF0 marker in convert's JPEG");
}

// ---- decoders ----------------------------------------------------------------------------------

constexpr Rgb kLeft{192, 48, 32};
constexpr Rgb kRight{32, 64, 192};

TEST(ImageCodec, DecodesEveryFormatAndVariantToRgba) {
  // The grey cases draw with greys from the start. The colours of a case are both painted and
  // expected, and kLeft or kRight would not survive a conversion to grey.
  constexpr Rgb kDarkGrey{64, 64, 64};
  constexpr Rgb kLightGrey{192, 192, 192};
  // Leaving out left gives the opaque default, while an explicit nullopt asks for a transparent
  // left half. The right half is opaque in every case.
  struct Case {
    const char* label;
    std::vector<std::string> output;  // convert's options and output
    int tolerance;  // per channel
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
  // The tolerance covers the colour channels only. Alpha must be exactly 255 even after lossy
  // coding.
  auto expect_colour = [](const std::uint8_t* pixel, Rgb want, int tolerance) {
    EXPECT_NEAR(pixel[0], want.r, tolerance);
    EXPECT_NEAR(pixel[1], want.g, tolerance);
    EXPECT_NEAR(pixel[2], want.b, tolerance);
    EXPECT_EQ(pixel[3], 255);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Two 40 x 30 canvases are joined side by side by +append into one of 80 x 30, with the colour
    // edge at x = 40.
    std::vector<std::string> args{"-size",  "40x30", c.left ? "xc:" + colour_spec(*c.left) : "xc:none",
                                  "-size",  "40x30", "xc:" + colour_spec(c.right),
                                  "+append"};
    // The options of the case come last, so they apply to the joined picture and end with the
    // output convert writes.
    args.insert(args.end(), c.output.begin(), c.output.end());
    auto picture = decode(convert(args));
    ASSERT_TRUE(picture) << picture.error().message();
    ASSERT_EQ(picture->width, 80u);
    ASSERT_EQ(picture->height, 30u);
    ASSERT_EQ(picture->pixels.size(), 80u * 30 * 4);
    // Both samples lie 30 pixels from the colour edge, where lossy coding may blur. One is in the
    // last row and the other in the first, so a decoder that stops early or skips the start is
    // noticed.
    expect_colour(pixel_at(*picture, 70, 29), c.right, c.tolerance);
    if (c.left) {
      expect_colour(pixel_at(*picture, 10, 0), *c.left, c.tolerance);
    } else {
      // Only alpha is compared, because the colour under a fully transparent pixel is not visible.
      EXPECT_EQ(pixel_at(*picture, 10, 0)[3], 0);
    }
  }
}

TEST(ImageCodec, RefusesUnknownFormatsAndDeclaredSizesOverTheLimitFromTheHeaderAlone) {
  const std::string too_many = kTooManyPixels;
  struct Case {
    const char* label;
    Bytes bytes;
    bool over_limit;
  };
  // The limit itself is allowed: 8000 x 5000 is 40,000,000 pixels, and one more column adds 5,000.
  // The largest headers also test the arithmetic, since 65000 x 65000 pixels at 4 bytes each do
  // not fit in 32 bits.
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
    auto picture = decode(c.bytes);
    ASSERT_FALSE(picture);
    // Every case fails, so the message is what tells the size check from any other refusal. Only
    // its start is compared, which leaves room for details after it.
    EXPECT_EQ(picture.error().message().starts_with(too_many), c.over_limit) << picture.error().message();
  }
  EXPECT_EQ(decode(Bytes{'B', 'M'}).error().message(), kUnknownFormat);
}

TEST(ImageCodec, SurvivesTruncatedAndCorruptedFiles) {
  const std::vector<std::vector<std::string>> outputs = {
      {"png24:-"}, {"-interlace", "PNG", "png8:-"}, {"jpg:-"},  {"-interlace", "JPEG", "jpg:-"},
      {"gif:-"},   {"-interlace", "GIF", "gif:-"},  {"webp:-"}, {"-define", "webp:lossless=true", "webp:-"}};
  // The fixed seed gives the same corruptions in every run, so a failure can be repeated.
  std::mt19937 random(20260101);
  for (const auto& output : outputs) {
    std::vector<std::string> args{"-size", "37x21", "gradient:red-blue"};
    args.insert(args.end(), output.begin(), output.end());
    const Bytes original = convert(args);
    SCOPED_TRACE(output.back() + " of " + std::to_string(original.size()) + " bytes");
    std::vector<Bytes> variants;
    // The step grows with the file, which gives at most 97 cuts: 970 bytes are cut every 11 bytes,
    // at 89 lengths. The empty file is among them, the whole one is not.
    for (std::size_t length = 0; length < original.size(); length += 1 + original.size() / 97) {
      variants.emplace_back(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length));
    }
    for (int round = 0; round < 150; ++round) {
      Bytes corrupted = original;
      // One to four bytes are overwritten. A draw may hit the same place twice or write the value
      // already there, so a variant can still be a valid picture.
      for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
        corrupted[random() % corrupted.size()] = static_cast<std::uint8_t>(random());
      }
      variants.push_back(std::move(corrupted));
    }
    for (const Bytes& variant : variants) {
      auto picture = decode(variant);
      // A refusal is as good as a picture here. If a picture does come back, its buffer must match
      // its declared size and stay within the limit; the products are widened first so that they
      // cannot wrap in 32 bits.
      if (picture) {
        ASSERT_EQ(picture->pixels.size(), std::size_t{picture->width} * picture->height * 4);
        ASSERT_LE(std::uint64_t{picture->width} * picture->height, kMaxDecodedPixels);
      }
    }
  }
}

TEST(ImageCodec, EncodesJpegAndRefusesAnInconsistentImage) {
  RgbaImage picture{16, 8, std::vector<std::uint8_t>(16 * 8 * 4, 0)};
  for (std::size_t i = 0; i < picture.pixels.size(); i += 4) {
    picture.pixels[i] = 40;
    picture.pixels[i + 1] = 160;
    picture.pixels[i + 2] = 220;
    // The offset serves as a varying alpha, from 0 to 252 and then again from 0. The first pixel,
    // compared below, has alpha 0, so blending would change its colour visibly.
    picture.pixels[i + 3] = static_cast<std::uint8_t>(i);  // alpha is dropped, never blended
  }
  auto jpeg = encode_jpeg(picture, kVerificationJpegQuality);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  EXPECT_EQ(sniff_format(*jpeg), Format::kJpeg);
  // ImageMagick reads the JPEG back, so an error shared by this codec's encoder and decoder cannot
  // hide. The result has three bytes a pixel, 384 in all.
  const auto rgb = oracle_rgb(*jpeg);
  ASSERT_EQ(rgb.size(), 16u * 8 * 3);
  EXPECT_NEAR(rgb[0], 40, 4);
  EXPECT_NEAR(rgb[1], 160, 4);
  EXPECT_NEAR(rgb[2], 220, 4);

  // 16 x 8 pixels need 512 bytes and the buffer has 10, so an encoder that trusted the declared
  // size would read past its end.
  RgbaImage short_buffer{16, 8, std::vector<std::uint8_t>(10)};
  EXPECT_FALSE(encode_jpeg(short_buffer, kVerificationJpegQuality));
  EXPECT_FALSE(encode_jpeg(RgbaImage{}, kVerificationJpegQuality));
}

}  // namespace
}  // namespace hollistern::enclave::image
