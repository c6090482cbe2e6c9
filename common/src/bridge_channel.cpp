// The bridge's token, session key, sealed frames and signed payload text. The frame's Base64 and
// cipher are the shared codec and AEAD; only the framing and the texts peers compare live here.
#include "hollistern/bridge_channel.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>

#include "hollistern/codec.h"
#include "hollistern/crypto/aead.h"
#include "hollistern/crypto/blake3.h"
#include "hollistern/text.h"

namespace hollistern::bridge {
namespace {

// A character of the token text as the invalid-character reason shows it, between single quotes.
std::string quoted_character(std::string_view text, std::size_t offset) {
  std::string out;
  text::append_quoted(out, text.substr(offset, text::next_utf8(text, offset).size), '\'');
  return out;
}

}  // namespace

SecretBuffer derive_session_key(crypto::ByteView token_bytes) {
  return crypto::blake3_derive_key(kSessionKeyContext, token_bytes, kSessionKeySize);
}

Result<SecretBuffer> decode_token_hex(std::string_view token_text) {
  auto decoded = codec::hex_decode_secret_checked(token_text);
  if (decoded) return std::move(*decoded);
  if (decoded.error().kind == codec::HexFailure::Kind::OddLength) {
    return fail(fmt::format("{}: Odd number of digits", kBadTokenHex));
  }
  const std::size_t at = decoded.error().offset;
  return fail(
      fmt::format("{}: Invalid character {} at position {}", kBadTokenHex, quoted_character(token_text, at), at));
}

Result<SecretBuffer> token_bytes_from_file_text(std::string_view file_text) {
  auto bytes = decode_token_hex(text::trim_white_space(file_text));
  if (!bytes) return bytes;
  if (bytes->size() != kTokenBytes) return fail(std::string(kTokenMustBe32Bytes));
  return bytes;
}

bool token_texts_match(std::string_view received, std::string_view expected) {
  // The length of the server's token is no secret (always 64 digits); its digits are.
  if (received.size() != expected.size()) return false;
  return CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

Result<std::string> seal_frame(crypto::ByteView session_key, crypto::ByteView plaintext, crypto::RandomSource& random) {
  auto nonce = crypto::random_array<crypto::kAeadNonceSize>(random);
  if (!nonce) return fail_composed(kNonceFailure, nonce.error());
  auto sealed = crypto::aead_seal(session_key, *nonce, plaintext);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  crypto::Bytes frame_bytes;
  frame_bytes.reserve(nonce->size() + sealed->size());
  frame_bytes.insert(frame_bytes.end(), nonce->begin(), nonce->end());
  frame_bytes.insert(frame_bytes.end(), sealed->begin(), sealed->end());
  std::string frame(kFramePrefix);
  frame += codec::base64_encode(frame_bytes);
  return frame;
}

Result<SecretBuffer> open_frame(crypto::ByteView session_key, std::string_view frame) {
  if (!frame.starts_with(kFramePrefix)) return fail(std::string(kNotEncrypted));
  auto sealed = codec::base64_decode_checked(frame.substr(kFramePrefix.size()));
  if (!sealed) return fail(codec::base64_failure_text(sealed.error()));
  if (sealed->size() < crypto::kAeadNonceSize) return fail(std::string(kFrameTooShort));
  const crypto::ByteView bytes(*sealed);
  auto plaintext =
      crypto::aead_open(session_key, bytes.first(crypto::kAeadNonceSize), bytes.subspan(crypto::kAeadNonceSize));
  if (!plaintext) return fail(std::string(kFrameDecryptionFailed));
  return plaintext;
}

std::string signed_payload_text(const json::Value& payload) { return json::write_sorted(payload); }

}  // namespace hollistern::bridge
