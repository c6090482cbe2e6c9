// Version-1 and version-2 blobs and the stored (Base64) form of values and of the ML-KEM secret
// key. The version byte decides how a value is opened; plain JSON is recognised by its first byte.
#include "crypto/blob.h"

#include <fmt/format.h>

#include "hollistern/codec.h"
#include "hollistern/crypto/kem_seal.h"

namespace hollistern::enclave {
namespace {

namespace mlkem = crypto::mlkem768;

// Plain JSON values start with one of these; no blob version uses them.
constexpr std::uint8_t kJsonArrayStart = '[';
constexpr std::uint8_t kJsonObjectStart = '{';
// Reads only the byte handed to it, so both callers test the length first; an empty view has no
// first byte to pass.
bool is_plain_json_start(std::uint8_t first) { return first == kJsonArrayStart || first == kJsonObjectStart; }

constexpr std::string_view kUnknownVersion = "Unknown keyring encryption version: {}";
// The cast hands fmt a plain integer, so a first byte of 0x7F is reported as 127 and not as a
// character.
std::unexpected<Error> unknown_version(std::uint8_t first) {
  return fail(fmt::format(kUnknownVersion, static_cast<unsigned>(first)));
}

// The version stays outside the sealed body, so a reader can choose how to open a blob before it
// has used any key. Both openers drop this byte again with subspan(1).
crypto::Bytes with_version(std::uint8_t version, const crypto::Bytes& body) {
  crypto::Bytes out;
  out.reserve(1 + body.size());
  out.push_back(version);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Expects the caller to have matched the version byte already; it is skipped here, not checked. A
// stored value that is a lone 0x01 arrives with an empty body, because only decrypt_blob tests the
// length beforehand.
Result<SecretBuffer> open_v1(crypto::ByteView key, crypto::ByteView data) {
  return crypto::open_with_nonce(key, data.subspan(1));
}

constexpr std::string_view kV2NeedsSecretKey = "V2 encrypted data cannot be opened without the ML-KEM-768 secret key";

}  // namespace

// The result is 29 bytes longer than the plaintext: a 32-byte seed becomes 61 bytes.
Result<crypto::Bytes> encrypt_blob(crypto::ByteView key, crypto::ByteView plaintext, crypto::RandomSource& random) {
  auto body = crypto::seal_with_nonce(key, plaintext, random);
  if (!body) return std::unexpected(body.error());
  return with_version(kBlobVersion1, *body);
}

Result<SecretBuffer> decrypt_blob(crypto::ByteView key, crypto::ByteView data) {
  // The shortest real blob is 29 bytes (version, nonce, tag of an empty plaintext).
  constexpr std::size_t kMaxUnencryptedSize = kMinV1BlobSize - 1;
  // The size test must come first, since it keeps data[0] from being read on empty input. It also
  // outranks the version: 28 bytes starting with 0x01 are reported as not encrypted, while 29 go
  // on to decryption.
  if (data.size() <= kMaxUnencryptedSize || is_plain_json_start(data[0]))
    return fail(ErrorKind::NotEncrypted, kNotEncrypted);
  switch (data[0]) {
    case kBlobVersion1: return open_v1(key, data);
    case kBlobVersion2: return fail(std::string(kV2NeedsSecretKey));
    default: return unknown_version(data[0]);
  }
}

// The v2 key is bound to the storage key as well, so the ML-KEM secret key alone opens nothing.
constexpr std::string_view kV2BlobInfo = "hollistern v2 blob";

Result<crypto::Bytes> encrypt_v2_blob(crypto::ByteView storage_key, crypto::ByteView kem_public_key,
                                      crypto::ByteView plaintext, crypto::RandomSource& random) {
  // The storage key and kV2BlobInfo must be the same here and in decrypt_v2_blob; changing either
  // leaves existing version-2 blobs unopenable.
  auto body = crypto::kem_seal(kem_public_key, storage_key, kV2BlobInfo, plaintext, random);
  if (!body) return std::unexpected(body.error());
  return with_version(kBlobVersion2, *body);
}

Result<SecretBuffer> decrypt_v2_blob(crypto::ByteView storage_key, crypto::ByteView kem_secret_key,
                                     crypto::ByteView data) {
  // The minimum is 1 + 1088 + 12 + 16 = 1117 bytes, so kem_open gets at least 1116. The version
  // byte is not examined; open_stored has matched it before calling.
  if (data.size() < kMinV2BlobSize) return fail(fmt::format("V2 data too short ({} bytes)", data.size()));
  auto opened = crypto::kem_open(kem_secret_key, storage_key, kV2BlobInfo, data.subspan(1));
  if (!opened) return std::unexpected(opened.error());
  return std::move(opened->plaintext);
}

Result<std::string> encrypt_for_storage(crypto::ByteView storage_key, crypto::ByteView plaintext,
                                        std::optional<crypto::ByteView> kem_public_key, crypto::RandomSource& random) {
  // Nothing but the leading byte records which branch was taken, and open_stored reads it back.
  // Values of both versions can therefore sit side by side under one storage key.
  auto blob = kem_public_key ? encrypt_v2_blob(storage_key, *kem_public_key, plaintext, random)
                             : encrypt_blob(storage_key, plaintext, random);
  if (!blob) return std::unexpected(blob.error());
  return codec::base64_encode(*blob);
}

namespace {

// Needs at least one byte, which decrypt_stored_blob_bytes ensures. A version-1 value ignores the
// ML-KEM key, so it opens whether or not one is given.
Result<SecretBuffer> open_stored(crypto::ByteView storage_key, crypto::ByteView bytes,
                                 std::optional<crypto::ByteView> kem_secret_key) {
  switch (bytes[0]) {
    case kBlobVersion1: return open_v1(storage_key, bytes);
    case kBlobVersion2:
      if (!kem_secret_key) return fail("V2 encrypted data found but Kyber SK is not available in keyring");
      return decrypt_v2_blob(storage_key, *kem_secret_key, bytes);
    default: return unknown_version(bytes[0]);
  }
}

}  // namespace

Result<std::optional<SecretBuffer>> decrypt_stored_blob_bytes(crypto::ByteView storage_key, crypto::ByteView bytes,
                                                              std::optional<crypto::ByteView> kem_secret_key) {
  // An empty optional means there was nothing to decrypt, which is distinct from an error and from
  // a blob whose plaintext is empty.
  if (bytes.empty() || is_plain_json_start(bytes[0])) return std::nullopt;
  auto plaintext = open_stored(storage_key, bytes, kem_secret_key);
  if (!plaintext) return std::unexpected(plaintext.error());
  return std::optional<SecretBuffer>(std::move(*plaintext));
}

Result<std::string> wrap_kem_secret_key(crypto::ByteView storage_key, crypto::ByteView kem_secret_key,
                                        crypto::RandomSource& random) {
  // Version 1 is required here: a version-2 blob could only be opened with the very key being
  // stored.
  auto blob = encrypt_blob(storage_key, kem_secret_key, random);
  if (!blob) return std::unexpected(blob.error());
  return codec::base64_encode(*blob);
}

Result<SecretBuffer> unwrap_kem_secret_key(crypto::ByteView storage_key, std::string_view stored) {
  constexpr std::string_view kInvalid = "Invalid Kyber SK in keyring";
  auto blob = codec::base64_decode(stored);
  if (!blob) return fail_composed(kInvalid, blob.error());
  auto key = decrypt_blob(storage_key, *blob);
  if (!key) return fail_composed(kInvalid, key.error());
  // Decryption proves only that the value was sealed under the storage key, not that it is an
  // ML-KEM key. A sealed 32-byte value would open and then be refused here, as 2400 bytes are
  // expected.
  if (key->size() != mlkem::kSecretKeyBytes)
    return fail(fmt::format("{}: wrong length ({} bytes)", kInvalid, key->size()));
  return key;
}

}  // namespace hollistern::enclave
