// The daemon's second-factor arithmetic: RFC 6238 codes for a stored TotpConfig, the Base32 reader for
// secrets as people type them, the reader of "otpauth://totp/" provisioning URIs, and the check of a
// code the user typed while setting an account up. Pure functions of their arguments; the caller
// supplies the time, so any number may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hollistern/clock.h"
#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"
#include "types/records.h"

namespace hollistern::enclave::totp {

// Codes shorter than six digits are too easy to guess, and no issuer hands out more than eight.
constexpr std::uint32_t kMinDigits = 6;
constexpr std::uint32_t kMaxDigits = 8;
// What a provisioning URI means when it names no (usable) digits or period.
constexpr std::uint32_t kDefaultDigits = 6;
constexpr std::uint64_t kDefaultPeriod = 30;

// A step of zero seconds would divide by zero; every entry point that takes a period refuses it with
// exactly this text (behind its own context).
constexpr std::string_view kZeroPeriodText = "Invalid TOTP period: 0";

// Every TOTP failure is an Error of one of these kinds. Its text is the kind's prefix, ": " and the
// detail, e.g. "Invalid TOTP secret: Failed to decode Base32: invalid symbol at 3"; callers wrap
// that text once more in their own context. No text ever quotes a secret.
enum class TotpErrorKind {
  InvalidSecret,  // "Invalid TOTP secret: {}" (a bad secret, or a configuration that cannot make codes)
  InvalidUri,  // "Invalid otpauth URI: {}"
  SystemTime,  // "System time error: {}" (the clock's own text)
};

// An error of `kind` with the text `detail`.
Error totp_error(TotpErrorKind kind, std::string_view detail);
// An error of `kind` whose detail is `cause`'s text; `cause`'s own chain stays behind it.
Error totp_error(TotpErrorKind kind, const Error& cause);

// Succeeds for every period but 0, which fails with kZeroPeriodText and no kind prefix, so the add
// command and the parser refuse it with the same words.
Status check_period(std::uint64_t period);

// Succeeds for 6, 7 and 8; any other count fails with "Invalid TOTP digits: {} (expected 6-8)" and
// no kind prefix, so the add command refuses what the code would later refuse, in the same words.
Status check_digits(std::uint32_t digits);

// The RFC 6238 code of `config` at `unix_seconds`: HMAC (per `config.algorithm`, keyed by the secret
// as it is, empty included) of the step counter unix_seconds / period, dynamically truncated and
// written as exactly `digits` decimal digits, leading zeros kept. Fails with kind InvalidSecret and
// "Invalid TOTP digits: {} (expected 6-8)" when digits is not 6, 7 or 8 (checked first), then with
// kZeroPeriodText for a period of 0.
Result<SecretString> totp_code(const TotpConfig& config, std::uint64_t unix_seconds);

// The bytes of a Base32 secret as people type or paste it: white space (any Unicode White_Space)
// dropped, lower case accepted, trailing "=" ignored; the empty text gives no bytes. Fails with kind
// InvalidSecret and "Failed to decode Base32: {kind} at {position}" (position in the cleaned text).
Result<SecretBuffer> decode_base32_secret(std::string_view text);

// Reads an "otpauth://totp/{label}?{query}" URI. The label is "issuer:account" or just the account
// (percent-encoded); the query gives "secret" (required, Base32), "issuer" (wins over the label's;
// "Unknown" without either), "algorithm" ("SHA256" or "SHA512" exactly, anything else is SHA-1),
// "digits" (6 when absent or not a number) and "period" (30 when absent or not a number). Fails,
// with the first failure in this order, with kind InvalidUri and one of
//   "URI must start with otpauth://totp/", "Invalid URL encoding in label",
//   "Missing 'secret' parameter", (a bad secret as decode_base32_secret reports it),
//   "Invalid digits value: {} (must be 6-8)", kZeroPeriodText.
Result<TotpConfig> parse_otpauth_uri(std::string_view uri);

// Whether `test_code` is the code of `config` at the step before, at or after `unix_seconds`
// (tried in that order; the neighbouring times saturate at 0 and at the largest time instead of
// wrapping). Each comparison takes the same time wherever the codes differ; a code of another length
// never matches. Fails as totp_code does, at the first step that fails.
Result<bool> validate_totp_setup(const TotpConfig& config, std::string_view test_code, std::uint64_t unix_seconds);
// As above at the clock's wall-clock time, in whole seconds. The Clock reports a time before the
// Unix epoch as the epoch itself, so this never fails with kind SystemTime.
Result<bool> validate_totp_setup(const TotpConfig& config, std::string_view test_code, const Clock& clock);

}  // namespace hollistern::enclave::totp
