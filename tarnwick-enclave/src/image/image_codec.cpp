// Decoders for PNG (libpng), JPEG (libjpeg-turbo), GIF (giflib) and WebP (libwebp), and the JPEG
// encoder. libpng and libjpeg report errors by longjmp: every setjmp lives in a small function that
// holds no C++ object, so a jump never skips a destructor; buffers are allocated outside them.
#include "image/image_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fmt/format.h>
#include <gif_lib.h>
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

namespace hollistern::enclave::image {
namespace {

constexpr std::size_t kRgbaChannels = 4;
// A decoder's complaint is kept to this many bytes; libjpeg's own longest message fits.
constexpr std::size_t kMessageSize = JMSG_LENGTH_MAX;
// A progressive JPEG may have any number of scans, each a pass over the whole picture; real ones have
// about ten, so a few hundred only ever come from a file meant to burn time.
constexpr int kMaxJpegScans = 500;
// The decoder's own working memory (a progressive file keeps every coefficient); enough for the
// largest picture that passes kMaxDecodedPixels with three full-resolution components.
constexpr long kMaxJpegDecoderMemory = 256L * 1024 * 1024;
// Ancillary PNG chunks (text, profiles) may be compressed; none we could use needs more than this
// once inflated, so a small file cannot make libpng allocate much on their behalf.
constexpr png_alloc_size_t kMaxPngChunkMemory = 8 * 1024 * 1024;
constexpr png_uint_32 kMaxPngAncillaryChunks = 1000;
// First size of the encoder's output buffer; it doubles as needed.
constexpr std::size_t kJpegInitialOutput = 64 * 1024;

constexpr std::uint8_t kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr std::uint8_t kJpegSignature[] = {0xFF, 0xD8, 0xFF};
constexpr std::uint8_t kGif87Signature[] = {'G', 'I', 'F', '8', '7', 'a'};
constexpr std::uint8_t kGif89Signature[] = {'G', 'I', 'F', '8', '9', 'a'};
constexpr std::uint8_t kRiffTag[] = {'R', 'I', 'F', 'F'};
constexpr std::uint8_t kWebpTag[] = {'W', 'E', 'B', 'P'};
constexpr std::size_t kWebpTagOffset = 8;  // after "RIFF" and the 32-bit chunk size

// GIF's interlaced rows come in four passes: every 8th row from 0, every 8th from 4, every 4th from
// 2, every 2nd from 1.
constexpr int kGifInterlaceStart[] = {0, 4, 2, 1};
constexpr int kGifInterlaceStep[] = {8, 8, 4, 2};

template <std::size_t N>
bool starts_with(crypto::ByteView bytes, const std::uint8_t (&prefix)[N], std::size_t offset = 0) {
  return bytes.size() >= offset + N && std::memcmp(bytes.data() + offset, prefix, N) == 0;
}

void copy_message(char (&target)[kMessageSize], const char* text) {
  std::snprintf(target, sizeof target, "%s", text != nullptr ? text : "unknown error");
}

Error decoder_error(std::string_view format, const char* message) {
  return Error(fmt::format("{} decoding failed: {}", format, message));
}

// Checked against the header's declared size, before a single pixel is allocated.
Status check_declared_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) return fail("Image has no pixels");
  if (width * height > kMaxDecodedPixels) return fail(fmt::format("{} ({} x {})", kTooManyPixels, width, height));
  return {};
}

// Zeroed RGBA pixels (transparent black), or an error when memory runs out.
Result<RgbaImage> allocate_image(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, {}};
  try {
    image.pixels.resize(std::size_t{width} * height * kRgbaChannels);
  } catch (const std::bad_alloc&) {
    return fail("Not enough memory to decode the image");
  }
  return image;
}

struct MemorySource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position;

  std::size_t read(std::uint8_t* out, std::size_t wanted) {
    const std::size_t n = std::min(wanted, size - position);
    std::memcpy(out, data + position, n);
    position += n;
    return n;
  }
};

// ---- PNG -----------------------------------------------------------------------------------------

struct PngDecoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  MemorySource source{};
  char message[kMessageSize] = {};

  PngDecoder() = default;
  PngDecoder(const PngDecoder&) = delete;
  PngDecoder& operator=(const PngDecoder&) = delete;
  ~PngDecoder() { png_destroy_read_struct(&png, &info, nullptr); }
};

