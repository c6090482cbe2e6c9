// Text encodings of bytes shared by the programs: hex and Base64 for keys and digests on the wire and
// on disk, the forgiving-but-exact Base32 reader for TOTP secrets, and name-based (version 5) UUIDs.
// Every decoder is strict: a text that two different byte strings could share is refused.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern::codec {

// ---- hex -------------------------------------------------------------------------------------
// Errors never quote the text: it may be key material. Positions are byte offsets.

// Lower-case hex, two characters per byte.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// The same text in locked memory, for secrets.
SecretBuffer hex_encode_secret(std::span<const std::uint8_t> bytes);

// Accepts upper, lower and mixed case. Fails with "Invalid hex: odd length {n}" or
// "Invalid hex: non-hex character at position {i}" (the first one met).
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text);
// As hex_decode, into locked memory.
Result<SecretBuffer> hex_decode_secret(std::string_view text);

// What hex decoding found wrong, for callers that word it themselves. The length is checked before
// any character; then the first character that is no hex digit is named by its byte offset.
struct HexFailure {
  enum class Kind { OddLength, InvalidCharacter };
  Kind kind;
  std::size_t offset = 0;  // InvalidCharacter only
};
// The same decoder as hex_decode_secret, reporting what failed.
std::expected<SecretBuffer, HexFailure> hex_decode_secret_checked(std::string_view text);

// ---- Base64 (standard alphabet, padded) ------------------------------------------------------

// Standard alphabet ("+", "/"), always padded with "=" to a multiple of four characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);
SecretBuffer base64_encode_secret(std::span<const std::uint8_t> bytes);

// What the Base64 decoder found wrong, for callers that word it themselves. The checks, the first
// failure winning:
//   1. A length one more than a multiple of four: InvalidByte at the last character when that is
//      neither an alphabet character nor "=", else InvalidLength (a 6-bit remainder).
//   2. Each character in order: a character outside the alphabet is InvalidByte at its offset; an
//      "=" in the first or second place of a group of four, or any character after an "=", is
//      InvalidByte at the first "=" of that run.
//   3. Symbols and padding together not a multiple of four (padding missing or short):
//      InvalidPadding.
//   4. The last symbol carries bits beyond the encoded data that are not zero: InvalidLastSymbol at
//      that symbol.
struct Base64Failure {
  enum class Kind { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding };
  Kind kind;
  std::uint8_t byte = 0;  // InvalidByte, InvalidLastSymbol: the offending byte
  std::size_t offset = 0;  // InvalidByte, InvalidLastSymbol: its zero-based byte offset
};

// The one strict decoder: exactly the texts base64_encode makes decode; the empty text gives no
// bytes.
std::expected<std::vector<std::uint8_t>, Base64Failure> base64_decode_checked(std::string_view text);

// The failure as the browser side words it: "Invalid byte {byte}, offset {offset}.", "Encoded text
// cannot have a 6-bit remainder.", "Invalid last symbol {byte}, offset {offset}.", "Invalid padding"
// (bytes as decimal numbers).
std::string base64_failure_text(const Base64Failure& failure);

// The same decoder with the daemon's and the application's texts, checked in this order:
//   "Invalid Base64: length {n} is not a multiple of 4"
//   "Invalid Base64: more than two padding characters"           (the run of "=" at the end)
//   "Invalid Base64: non-alphabet character at position {i}"     (includes an "=" before the end)
//   "Invalid Base64: non-zero trailing bits at position {i}"     (i = the last data character)
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
Result<SecretBuffer> base64_decode_secret(std::string_view text);

// ---- base64url (RFC 4648 URL-safe alphabet, "-" and "_"), unpadded -------------------------------

// For byte strings handed to the browser extension: FB FF gives "-_8", the empty string "".
std::string base64url_encode(std::span<const std::uint8_t> bytes);

// ---- Base32 (RFC 4648 alphabet), the reader for TOTP secrets ---------------------------------

// Decodes a secret as people type or paste it:
//   1. The cleaned text is the UTF-8 input with every Unicode White_Space character dropped and a-z
//      turned into A-Z; every other character stays as it is. A byte that is not part of a
//      well-formed UTF-8 sequence counts as one character of its own.
//   2. Every "=" at the end of the cleaned text is removed.
//   3. What is left is read as unpadded RFC 4648 Base32. The checks run in this order, and the
//      first failure is returned as "{kind} at {position}", the position counting characters
//      (not bytes) of the cleaned text from 0:
//        - "invalid length at {n-1}" when the length n leaves 1, 3 or 6 modulo 8. The position is
//          the last character, the one that makes the length impossible; it is also the length of
//          the longest prefix whose length is valid.
//        - "invalid symbol at {i}" for the first character, in order of position, outside the
//          alphabet "A".."Z", "2".."7". An "=" that is followed by anything but "=" is such a
//          symbol: trailing "=" were removed, so it cannot be padding.
//        - "non-zero trailing bits at {n-1}" when the bits of the last character that carry no
//          data are not all zero.
//      The kind "invalid padding length" belongs to padded Base32, where the count of "=" must
//      match the group; since step 2 removes all trailing "=", this reader never returns it.
//   An empty cleaned text (including one of only blanks and "=") decodes to no bytes.
// The text is the inner one; callers add their own context around it.
Result<SecretBuffer> base32_decode(std::string_view text);

// ---- UUIDs -----------------------------------------------------------------------------------

using Uuid = std::array<std::uint8_t, 16>;

// Reads the canonical 36-character form (either case). Fails with "Invalid UUID text".
Result<Uuid> uuid_from_text(std::string_view text);
// Canonical lower-case text, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
std::string uuid_to_text(const Uuid& uuid);
// The version-5 (SHA-1, name-based) UUID of `name` in `name_space`, as canonical lower-case text.
// The same namespace and name give the same UUID on every machine.
std::string uuid_v5(const Uuid& name_space, std::string_view name);
// A fresh random (version 4) UUID from the kernel's random source, as canonical lower-case text, for
// the ids of requests that wait for the user. Fails with "Failed to make a request id" when the library
// could not give a random one.
Result<std::string> random_uuid();

}  // namespace hollistern::codec
