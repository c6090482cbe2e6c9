// The browser bridge's channel security, the same on both of its ends (the application's bridge
// server and the native-messaging host): the bridge token and the per-connection session key derived
// from it, the sealed "ENC:" frames that carry every message after the first, and the canonical text
// that reply signatures are made over. Every constant here is part of the wire contract.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "hollistern/crypto/bytes.h"
#include "hollistern/crypto/random.h"
#include "hollistern/error.h"
#include "hollistern/json.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::bridge {

// Arrays and objects in a bridge message nest at most this deep, the message counting as level 1.
constexpr std::size_t kMessageDepth = 127;

// ---- Token and session key ---------------------------------------------------------------------

// The token is 32 random bytes, written as 64 hex digits to the token file.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kSessionKeySize = 32;
// BLAKE3 derive_key context of the session key (29 bytes, no terminator).
inline constexpr std::string_view kSessionKeyContext = "Rtfunqcsvq-OXU-lfdrmto-whs-x8";

inline constexpr std::string_view kBadTokenHex = "Bad token hex";
inline constexpr std::string_view kTokenMustBe32Bytes = "Token must be 32 bytes";

// The session key of a connection: BLAKE3 in key-derivation mode under kSessionKeyContext with the
// token bytes as key material, 32 bytes. Both ends derive it; it never travels.
SecretBuffer derive_session_key(crypto::ByteView token_bytes);

// The token text decoded as hex (either case, two digits per byte, no separators), of any length.
// Fails with "Bad token hex: Odd number of digits" (decided before any character is looked at) or
// "Bad token hex: Invalid character '{c}' at position {i}" for the first character that is no hex
// digit (its zero-based byte offset; the character as it stands, control characters, quotes and
// backslashes escaped).
Result<SecretBuffer> decode_token_hex(std::string_view token_text);

// The token bytes from the token file's content as the host reads it: Unicode White_Space removed at
// both ends (inner characters unchanged), then decode_token_hex, then exactly kTokenBytes bytes, else
// "Token must be 32 bytes".
Result<SecretBuffer> token_bytes_from_file_text(std::string_view file_text);

// Whether a received token text equals the server's. Texts of different length differ at once; texts
// of equal length are compared over every byte in constant time. Case counts: the texts are
// compared, not the bytes they encode.
bool token_texts_match(std::string_view received, std::string_view expected);

// ---- Sealed frames -----------------------------------------------------------------------------
// "ENC:" then standard padded Base64 of nonce (12 bytes, fresh from the random source for every
// frame) ‖ ChaCha20-Poly1305 ciphertext ‖ tag (16 bytes), under the session key with no associated
// data. A frame of n plaintext bytes is 4 + 4·ceil((n + 28) / 3) characters long.

inline constexpr std::string_view kFramePrefix = "ENC:";
inline constexpr std::string_view kNotEncrypted = "not encrypted";
inline constexpr std::string_view kFrameTooShort = "frame too short";
inline constexpr std::string_view kFrameDecryptionFailed = "IPC decryption failed (wrong key or corrupt frame)";
// Leads the error of a random source that could not give a nonce; callers that must stop the
// process on it name "rng" in their last line.
inline constexpr std::string_view kNonceFailure = "Failed to draw a frame nonce from the rng";

// Seals `plaintext` (the UTF-8 JSON text of one message) under `session_key`. Fails only when the
// random source fails ("Failed to draw a frame nonce from the rng: {cause}") or the key is not 32
// bytes; nothing is to be sent then.
Result<std::string> seal_frame(crypto::ByteView session_key, crypto::ByteView plaintext,
                               crypto::RandomSource& random = crypto::kernel_random());

// Opens one frame text, the checks in this order: "not encrypted" (no "ENC:" prefix, upper case with
// the colon), the Base64 decoder's text (codec::base64_failure_text: a character outside the
// alphabet, a line break, missing padding, non-zero trailing bits), "frame too short" (under 12
// bytes), "IPC decryption failed (wrong key or corrupt frame)" (a wrong key, any changed byte, or
// fewer than 16 bytes after the nonce). The plaintext comes back in locked memory.
Result<SecretBuffer> open_frame(crypto::ByteView session_key, std::string_view frame);

// ---- Reply signatures --------------------------------------------------------------------------

// The bytes a reply signature is made over: the payload's compact JSON with the keys of every object
// in ascending byte order, integers in plain decimal, quote and backslash escaped, \b \t \n \f \r,
// other control characters as \u00xx in lower case, "/" and every non-ASCII character unchanged.
std::string signed_payload_text(const json::Value& payload);

}  // namespace hollistern::bridge