[[noreturn]] void png_fail(png_structp png, png_const_charp message) {
  auto* decoder = static_cast<PngDecoder*>(png_get_error_ptr(png));
  copy_message(decoder->message, message);
  png_longjmp(png, 1);
}

void png_ignore_warning(png_structp, png_const_charp) {}  // a warning never stops the decoding

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* decoder = static_cast<PngDecoder*>(png_get_io_ptr(png));
  if (decoder->source.read(out, length) != length) png_error(png, "unexpected end of data");
}

// Reads the chunks up to the pixel data; nothing the size of the picture is allocated yet.
bool png_read_header(PngDecoder* decoder, png_uint_32* width, png_uint_32* height) {
  if (setjmp(png_jmpbuf(decoder->png))) return false;
  png_read_info(decoder->png, decoder->info);
  *width = png_get_image_width(decoder->png, decoder->info);
  *height = png_get_image_height(decoder->png, decoder->info);
  return true;
}

// Every colour type and depth to 8-bit RGBA, then the rows (all passes of an interlaced file).
bool png_read_pixels(PngDecoder* decoder, std::uint8_t* out, png_uint_32 width, png_uint_32 height) {
  if (setjmp(png_jmpbuf(decoder->png))) return false;
  png_set_expand(decoder->png);
  png_set_strip_16(decoder->png);
  png_set_gray_to_rgb(decoder->png);
  png_set_add_alpha(decoder->png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(decoder->png);
  png_read_update_info(decoder->png, decoder->info);
  if (png_get_rowbytes(decoder->png, decoder->info) != std::size_t{width} * kRgbaChannels) {
    png_error(decoder->png, "unexpected row layout");
  }
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(decoder->png, out + std::size_t{y} * width * kRgbaChannels, nullptr);
    }
  }
  return true;
}

Result<RgbaImage> decode_png(crypto::ByteView bytes) {
  PngDecoder decoder;
  decoder.source = {bytes.data(), bytes.size(), 0};
  decoder.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &decoder, png_fail, png_ignore_warning);
  if (decoder.png == nullptr) return std::unexpected(decoder_error("PNG", "cannot start the decoder"));
  decoder.info = png_create_info_struct(decoder.png);
  if (decoder.info == nullptr) return std::unexpected(decoder_error("PNG", "cannot start the decoder"));
  png_set_read_fn(decoder.png, &decoder, png_read_memory);
  png_set_chunk_malloc_max(decoder.png, kMaxPngChunkMemory);
  png_set_chunk_cache_max(decoder.png, kMaxPngAncillaryChunks);

  png_uint_32 width = 0;
  png_uint_32 height = 0;
  if (!png_read_header(&decoder, &width, &height)) return std::unexpected(decoder_error("PNG", decoder.message));
  if (auto size = check_declared_size(width, height); !size) return std::unexpected(size.error());
  auto image = allocate_image(width, height);
  if (!image) return image;
  if (!png_read_pixels(&decoder, image->pixels.data(), width, height)) {
    return std::unexpected(decoder_error("PNG", decoder.message));
  }
  return image;
}

// ---- JPEG ----------------------------------------------------------------------------------------

struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[kMessageSize];
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* error = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, error->message);
  std::longjmp(error->jump, 1);
}

void jpeg_ignore_message(j_common_ptr) {}  // warnings (a file that ends early, say) are recovered from

void install_error_manager(jpeg_common_struct* cinfo, JpegErrorManager* error) {
  cinfo->err = jpeg_std_error(&error->base);
  error->base.error_exit = jpeg_fail;
  error->base.output_message = jpeg_ignore_message;
}

// Zero-initialised, so destroying it is safe whether or not libjpeg ever got to create it.
struct JpegDecoder {
  jpeg_decompress_struct info{};
  JpegErrorManager error{};
  jpeg_progress_mgr progress{};

  JpegDecoder() = default;
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  ~JpegDecoder() { jpeg_destroy_decompress(&info); }
};

void jpeg_limit_scans(j_common_ptr cinfo) {
  auto* info = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (info->progressive_mode && info->input_scan_number > kMaxJpegScans) {
    auto* error = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    copy_message(error->message, "too many progressive scans");
    std::longjmp(error->jump, 1);
  }
}

