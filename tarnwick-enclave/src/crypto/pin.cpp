// PIN unlock's key material. The PIN is short, so the Argon2id cost is what keeps a stolen
// "master_seed_pin" value from being opened by trying all million PINs quickly.
#include "crypto/pin.h"

#include <fmt/format.h>

#include "crypto/blob.h"
#include "crypto/keys.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/argon2.h"

namespace hollistern::enclave {
namespace {

// 128 random bits make each sealed value's key unique, so no PIN table can be precomputed.
constexpr std::size_t kPinSaltSize = 16;
constexpr std::string_view kInvalidStored = "Invalid master_seed_pin value";

Result<SecretBuffer> pin_key(std::string_view pin, crypto::ByteView salt) {
  auto key = crypto::argon2id_raw(crypto::bytes_of(pin), salt, kMasterSeedArgon2Params);
  if (!key) return fail_composed("Failed to derive the PIN key", key.error());
  return key;
}

}  // namespace

Result<std::string> seal_master_seed_pin(crypto::ByteView seed, std::string_view pin, crypto::RandomSource& random) {
  auto salt = crypto::random_bytes(kPinSaltSize, random);
  if (!salt) return fail_composed("Failed to make a PIN salt", salt.error());
  auto key = pin_key(pin, *salt);
  if (!key) return std::unexpected(key.error());
  auto blob = encrypt_blob(key->span(), seed, random);
  if (!blob) return std::unexpected(blob.error());
  crypto::Bytes value = std::move(*salt);
  value.insert(value.end(), blob->begin(), blob->end());
  return codec::base64_encode(value);
}

Result<SecretBuffer> open_master_seed_pin(std::string_view stored, std::string_view pin) {
  auto value = codec::base64_decode(stored);
  if (!value) return fail_composed(kInvalidStored, value.error());
  if (value->size() < kPinSaltSize + kMinV1BlobSize)
    return fail(fmt::format("{}: too short ({} bytes)", kInvalidStored, value->size()));
  const crypto::ByteView bytes(*value);
  auto key = pin_key(pin, bytes.first(kPinSaltSize));
  if (!key) return std::unexpected(key.error());
  auto seed = decrypt_blob(key->span(), bytes.subspan(kPinSaltSize));
  if (!seed) return fail_composed(kInvalidStored, seed.error());
  if (seed->size() != kMasterSeedSize)
    return fail(fmt::format("{}: wrong seed length ({} bytes)", kInvalidStored, seed->size()));
  return seed;
}

}  // namespace hollistern::enclave
