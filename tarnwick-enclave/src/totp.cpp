// TOTP codes and otpauth URIs. The secret reaches this file either as the record's bytes or inside a
// URI; every copy of a secret made here is a SecretBuffer or a SecretString.
#include "totp.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <system_error>

#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/text.h"

namespace hollistern::enclave::totp {
namespace {

constexpr std::string_view kInvalidSecretPrefix = "Invalid TOTP secret";
constexpr std::string_view kInvalidUriPrefix = "Invalid otpauth URI";
constexpr std::string_view kSystemTimePrefix = "System time error";

constexpr std::string_view kBase32Context = "Failed to decode Base32";

// Only the time-based kind is ours: a counter-based account needs a counter kept in step with the
// server, which the stored configuration has no place for.
constexpr std::string_view kUriPrefix = "otpauth://totp/";

// The step counter goes into the HMAC as eight bytes, most significant first.
constexpr std::size_t kCounterSize = 8;
// Dynamic truncation reads four bytes at an offset given by the last byte's low nibble, and drops
// the top bit so the value means the same on machines that read it as signed.
constexpr std::uint8_t kOffsetMask = 0x0f;
constexpr std::uint32_t kValueMask = 0x7fffffff;

// 10^digits for the valid digit counts.
constexpr std::array<std::uint32_t, kMaxDigits + 1> kPowersOfTen{1,       10,        100,        1'000,      10'000,
                                                                 100'000, 1'000'000, 10'000'000, 100'000'000};

constexpr std::string_view kWrongPrefix = "URI must start with otpauth://totp/";
constexpr std::string_view kLabelEncoding = "Invalid URL encoding in label";
constexpr std::string_view kMissingSecret = "Missing 'secret' parameter";
constexpr std::string_view kDefaultIssuer = "Unknown";

std::unexpected<Error> totp_failure(TotpErrorKind kind, std::string_view detail) {
  return std::unexpected(totp_error(kind, detail));
}

// ---- the code ----

template <std::size_t N>
std::uint32_t dynamic_truncation(const std::array<std::uint8_t, N>& mac) {
  const std::size_t offset = mac[N - 1] & kOffsetMask;
  const std::uint32_t value = (std::uint32_t{mac[offset]} << 24) | (std::uint32_t{mac[offset + 1]} << 16) |
                              (std::uint32_t{mac[offset + 2]} << 8) | std::uint32_t{mac[offset + 3]};
  return value & kValueMask;
}

template <std::size_t N>
Result<std::uint32_t> truncated(const Result<std::array<std::uint8_t, N>>& mac) {
  if (!mac)
    return std::unexpected(totp_error(TotpErrorKind::InvalidSecret, compose("Failed to compute HMAC", mac.error())));
  return dynamic_truncation(*mac);
}

// The 31-bit value of HMAC(secret, counter); only that value leaves, never the whole MAC.
Result<std::uint32_t> hotp_value(TotpAlgorithm algorithm, crypto::ByteView secret, std::uint64_t counter) {
  std::array<std::uint8_t, kCounterSize> message{};
  for (std::size_t i = 0; i < kCounterSize; ++i)
    message[i] = static_cast<std::uint8_t>(counter >> (8 * (kCounterSize - 1 - i)));
  switch (algorithm) {
    case TotpAlgorithm::SHA1: return truncated(crypto::hmac_sha1(secret, message));
    case TotpAlgorithm::SHA256: return truncated(crypto::hmac_sha256(secret, message));
    case TotpAlgorithm::SHA512: return truncated(crypto::hmac_sha512(secret, message));
  }
  // Only a value cast from outside the enumeration gets here.
  return totp_failure(TotpErrorKind::InvalidSecret, "Unknown TOTP algorithm");
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a < b ? 0 : a - b; }

// ---- the URI ----

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a URI component into `out` (replacing what it held). A "%" without two hex digits
// after it is kept as it is; "+" stays "+". Returns whether the result is valid UTF-8.
template <class Text>
bool percent_decode(std::string_view in, Text& out) {
  out.clear();
  out.reserve(in.size());  // decoding never lengthens
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      const int high = hex_value(in[i + 1]);
      const int low = hex_value(in[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i]);
  }
  return text::is_valid_utf8(out);
}

// The query's name=value pairs, a later name replacing an earlier one. Values may hold the secret.
class QueryParameters {
 public:
  explicit QueryParameters(std::string_view query) {
    std::string name;
    SecretString value;
    for (std::size_t start = 0; start <= query.size();) {
      const std::size_t end = std::min(query.find('&', start), query.size());
      add_piece(query.substr(start, end - start), name, value);
      start = end + 1;
    }
  }

  const SecretString* find(std::string_view name) const {
    const auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
  }

 private:
  // `name` and `value` are scratch space shared by all pieces.
  void add_piece(std::string_view piece, std::string& name, SecretString& value) {
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) return;  // a flag without a value means nothing here
    const bool name_ok = percent_decode(piece.substr(0, eq), name);
    const bool value_ok = percent_decode(piece.substr(eq + 1), value);
    if (!name_ok || !value_ok) return;  // an undecodable pair is skipped like an unknown one
    values_[name] = value;
  }