bool jpeg_read_header_only(JpegDecoder* decoder, const std::uint8_t* data, std::size_t size) {
  install_error_manager(reinterpret_cast<jpeg_common_struct*>(&decoder->info), &decoder->error);
  if (setjmp(decoder->error.jump)) return false;
  jpeg_create_decompress(&decoder->info);
  decoder->info.mem->max_memory_to_use = kMaxJpegDecoderMemory;
  decoder->progress.progress_monitor = jpeg_limit_scans;
  decoder->info.progress = &decoder->progress;
  jpeg_mem_src(&decoder->info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&decoder->info, TRUE);
  return true;
}

bool jpeg_read_pixels(JpegDecoder* decoder, std::uint8_t* out, JDIMENSION width, JDIMENSION height) {
  if (setjmp(decoder->error.jump)) return false;
  decoder->info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&decoder->info);
  if (decoder->info.output_width != width || decoder->info.output_height != height ||
      decoder->info.output_components != static_cast<int>(kRgbaChannels)) {
    copy_message(decoder->error.message, "unexpected output layout");
    return false;
  }
  while (decoder->info.output_scanline < height) {
    JSAMPROW row = out + std::size_t{decoder->info.output_scanline} * width * kRgbaChannels;
    if (jpeg_read_scanlines(&decoder->info, &row, 1) != 1) {
      copy_message(decoder->error.message, "no progress reading scanlines");
      return false;
    }
  }
  return true;
}

Result<RgbaImage> decode_jpeg(crypto::ByteView bytes) {
  JpegDecoder decoder;
  if (!jpeg_read_header_only(&decoder, bytes.data(), bytes.size())) {
    return std::unexpected(decoder_error("JPEG", decoder.error.message));
  }
  const JDIMENSION width = decoder.info.image_width;
  const JDIMENSION height = decoder.info.image_height;
  if (auto size = check_declared_size(width, height); !size) return std::unexpected(size.error());
  auto image = allocate_image(width, height);
  if (!image) return image;
  if (!jpeg_read_pixels(&decoder, image->pixels.data(), width, height)) {
    return std::unexpected(decoder_error("JPEG", decoder.error.message));
  }
  return image;
}

// ---- GIF (giflib reports errors by return value) ---------------------------------------------------

int gif_read_memory(GifFileType* gif, GifByteType* out, int length) {
  if (length <= 0) return 0;
  return static_cast<int>(static_cast<MemorySource*>(gif->UserData)->read(out, static_cast<std::size_t>(length)));
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;  // closing a file read from memory cannot fail in a way that matters
    DGifCloseFile(gif, &ignored);
  }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

Error gif_error(const GifFileType* gif) {
  const char* text = GifErrorString(gif->Error);
  return decoder_error("GIF", text != nullptr ? text : "unknown error");
}

// Reads extension blocks, keeping the transparent colour of a graphics control block (the one that
// precedes the first frame is the one that applies to it).
Status gif_skip_extension(GifFileType* gif, int& transparent_index) {
  int code = 0;
  GifByteType* block = nullptr;
  if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return std::unexpected(gif_error(gif));
  if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
    GraphicsControlBlock control{};
    if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) transparent_index = control.TransparentColor;
  }
  while (block != nullptr) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return std::unexpected(gif_error(gif));
  }
  return {};
}

