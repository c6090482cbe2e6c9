// The verification photo: its stamp, its encrypted file and its wrapped key in the key store.
#include "storage/verification_image.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "crypto/blob.h"
#include "crypto/keys.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/random.h"
#include "hollistern/file_io.h"
#include "hollistern/log.h"
#include "hollistern/paths.h"
#include "hollistern/secret_buffer.h"
#include "storage/files.h"
#include "storage/keyring.h"

namespace hollistern::enclave::storage {
namespace {

constexpr Logger kLog("[Enclave Storage] ");
constexpr unsigned kSafetyImageMode = 0600;
// The new file waits under this name beside the old one until its key is stored.
constexpr char kPendingSuffix[] = ".new";
constexpr std::size_t kRgbaChannels = 4;
// A picture must be at least cell + 8 rows high: the bar's cell + 2, the margin below it and two
// rows of the picture above it.
constexpr std::uint32_t kStampExtraRows = 8;

std::filesystem::path pending_path(const std::filesystem::path& path) {
  std::filesystem::path pending = path;
  pending += kPendingSuffix;
  return pending;
}

void fill_rect(image::RgbaImage& picture, std::uint32_t x0, std::uint32_t y0, std::uint32_t width, std::uint32_t height,
               std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  for (std::uint32_t y = y0; y < y0 + height; ++y) {
    std::uint8_t* pixel = picture.pixels.data() + (std::size_t{y} * picture.width + x0) * kRgbaChannels;
    for (std::uint32_t x = 0; x < width; ++x, pixel += kRgbaChannels) {
      pixel[0] = red;
      pixel[1] = green;
      pixel[2] = blue;
      pixel[3] = 0xFF;
    }
  }
}

// One image operation at a time in this process: a load may finish or remove the file that a store
// has left pending, which must never happen to a store still between its steps on another
// connection.
std::mutex& image_gate() {
  static std::mutex gate;
  return gate;
}

bool entry_present(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

crypto::Bytes bytes_of_secret(const SecretBuffer& plain) {
  return crypto::Bytes(plain.span().begin(), plain.span().end());
}

// Removes the pending file beside `image_path`, which no stored key opens. A failure is ignored: a
// leftover is never shown, and the next store overwrites it.
void discard_pending_file(const std::filesystem::path& image_path) {
  (void)file_io::remove_if_present(pending_path(image_path));
}

// Puts the key entry back as it was before a store: the old wrapped key, or no entry.
Status restore_image_key(const std::optional<SecretBuffer>& previous) {
  if (previous) return write_entry(entry::kSafetyImageKey, previous->view());
  if (auto removed = remove_entry(entry::kSafetyImageKey); !removed) return std::unexpected(removed.error());
  return {};
}

// A store that died after storing its key and before putting its file in place leaves the new key
// beside the old file (or none) and the new file pending. When the pending file opens under the
// stored key, the rename is finished here and its photo is the one to show; a pending file that does
// not open belongs to a key that was never stored and is removed. Nothing when no pending file opens.
Result<std::optional<crypto::Bytes>> finish_interrupted_store(const SecretBuffer& key,
                                                              const std::filesystem::path& path) {
  const std::filesystem::path pending = pending_path(path);
  auto file = file_io::read_if_present(pending);
  if (!file) return fail_composed("Failed to read safety image", file.error());
  if (!*file) return std::optional<crypto::Bytes>{};
  auto plain = decrypt_blob(key.span(), **file);
  if (!plain) {
    discard_pending_file(path);
    return std::optional<crypto::Bytes>{};
  }
  if (auto replaced = file_io::rename_replacing(pending, path); !replaced) {
    // The photo is shown all the same; the next load tries the rename again.
    kLog.line("Verification image: cannot finish an interrupted store: {}", replaced.error().message());
  }
  return std::optional<crypto::Bytes>(bytes_of_secret(*plain));
}

Status store_image_key(crypto::ByteView storage_key, const SecretBuffer& image_key) {
  auto wrapped = encrypt_for_storage(storage_key, image_key.span());
  if (!wrapped) return std::unexpected(wrapped.error());
  if (auto written = write_entry(entry::kSafetyImageKey, *wrapped); !written) {
    return fail_composed("Failed to store image key", written.error());
  }
  return {};
}

}  // namespace

Result<crypto::Sha256Digest> stamp_code(const PassphraseData& answers, crypto::ByteView photo) {
  const SecretBuffer answer_bytes = answers_bytes(answers);
  auto answer_key = crypto::hmac_sha256(crypto::bytes_of(kSigningKeyLabel), answer_bytes.span());
  if (!answer_key) return std::unexpected(answer_key.error());
  auto stamp_key = crypto::hmac_sha256(*answer_key, crypto::bytes_of(kStampLabel));
  secure_wipe(answer_key->data(), answer_key->size());
  if (!stamp_key) return std::unexpected(stamp_key.error());
  auto digest = crypto::sha256(photo);
  if (!digest) {
    secure_wipe(stamp_key->data(), stamp_key->size());
    return std::unexpected(digest.error());
  }
  auto code = crypto::hmac_sha256(*stamp_key, *digest);
  secure_wipe(stamp_key->data(), stamp_key->size());
  return code;
}

std::uint32_t stamp_cell(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t half_short_side = std::min(width, height) / 2;
  return std::clamp(half_short_side / kStampCellDivisor, kStampMinCell, kStampMaxCell);
}

bool draw_stamp(image::RgbaImage& picture, const crypto::Sha256Digest& code) {
  const std::uint32_t cell = stamp_cell(picture.width, picture.height);
  // One pixel of bar around and between the squares.
  const std::uint32_t bar_width = kStampSquares * cell + kStampSquares + 1;
  const std::uint32_t bar_height = cell + 2;
  if (picture.width < kStampMargin + bar_width || picture.height < cell + kStampExtraRows) return false;
  const std::uint32_t y0 = picture.height - kStampMargin - bar_height;
  fill_rect(picture, kStampMargin, y0, bar_width, bar_height, kStampBarLevel, kStampBarLevel, kStampBarLevel);
  for (std::uint32_t i = 0; i < kStampSquares; ++i) {
    // Four code bytes per square; the fourth is left unused.
    auto level = [&](std::uint32_t channel) { return std::max(code[4 * i + channel], kStampMinLevel); };
    fill_rect(picture, kStampMargin + 1 + i * (cell + 1), y0 + 1, cell, cell, level(0), level(1), level(2));
  }
  return true;
}

crypto::Bytes stored_image_bytes(crypto::ByteView photo, const crypto::Sha256Digest& code) {
  auto picture = image::decode(photo);
  if (!picture) {
    // Any format we do not decode is simply kept; a broken picture of a known one is worth a line.
    if (!picture.error().is(ErrorKind::UnknownFormat)) {
      kLog.line("Verification image stored as received: {}", picture.error().message());
    }
    return crypto::Bytes(photo.begin(), photo.end());
  }
  draw_stamp(*picture, code);  // a picture too small for the stamp is re-encoded without one
  auto jpeg = image::encode_jpeg(*picture, kVerificationJpegQuality);
  if (!jpeg) {
    // The photo as received is still a photo the lock screen can show.
    kLog.line("Verification image stored as received: {}", jpeg.error().message());
    return crypto::Bytes(photo.begin(), photo.end());
  }
  return std::move(*jpeg);
}

Result<std::filesystem::path> safety_image_path() {
  // The photo must stay in the user's own directory: without one there is no safe place for it.
  auto base = paths::data_home();
  if (!base) return fail(kNoDataDirectory);
  auto dir = paths::ensure_dir(*base, kImageDirName, 0700);
  if (!dir) return std::unexpected(dir.error());
  return *dir / kSafetyImageFile;
}

Status store_verification_image(crypto::ByteView storage_key, crypto::ByteView photo, const PassphraseData& answers,
                                const ImageStoreObserver& after_step) {
  auto step_done = [&](ImageStoreStep step) {
    if (after_step) after_step(step);
  };
  if (photo.size() > kMaxVerificationImageSize) return fail(kImageTooLarge);
  auto code = stamp_code(answers, photo);
  if (!code) return std::unexpected(code.error());
  const crypto::Bytes stored = stored_image_bytes(photo, *code);

  auto image_key = crypto::random_secret(kImageKeySize);
  if (!image_key) return fail_composed("Failed to generate image key", image_key.error());
  auto blob = encrypt_blob(image_key->span(), stored);
  if (!blob) return std::unexpected(blob.error());
  const std::lock_guard serialised(image_gate());
  auto path = safety_image_path();
  if (!path) return std::unexpected(path.error());

  // Until the new key is stored, the old key and the old file still belong together.
  if (auto written = file_io::write_replacing(pending_path(*path), *blob, kSafetyImageMode); !written) {
    return fail_composed("Failed to write safety image", written.error());
  }
  step_done(ImageStoreStep::kPendingWritten);
  // The entry as it was, to put back should the new file not get into place.
  auto previous_key = read_entry(entry::kSafetyImageKey);
  if (!previous_key) {
    discard_pending_file(*path);
    return std::unexpected(previous_key.error());
  }
  if (auto key_stored = store_image_key(storage_key, *image_key); !key_stored) {
    discard_pending_file(*path);
    return key_stored;
  }
  step_done(ImageStoreStep::kKeyStored);
  if (auto replaced = file_io::rename_replacing(pending_path(*path), *path); !replaced) {
    // With its own key back, the old file is readable again and the new one is of no use. Should the
    // key not go back, the new key and file stay, and the next load puts the file in place.
    if (restore_image_key(*previous_key)) discard_pending_file(*path);
    return fail_composed("Failed to write safety image", replaced.error());
  }
  step_done(ImageStoreStep::kReplaced);
  return {};
}

Result<std::optional<crypto::Bytes>> load_verification_image(crypto::ByteView storage_key) {
  const std::optional<crypto::Bytes> nothing;
  const std::lock_guard serialised(image_gate());
  auto stored_key = read_entry(entry::kSafetyImageKey);
  // A key that cannot be read, for whatever reason, leaves no photo to show.
  if (!stored_key) return nothing;
  if (!*stored_key) {
    // Without a key no pending file can ever open.
    if (auto path = safety_image_path()) discard_pending_file(*path);
    return nothing;
  }
  auto wrapped = codec::base64_decode_secret((*stored_key)->view());
  if (!wrapped) return fail_composed("Failed to decode image key", wrapped.error());
  auto image_key = decrypt_stored_blob_bytes(storage_key, wrapped->span());
  if (!image_key) return std::unexpected(image_key.error());
  if (!*image_key) return nothing;  // not an encrypted value, so not a key of ours
  const SecretBuffer& key = **image_key;
  if (key.size() != kImageKeySize) {
    return fail(fmt::format("Invalid image key length: expected {}, got {}", kImageKeySize, key.size()));
  }
  auto path = safety_image_path();
  if (!path) return std::unexpected(path.error());
  auto file = file_io::read_if_present(*path);
  if (!file) return fail_composed("Failed to read safety image", file.error());
  std::optional<Error> unreadable;
  if (*file) {
    auto plain = decrypt_blob(key.span(), **file);
    if (plain) {
      // The file opens under the stored key, so a pending file beside it belongs to a key that was
      // never stored.
      discard_pending_file(*path);
      return std::optional<crypto::Bytes>(bytes_of_secret(*plain));
    }
    unreadable = plain.error();
  }
  auto finished = finish_interrupted_store(key, *path);
  if (!finished || *finished) return finished;
  if (unreadable) return std::unexpected(*unreadable);
  return nothing;
}

bool has_verification_image() {
  const std::lock_guard serialised(image_gate());
  auto stored_key = read_entry(entry::kSafetyImageKey);
  if (!stored_key || !*stored_key) return false;
  auto path = safety_image_path();
  if (!path) return false;
  // A store cut short after storing its key leaves its photo pending, and a load puts it in place.
  return entry_present(*path) || entry_present(pending_path(*path));
}

Status delete_verification_image() {
  const std::lock_guard serialised(image_gate());
  // A key that is already gone, or a key store that cannot be reached, must not keep the file.
  (void)remove_entry(entry::kSafetyImageKey);
  auto path = safety_image_path();
  if (!path) return std::unexpected(path.error());
  discard_pending_file(*path);
  if (auto removed = file_io::remove_if_present(*path); !removed) {
    return fail_composed("Failed to delete safety image", removed.error());
  }
  return {};
}

}  // namespace hollistern::enclave::storage
