// Picture decoding and JPEG encoding for the verification photo. Input comes from the user's
// machine but is treated as hostile: the format is taken from the leading bytes, the declared size
// is checked before any pixel memory is allocated, and no malformed file can crash the daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hollistern/crypto/bytes.h"
#include "hollistern/error.h"

namespace hollistern::enclave::image {

// A picture that declares more pixels than this is not decoded at all: its pixels alone would take
// over 160 MB as RGBA, which a 1 MiB photo has no business asking the daemon for.
constexpr std::uint64_t kMaxDecodedPixels = 40'000'000;

// The failure of decode for bytes of no format it knows (kind UnknownFormat).
inline constexpr char kUnknownFormat[] = "Unrecognised image format";
// Followed by the declared width and height.
inline constexpr char kTooManyPixels[] = "Image exceeds the 40-megapixel limit";

enum class Format { kUnknown, kPng, kJpeg, kGif, kWebp };

// The format named by the content's signature (PNG, JPEG, GIF87a/89a, RIFF....WEBP); never guessed
// from anything else.
Format sniff_format(crypto::ByteView bytes);

// 8-bit RGBA, rows top to bottom without padding: pixel (x, y) starts at 4 * (y * width + x).
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The picture in `bytes` as RGBA. A GIF gives its first frame on its logical screen (transparent
// where the frame does not reach); an animated WebP is not decoded. A JPEG that ends early is
// decoded as far as it goes, as libjpeg recovers it. Fails with kUnknownFormat, with kTooManyPixels
// (decided from the header alone, before anything is allocated for pixels), or with the
// decoder's complaint, e.g. "PNG decoding failed: IDAT: CRC error". Never crashes on malformed
// input; memory is bounded by the declared size (4 bytes a pixel for the result, and for a JPEG at
// most 256 MiB of decoder memory besides).
Result<RgbaImage> decode(crypto::ByteView bytes);

// A baseline JFIF file of `image` with the alpha channel dropped, at `quality` (1 to 100) with the
// standard tables and 4:2:0 chroma subsampling. Fails with "JPEG encoding failed: {reason}" for an
// empty or inconsistent image or when libjpeg gives up.
Result<crypto::Bytes> encode_jpeg(const RgbaImage& image, int quality);

}  // namespace hollistern::enclave::image
