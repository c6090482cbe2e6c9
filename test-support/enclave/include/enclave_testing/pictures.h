// Sample pictures for the daemon's image tests, and ImageMagick as the oracle that decodes them apart
// from our own decoders: pictures written by ImageMagick's convert and by libpng, and a pixel of a
// decoded picture. The tests that use it link libpng.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "hollistern/crypto/bytes.h"
#include "hollistern/testing/support.h"
#include "image/image_codec.h"

namespace hollistern::enclave::testing {

using crypto::Bytes;

struct Rgb {
  int r, g, b;
};

// Runs ImageMagick's convert; its standard output is the picture.
inline Bytes convert(std::vector<std::string> args, const Bytes& input = {}) {
  args.insert(args.begin(), "convert");
  auto out = hollistern::testing::run_command(args, std::string(input.begin(), input.end()));
  if (out.status != 0) throw std::runtime_error("convert failed for " + args.back());
  return Bytes(out.out.begin(), out.out.end());
}

inline std::string colour_spec(Rgb c) {
  char text[16];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

inline Bytes solid_picture(int width, int height, Rgb colour, const std::string& output) {
  return convert({"-size", std::to_string(width) + "x" + std::to_string(height), "xc:" + colour_spec(colour), output});
}

// Raw RGB of a picture as ImageMagick decodes it: an oracle apart from our own decoders.
inline std::vector<std::uint8_t> oracle_rgb(const Bytes& picture) {
  return convert({"-", "-depth", "8", "rgb:-"}, picture);
}

inline void append_png(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
inline void flush_nothing(png_structp) {}

// A PNG of one colour written by libpng (grey when all three channels agree), the same bytes every
// time. Without rows it ends after the header and the start of an IDAT chunk: a file that declares
// its size and holds no pixels.
inline Bytes solid_png(png_uint_32 width, png_uint_32 height, Rgb colour, bool with_rows = true) {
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
        row.insert(row.end(),
                   {static_cast<png_byte>(colour.r), static_cast<png_byte>(colour.g), static_cast<png_byte>(colour.b)});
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

inline constexpr Rgb kGrey{128, 128, 128};

inline const std::uint8_t* pixel_at(const image::RgbaImage& picture, std::uint32_t x, std::uint32_t y) {
  return picture.pixels.data() + (std::size_t{y} * picture.width + x) * 4;
}

}  // namespace hollistern::enclave::testing
