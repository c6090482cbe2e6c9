// The verification photo the lock screen shows so the user recognises the genuine application. On
// store it gets a stamp of eight coloured squares derived from the set-up answers and the photo, is
// encrypted under a key of its own in "safety_image.bin", and that key is kept, wrapped under the
// storage key, in the key-store entry "safety_image_key".
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "hollistern/crypto/bytes.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/error.h"
#include "image/image_codec.h"
#include "types/records.h"

namespace hollistern::enclave::storage {

// Build setting: the label the application also derives its device signing key with. Changing it
// changes every stamp, so builds that must recognise each other's stamps share it.
// The photo lives in the application's data directory, where the application looks for it too.
inline constexpr char kImageDirName[] = "Hollistern";
inline constexpr char kSafetyImageFile[] = "safety_image.bin";
inline constexpr char kSigningKeyLabel[] = "hollistern.app/device-signing-key/v1";
// Build setting: names the stamp and its version (14 ASCII bytes).
inline constexpr char kStampLabel[] = "image-stamp-v1";
static_assert(std::string_view(kStampLabel).size() == 14);

// The photo travels as a JSON array of numbers; 1 MiB keeps the request and the work bounded.
constexpr std::size_t kMaxVerificationImageSize = 1'048'576;
// The stored picture is re-encoded at the standard tables scaled by 50 %.
constexpr int kVerificationJpegQuality = 75;
// The image key: a ChaCha20-Poly1305 key, new at every store.
constexpr std::size_t kImageKeySize = 32;

inline constexpr char kImageTooLarge[] = "Verification image too large (max 1 MB)";
inline constexpr char kNoDataDirectory[] = "Cannot determine data directory";

// The stamp's geometry: a bar of kStampSquares squares of `cell` pixels, one pixel apart and one
// pixel inside the bar, kStampMargin pixels from the picture's left and bottom edges.
constexpr std::uint32_t kStampSquares = 8;
constexpr std::uint32_t kStampMargin = 4;
constexpr std::uint32_t kStampMinCell = 5;
constexpr std::uint32_t kStampMaxCell = 16;
// The cell grows with a seventh of half the shorter side, between the two bounds above.
constexpr std::uint32_t kStampCellDivisor = 7;
// The bar's grey, dark enough to frame any square.
constexpr std::uint8_t kStampBarLevel = 24;
// No square channel is darker than this, so every square stands out from the bar.
constexpr std::uint8_t kStampMinLevel = 80;

// HMAC(HMAC(HMAC(kSigningKeyLabel, answers bytes), kStampLabel), SHA-256(photo)): the same answers
// and photo always give the same code. The intermediate keys are wiped before it returns. Fails
// only when the digest library cannot run.
Result<crypto::Sha256Digest> stamp_code(const PassphraseData& answers, crypto::ByteView photo);

// The square size for a picture: min(max(floor(floor(min(w, h) / 2) / 7), 5), 16).
std::uint32_t stamp_cell(std::uint32_t width, std::uint32_t height);

// Draws the stamp of `code` into the bottom-left corner: the bar (x = 4 .. 8 * cell + 12,
// y = y0 .. y0 + cell + 1 with y0 = height - cell - 6) in grey 24, then square i (0 to 7) at
// x = 5 + i * (cell + 1), y = y0 + 1, coloured max(code[4i + c], 80) for c = red, green, blue.
// Returns false, and leaves the picture alone, when it is narrower than 8 * cell + 13 or lower than
// cell + 8.
bool draw_stamp(image::RgbaImage& picture, const crypto::Sha256Digest& code);

// What a store writes for `photo`: the stamped picture (unstamped when too small) re-encoded as
// JPEG, or the photo's own bytes when it cannot be decoded (any other format, a broken file, over
// 40 megapixels) or re-encoded.
crypto::Bytes stored_image_bytes(crypto::ByteView photo, const crypto::Sha256Digest& code);

// $XDG_DATA_HOME (else $HOME/.local/share) /Hollistern/safety_image.bin, creating the directory
// (0700) as needed. Fails with "Cannot determine data directory" when neither variable is set (it
// never falls back to a shared directory) or with the directory's error.
Result<std::filesystem::path> safety_image_path();

// The steps of a store after which a crash could cut it short, in order.
enum class ImageStoreStep : std::uint8_t {
  kPendingWritten,  // the new file is complete beside the old one
  kKeyStored,  // the new image key has replaced the old one in the key store
  kReplaced,  // the new file has replaced the old one
};
// Told after each step of a store has finished: a seam for tests that cut a store short there.
using ImageStoreObserver = std::function<void(ImageStoreStep)>;

// Stores the photo under a new image key. The new file is written beside the old one first, the
// wrapped key stored next, and only then is the file put in place. A failure leaves the previous
// photo readable: before the key is stored the new file is removed; when the final rename fails the
// previous key entry is put back (and the new file removed). A crash after any step leaves a state
// that load_verification_image completes or undoes. Fails with "Verification image too large (max
// 1 MB)" (nothing else done), "Failed to generate image key: {}", "Failed to write safety image:
// {}", "Failed to store image key: {}", or the text of the key store's, the blob's or the
// key-wrapping error unchanged. Blocking file and key-store calls, serialised with the other image
// operations of this process.
Status store_verification_image(crypto::ByteView storage_key, crypto::ByteView photo, const PassphraseData& answers,
                                const ImageStoreObserver& after_step = {});

// The stored image bytes, unchecked; nothing when no photo is stored (the key entry cannot be read
// or is missing, holds no encrypted value, or there is no file). Recovers from a store cut short:
// when the file does not open under the stored key and the store's pending file does, the pending
// file is put in place and shown; a pending file that opens under no stored key is removed. Fails
// with "Failed to decode image key: {}", "Invalid image key length: expected 32, got {n}", "Failed
// to read safety image: {}", the path's error, or the decryption errors unchanged.
Result<std::optional<crypto::Bytes>> load_verification_image(crypto::ByteView storage_key);

// True when the key entry can be read and the file exists, or the file a store cut short left
// pending (which the next load puts in place); nothing is decrypted. Never fails.
bool has_verification_image();

// Removes the key entry (any failure there is ignored) and then the file. Succeeds when nothing is
// stored; fails with the path's error or "Failed to delete safety image: {}".
Status delete_verification_image();

}  // namespace hollistern::enclave::storage
