// Text encodings of bytes shared by the programs: hex and Base64 for keys and digests on the wire and
// on disk, the forgiving-but-exact Base32 reader for TOTP secrets, and name-based (version 5) UUIDs.
// Every decoder is strict: a text that two different byte strings could share is refused.
#pragma once

#include <array>
#include <cstdint>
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

// ---- Base64 (standard alphabet, padded) ------------------------------------------------------

// Standard alphabet ("+", "/"), always padded with "=" to a multiple of four characters.
std::string base64_encode(std::span<const std::uint8_t> bytes);
SecretBuffer base64_encode_secret(std::span<const std::uint8_t> bytes);

// Exactly the texts base64_encode makes; nothing else decodes. Checked in this order:
//   "Invalid Base64: length {n} is not a multiple of 4"
//   "Invalid Base64: more than two padding characters"           (the run of "=" at the end)
//   "Invalid Base64: non-alphabet character at position {i}"     (includes an "=" before the end)
//   "Invalid Base64: non-zero trailing bits at position {i}"     (i = the last data character)
// The empty text decodes to no bytes.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
Result<SecretBuffer> base64_decode_secret(std::string_view text);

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

}  // namespace hollistern::codec