  std::map<std::string, SecretString, std::less<>> values_;
};

// A decimal number as a URI writes it: digits only, after at most one "+"; nullopt when it is not
// one or does not fit in T.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;  // from_chars would take a "-"
  T value{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

struct Label {
  std::optional<std::string> issuer;
  std::string account;
};

Result<Label> parse_label(std::string_view raw) {
  std::string decoded;
  if (!percent_decode(raw, decoded)) return totp_failure(TotpErrorKind::InvalidUri, kLabelEncoding);
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return Label{std::nullopt, std::move(decoded)};
  return Label{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

TotpAlgorithm parse_algorithm(const SecretString* value) {
  if (value != nullptr && *value == "SHA256") return TotpAlgorithm::SHA256;
  if (value != nullptr && *value == "SHA512") return TotpAlgorithm::SHA512;
  return TotpAlgorithm::SHA1;
}

Result<std::uint32_t> parse_digits(const SecretString* value) {
  const auto digits = value != nullptr ? parse_decimal<std::uint32_t>(*value) : std::nullopt;
  if (!digits) return kDefaultDigits;
  if (*digits < kMinDigits || *digits > kMaxDigits)
    return totp_failure(TotpErrorKind::InvalidUri, fmt::format("Invalid digits value: {} (must be 6-8)", *digits));
  return *digits;
}

Result<std::uint64_t> parse_period(const SecretString* value) {
  const auto period = value != nullptr ? parse_decimal<std::uint64_t>(*value) : std::nullopt;
  if (!period) return kDefaultPeriod;
  if (auto ok = check_period(*period); !ok) return std::unexpected(totp_error(TotpErrorKind::InvalidUri, ok.error()));
  return *period;
}

}  // namespace

Error totp_error(TotpErrorKind kind, std::string_view detail) { return totp_error(kind, Error(std::string(detail))); }

Error totp_error(TotpErrorKind kind, const Error& cause) {
  switch (kind) {
    case TotpErrorKind::InvalidSecret: return compose(kInvalidSecretPrefix, cause);
    case TotpErrorKind::InvalidUri: return compose(kInvalidUriPrefix, cause);
    case TotpErrorKind::SystemTime: return compose(kSystemTimePrefix, cause);
  }
  return cause;  // only a value cast from outside the enumeration gets here
}

Status check_period(std::uint64_t period) {
  if (period == 0) return fail(std::string(kZeroPeriodText));
  return {};
}

Status check_digits(std::uint32_t digits) {
  if (digits < kMinDigits || digits > kMaxDigits) {
    return fail(fmt::format("Invalid TOTP digits: {} (expected 6-8)", digits));
  }
  return {};
}

Result<SecretString> totp_code(const TotpConfig& config, std::uint64_t unix_seconds) {
  if (auto ok = check_digits(config.digits); !ok)
    return std::unexpected(totp_error(TotpErrorKind::InvalidSecret, ok.error()));
  if (auto ok = check_period(config.period); !ok)
    return std::unexpected(totp_error(TotpErrorKind::InvalidSecret, ok.error()));
  auto value = hotp_value(config.algorithm, config.secret, unix_seconds / config.period);
  if (!value) return std::unexpected(value.error());
  // Written digit by digit into the code's own memory, so no formatting buffer keeps a copy.
  SecretString code(config.digits, '0');
  for (std::uint32_t rest = *value % kPowersOfTen[config.digits], i = config.digits; i-- > 0; rest /= 10) {
    code[i] = static_cast<char>('0' + rest % 10);
  }
  return code;
}

Result<SecretBuffer> decode_base32_secret(std::string_view text) {
  auto bytes = codec::base32_decode(text);
  if (!bytes) return std::unexpected(totp_error(TotpErrorKind::InvalidSecret, compose(kBase32Context, bytes.error())));
  return bytes;
}

Result<TotpConfig> parse_otpauth_uri(std::string_view uri) {
  if (!uri.starts_with(kUriPrefix)) return totp_failure(TotpErrorKind::InvalidUri, kWrongPrefix);
  const std::string_view rest = uri.substr(kUriPrefix.size());
  const std::size_t question = rest.find('?');
  const std::string_view raw_label = rest.substr(0, question);
  const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);

  auto label = parse_label(raw_label);
  if (!label) return std::unexpected(label.error());
  const QueryParameters params(query);

  const SecretString* secret_text = params.find("secret");
  if (secret_text == nullptr) return totp_failure(TotpErrorKind::InvalidUri, kMissingSecret);
  auto secret = decode_base32_secret(*secret_text);
  if (!secret) return std::unexpected(secret.error());

  std::string issuer(kDefaultIssuer);
  if (const SecretString* given = params.find("issuer")) {
    issuer = std::string(given->view());
  } else if (label->issuer) {
    issuer = std::move(*label->issuer);
  }
  const TotpAlgorithm algorithm = parse_algorithm(params.find("algorithm"));
  auto digits = parse_digits(params.find("digits"));
  if (!digits) return std::unexpected(digits.error());
  auto period = parse_period(params.find("period"));
  if (!period) return std::unexpected(period.error());

  return TotpConfig{SecretBytes(secret->span().begin(), secret->span().end()),
                    algorithm,
                    *digits,
                    *period,
                    std::move(issuer),
                    std::move(label->account)};
}

Result<bool> validate_totp_setup(const TotpConfig& config, std::string_view test_code, std::uint64_t unix_seconds) {
  const std::array<std::uint64_t, 3> times{saturating_sub(unix_seconds, config.period), unix_seconds,
                                           saturating_add(unix_seconds, config.period)};
  for (const std::uint64_t t : times) {
    auto code = totp_code(config, t);
    if (!code) return std::unexpected(code.error());
    if (crypto::constant_time_equal(crypto::bytes_of(*code), crypto::bytes_of(test_code))) return true;
  }
  return false;
}

Result<bool> validate_totp_setup(const TotpConfig& config, std::string_view test_code, const Clock& clock) {
  constexpr std::uint64_t kMillisPerSecond = 1000;
  return validate_totp_setup(config, test_code, clock.unix_millis() / kMillisPerSecond);
}

}  // namespace hollistern::enclave::totp