// The frame just described by DGifGetImageDesc, drawn onto the logical screen.
Result<RgbaImage> gif_draw_frame(GifFileType* gif, int transparent_index) {
  const GifImageDesc& frame = gif->Image;
  if (frame.Width <= 0 || frame.Height <= 0) return std::unexpected(decoder_error("GIF", "empty frame"));
  if (auto size =
          check_declared_size(static_cast<std::uint64_t>(frame.Width), static_cast<std::uint64_t>(frame.Height));
      !size) {
    return std::unexpected(size.error());
  }
  const ColorMapObject* colours = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (colours == nullptr) return std::unexpected(decoder_error("GIF", "no colour table"));
  const auto screen_width = static_cast<std::uint32_t>(gif->SWidth);
  const auto screen_height = static_cast<std::uint32_t>(gif->SHeight);
  auto image = allocate_image(screen_width, screen_height);
  if (!image) return image;
  std::vector<GifPixelType> line;
  try {
    line.resize(static_cast<std::size_t>(frame.Width));
  } catch (const std::bad_alloc&) {
    return fail("Not enough memory to decode the image");
  }

  auto draw_row = [&](int row) {
    const long y = static_cast<long>(frame.Top) + row;
    if (y < 0 || y >= static_cast<long>(screen_height)) return;
    for (int i = 0; i < frame.Width; ++i) {
      const long x = static_cast<long>(frame.Left) + i;
      const int index = line[static_cast<std::size_t>(i)];
      // Outside the screen, transparent, or naming no colour of the table: left transparent.
      if (x < 0 || x >= static_cast<long>(screen_width) || index == transparent_index || index >= colours->ColorCount) {
        continue;
      }
      const GifColorType& colour = colours->Colors[index];
      std::uint8_t* pixel = image->pixels.data() +
                            (static_cast<std::size_t>(y) * screen_width + static_cast<std::size_t>(x)) * kRgbaChannels;
      pixel[0] = colour.Red;
      pixel[1] = colour.Green;
      pixel[2] = colour.Blue;
      pixel[3] = 0xFF;
    }
  };
  auto read_row = [&](int row) -> Status {
    if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return std::unexpected(gif_error(gif));
    draw_row(row);
    return {};
  };

  if (frame.Interlace) {
    for (int pass = 0; pass < 4; ++pass) {
      for (int row = kGifInterlaceStart[pass]; row < frame.Height; row += kGifInterlaceStep[pass]) {
        if (auto r = read_row(row); !r) return std::unexpected(r.error());
      }
    }
  } else {
    for (int row = 0; row < frame.Height; ++row) {
      if (auto r = read_row(row); !r) return std::unexpected(r.error());
    }
  }
  return image;
}

Result<RgbaImage> decode_gif(crypto::ByteView bytes) {
  MemorySource source{bytes.data(), bytes.size(), 0};
  int open_error = 0;
  GifHandle gif(DGifOpen(&source, gif_read_memory, &open_error));
  if (!gif) {
    const char* text = GifErrorString(open_error);
    return std::unexpected(decoder_error("GIF", text != nullptr ? text : "unknown error"));
  }
  if (auto size = check_declared_size(static_cast<std::uint64_t>(std::max(gif->SWidth, 0)),
                                      static_cast<std::uint64_t>(std::max(gif->SHeight, 0)));
      !size) {
    return std::unexpected(size.error());
  }
  int transparent_index = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return std::unexpected(gif_error(gif.get()));
    switch (type) {
      case EXTENSION_RECORD_TYPE:
        if (auto skipped = gif_skip_extension(gif.get(), transparent_index); !skipped) {
          return std::unexpected(skipped.error());
        }
        break;
      case IMAGE_DESC_RECORD_TYPE:
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return std::unexpected(gif_error(gif.get()));
        return gif_draw_frame(gif.get(), transparent_index);
      default: return std::unexpected(decoder_error("GIF", "no image in the file"));
    }
  }
}

// ---- WebP ----------------------------------------------------------------------------------------

Result<RgbaImage> decode_webp(crypto::ByteView bytes) {
  int width = 0;
  int height = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) {
    return std::unexpected(decoder_error("WebP", "invalid header"));
  }
  if (auto size = check_declared_size(static_cast<std::uint64_t>(std::max(width, 0)),
                                      static_cast<std::uint64_t>(std::max(height, 0)));
      !size) {
    return std::unexpected(size.error());
  }
  auto image = allocate_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  if (!image) return image;
  const int stride = width * static_cast<int>(kRgbaChannels);
  if (WebPDecodeRGBAInto(bytes.data(), bytes.size(), image->pixels.data(), image->pixels.size(), stride) == nullptr) {
    return std::unexpected(decoder_error("WebP", "invalid or unsupported bitstream"));
  }
  return image;
}

// ---- JPEG encoding -------------------------------------------------------------------------------

// libjpeg's output, in a buffer that we own throughout, so a failure half way frees it as well.
struct GrowingDestination {
  jpeg_destination_mgr manager;  // first, so libjpeg's pointer to it is a pointer to the whole
  std::uint8_t* data;
  std::size_t capacity;
  std::size_t length;
};

GrowingDestination* destination_of(j_compress_ptr cinfo) { return reinterpret_cast<GrowingDestination*>(cinfo->dest); }

