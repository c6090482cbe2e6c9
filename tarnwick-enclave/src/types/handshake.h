// The daemon's side of the handshake lines that open every connection: it writes the challenge, the
// success line and the refusal, and reads the application's answer. Each line is one compact JSON
// object; the caller appends the line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hollistern/error.h"
#include "hollistern/secret_string.h"

namespace hollistern::enclave {

// The challenge nonce, drawn once per connection, travels as 64 lower-case hex digits.
constexpr std::size_t kHandshakeNonceLength = 32;
// HMAC-SHA-256 values on both sides.
constexpr std::size_t kHandshakeHmacLength = 32;

// {"ipc":"challenge","nonce":"<64 lower-case hex digits>"}
SecretString write_handshake_challenge(std::span<const std::uint8_t, kHandshakeNonceLength> nonce);
// {"ipc":"authenticated","server_hmac":"<64 lower-case hex digits>"}
SecretString write_handshake_authenticated(std::span<const std::uint8_t, kHandshakeHmacLength> server_hmac);
// {"ipc":"rejected"}
SecretString write_handshake_rejected();

// The application's answer, decoded. Any lengths are kept as given: the HMAC's length is checked
// with its value by the caller, and an empty app nonce is valid.
struct HandshakeAnswer {
  std::vector<std::uint8_t> hmac;
  std::vector<std::uint8_t> app_nonce;
  // The caller's claimed process id: the lowest 32 bits of a non-negative integer, else 0 (which no
  // caller check accepts).
  std::uint32_t client_pid = 0;
  bool operator==(const HandshakeAnswer&) const = default;
};

// Reads {"ipc":"response","hmac":hex,"app_nonce":hex,"client_pid":n} with blanks around it. Only
// the three members are read, in any order; "ipc" and other members are not looked at. Fails with:
//   "Invalid handshake response JSON"               not one JSON value, or one of the three given twice
//   "Missing hmac field in handshake response"      not an object, or "hmac" missing or not a string
//   "Invalid hex in HMAC response"                  "hmac" not pairs of hex digits (either case)
//   "Missing app_nonce field in handshake response" / "Invalid hex in app_nonce"   likewise
// The parser's or decoder's error is chained as the cause.
Result<HandshakeAnswer> read_handshake_answer(std::string_view line);

}  // namespace hollistern::enclave