[[noreturn]] void jpeg_out_of_memory(j_compress_ptr cinfo) {
  cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
  (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  std::abort();  // error_exit never returns
}

void destination_init(j_compress_ptr cinfo) {
  GrowingDestination* out = destination_of(cinfo);
  out->data = static_cast<std::uint8_t*>(std::malloc(kJpegInitialOutput));
  if (out->data == nullptr) jpeg_out_of_memory(cinfo);
  out->capacity = kJpegInitialOutput;
  out->manager.next_output_byte = out->data;
  out->manager.free_in_buffer = out->capacity;
}

// Called when the buffer is full, whatever free_in_buffer says.
boolean destination_grow(j_compress_ptr cinfo) {
  GrowingDestination* out = destination_of(cinfo);
  const std::size_t grown = out->capacity * 2;
  auto* data = static_cast<std::uint8_t*>(std::realloc(out->data, grown));
  if (data == nullptr) jpeg_out_of_memory(cinfo);
  out->data = data;
  out->manager.next_output_byte = data + out->capacity;
  out->manager.free_in_buffer = grown - out->capacity;
  out->capacity = grown;
  return TRUE;
}

void destination_finish(j_compress_ptr cinfo) {
  GrowingDestination* out = destination_of(cinfo);
  out->length = out->capacity - out->manager.free_in_buffer;
}

struct JpegEncoder {
  jpeg_compress_struct info{};
  JpegErrorManager error{};
  GrowingDestination destination{};

  JpegEncoder() = default;
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;
  ~JpegEncoder() {
    jpeg_destroy_compress(&info);
    std::free(destination.data);
  }
};

// libjpeg-turbo reads RGBA rows directly and ignores their alpha bytes.
bool jpeg_write_image(JpegEncoder* encoder, const std::uint8_t* rgba, JDIMENSION width, JDIMENSION height,
                      int quality) {
  install_error_manager(reinterpret_cast<jpeg_common_struct*>(&encoder->info), &encoder->error);
  if (setjmp(encoder->error.jump)) return false;
  jpeg_create_compress(&encoder->info);
  encoder->destination.manager.init_destination = destination_init;
  encoder->destination.manager.empty_output_buffer = destination_grow;
  encoder->destination.manager.term_destination = destination_finish;
  encoder->info.dest = &encoder->destination.manager;
  encoder->info.image_width = width;
  encoder->info.image_height = height;
  encoder->info.input_components = static_cast<int>(kRgbaChannels);
  encoder->info.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&encoder->info);
  jpeg_set_quality(&encoder->info, quality, TRUE);
  jpeg_start_compress(&encoder->info, TRUE);
  while (encoder->info.next_scanline < height) {
    // libjpeg takes non-const rows but only reads them.
    auto row = const_cast<JSAMPROW>(rgba + std::size_t{encoder->info.next_scanline} * width * kRgbaChannels);
    jpeg_write_scanlines(&encoder->info, &row, 1);
  }
  jpeg_finish_compress(&encoder->info);
  return true;
}

}  // namespace

Format sniff_format(crypto::ByteView bytes) {
  if (starts_with(bytes, kPngSignature)) return Format::kPng;
  if (starts_with(bytes, kJpegSignature)) return Format::kJpeg;
  if (starts_with(bytes, kGif87Signature) || starts_with(bytes, kGif89Signature)) return Format::kGif;
  if (starts_with(bytes, kRiffTag) && starts_with(bytes, kWebpTag, kWebpTagOffset)) return Format::kWebp;
  return Format::kUnknown;
}

Result<RgbaImage> decode(crypto::ByteView bytes) {
  switch (sniff_format(bytes)) {
    case Format::kPng: return decode_png(bytes);
    case Format::kJpeg: return decode_jpeg(bytes);
    case Format::kGif: return decode_gif(bytes);
    case Format::kWebp: return decode_webp(bytes);
    case Format::kUnknown: break;
  }
  return fail(ErrorKind::UnknownFormat, kUnknownFormat);
}

Result<crypto::Bytes> encode_jpeg(const RgbaImage& image, int quality) {
  constexpr char kContext[] = "JPEG encoding failed";
  if (image.width == 0 || image.height == 0) return fail(fmt::format("{}: empty image", kContext));
  if (image.pixels.size() != std::size_t{image.width} * image.height * kRgbaChannels) {
    return fail(fmt::format("{}: pixel buffer does not match the size", kContext));
  }
  JpegEncoder encoder;
  if (!jpeg_write_image(&encoder, image.pixels.data(), image.width, image.height, quality)) {
    return fail(fmt::format("{}: {}", kContext, encoder.error.message));
  }
  return crypto::Bytes(encoder.destination.data, encoder.destination.data + encoder.destination.length);
}

}  // namespace hollistern::enclave::image
