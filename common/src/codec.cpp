// Strict codecs. Decoders size their output from the text first and fill it in one pass, so a
// secret's bytes are written once, straight into the caller's chosen memory; the Base32 reader keeps
// its cleaned copy of the text in locked memory too, since that copy is the secret in another form.
#include "hollistern/codec.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include "hollistern/text.h"

#include <cstddef>

namespace hollistern::codec {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr char kPad = '=';

// Marks a byte that is not a symbol of the alphabet.
constexpr std::int8_t kNotSymbol = -1;

template <std::size_t N>
constexpr std::array<std::int8_t, 256> reverse_table(const char (&alphabet)[N]) {
  std::array<std::int8_t, 256> table{};
  table.fill(kNotSymbol);
  for (std::size_t i = 0; i + 1 < N; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr std::array<std::int8_t, 256> kBase64Values = reverse_table(kBase64Alphabet);
constexpr std::array<std::int8_t, 256> kBase32Values = reverse_table(kBase32Alphabet);

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return kNotSymbol;
}

// ---- encoders write into memory of the exact size ----

std::size_t hex_encoded_size(std::size_t n) { return 2 * n; }

void hex_encode_into(std::span<const std::uint8_t> bytes, char* out) {
  for (std::uint8_t b : bytes) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 0x0F];
  }
}

std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
// Without padding the last group has only the symbols that carry data: 2 for one byte, 3 for two.
std::size_t base64_unpadded_size(std::size_t n) { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

// Writes the groups of `bytes` in `alphabet`, the last group padded with "=" when `pad` is set.
void encode_base64_groups(std::span<const std::uint8_t> bytes, char* out, const char* alphabet, bool pad) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *out++ = alphabet[(v >> 18) & 0x3F];
    *out++ = alphabet[(v >> 12) & 0x3F];
    *out++ = alphabet[(v >> 6) & 0x3F];
    *out++ = alphabet[v & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
  *out++ = alphabet[(v >> 18) & 0x3F];
  *out++ = alphabet[(v >> 12) & 0x3F];
  if (rest == 2) {
    *out++ = alphabet[(v >> 6) & 0x3F];
  } else if (pad) {
    *out++ = kPad;
  }
  if (pad) *out++ = kPad;
}

void base64_encode_into(std::span<const std::uint8_t> bytes, char* out) {
  encode_base64_groups(bytes, out, kBase64Alphabet, /*pad=*/true);
}
void base64url_encode_into(std::span<const std::uint8_t> bytes, char* out) {
  encode_base64_groups(bytes, out, kBase64UrlAlphabet, /*pad=*/false);
}

std::string to_string(std::size_t size, void (*encode)(std::span<const std::uint8_t>, char*),
                      std::span<const std::uint8_t> bytes) {
  std::string out(size, '\0');
  encode(bytes, out.data());
  return out;
}

SecretBuffer to_secret(std::size_t size, void (*encode)(std::span<const std::uint8_t>, char*),
                       std::span<const std::uint8_t> bytes) {
  SecretBuffer out(size);
  encode(bytes, reinterpret_cast<char*>(out.data()));
  return out;
}

// ---- decoders; Bytes is std::vector<std::uint8_t> or SecretBuffer ----

template <class Bytes>
std::expected<Bytes, HexFailure> decode_hex_checked(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(HexFailure{HexFailure::Kind::OddLength});
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]);
    const int low = hex_value(text[i + 1]);
    if (high == kNotSymbol || low == kNotSymbol) {
      return std::unexpected(HexFailure{HexFailure::Kind::InvalidCharacter, high == kNotSymbol ? i : i + 1});
    }
    out.data()[i / 2] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return out;
}

template <class Bytes>
Result<Bytes> decode_hex(std::string_view text) {
  auto decoded = decode_hex_checked<Bytes>(text);
  if (decoded) return std::move(*decoded);
  if (decoded.error().kind == HexFailure::Kind::OddLength) {
    return fail(fmt::format("Invalid hex: odd length {}", text.size()));
  }
  return fail(fmt::format("Invalid hex: non-hex character at position {}", decoded.error().offset));
}

// Shifts symbols of `bits` bits each into bytes. The caller has checked the symbol count, so the
// bits left over at the end are fewer than eight and carry no data.
class BitReader {
 public:
  BitReader(std::uint8_t* out, unsigned bits) : out_(out), bits_(bits) {}
  void push(unsigned value) {
    acc_ = (acc_ << bits_) | value;
    pending_ += bits_;
    if (pending_ >= 8) {
      pending_ -= 8;
      *out_++ = static_cast<std::uint8_t>(acc_ >> pending_);
      acc_ &= (1U << pending_) - 1;
    }
  }
  bool trailing_bits_are_zero() const { return acc_ == 0; }

 private:
  std::uint8_t* out_;
  unsigned bits_;
  unsigned acc_ = 0;
  unsigned pending_ = 0;
};

constexpr unsigned kBase64SymbolBits = 6;
constexpr std::size_t kBase64Group = 4;
// "xx==" is the most padding a group can need: one byte of data takes two symbols.
constexpr std::size_t kBase64MaxPad = 2;

std::unexpected<Base64Failure> base64_failure(Base64Failure::Kind kind, std::uint8_t byte = 0, std::size_t offset = 0) {
  return std::unexpected(Base64Failure{kind, byte, offset});
}

// The checks of Base64Failure, in its order.
template <class Bytes>
std::expected<Bytes, Base64Failure> decode_base64_checked(std::string_view text) {
  using Kind = Base64Failure::Kind;
  const std::size_t n = text.size();
  if (n % kBase64Group == 1) {
    const auto last = static_cast<std::uint8_t>(text[n - 1]);
    if (last != kPad && kBase64Values[last] == kNotSymbol) return base64_failure(Kind::InvalidByte, last, n - 1);
    return base64_failure(Kind::InvalidLength);
  }
  std::size_t padding = 0;
  std::size_t first_pad = 0;
  std::size_t symbols = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c == kPad) {
      if (i % kBase64Group < kBase64Group - kBase64MaxPad) {
        return base64_failure(Kind::InvalidByte, kPad, padding > 0 ? first_pad : i);
      }
      if (padding++ == 0) first_pad = i;
      continue;
    }
    if (padding > 0) return base64_failure(Kind::InvalidByte, kPad, first_pad);
    if (kBase64Values[c] == kNotSymbol) return base64_failure(Kind::InvalidByte, c, i);
    ++symbols;
  }
  if ((symbols + padding) % kBase64Group != 0) return base64_failure(Kind::InvalidPadding);

  Bytes out(symbols * kBase64SymbolBits / 8);
  BitReader reader(out.data(), kBase64SymbolBits);
  for (std::size_t i = 0; i < symbols; ++i)
    reader.push(static_cast<unsigned>(kBase64Values[static_cast<std::uint8_t>(text[i])]));
  if (!reader.trailing_bits_are_zero()) {
    return base64_failure(Kind::InvalidLastSymbol, static_cast<std::uint8_t>(text[symbols - 1]), symbols - 1);
  }
  return out;
}

// Today's texts: the length and the run of padding are judged first, from the text alone; what the
// decoder then finds can only be a misplaced character or trailing bits.
template <class Bytes>
Result<Bytes> decode_base64(std::string_view text) {
  if (text.size() % kBase64Group != 0) {
    return fail(fmt::format("Invalid Base64: length {} is not a multiple of 4", text.size()));
  }
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == kPad) ++pad;
  if (pad > kBase64MaxPad) return fail("Invalid Base64: more than two padding characters");
  auto decoded = decode_base64_checked<Bytes>(text);
  if (decoded) return std::move(*decoded);
  const Base64Failure& f = decoded.error();
  if (f.kind == Base64Failure::Kind::InvalidLastSymbol) {
    return fail(fmt::format("Invalid Base64: non-zero trailing bits at position {}", f.offset));
  }
  return fail(fmt::format("Invalid Base64: non-alphabet character at position {}", f.offset));
}

// ---- the Base32 reader ----

// The kinds of failure, as "{kind} at {position}" shows them.
constexpr std::string_view kInvalidSymbol = "invalid symbol";
constexpr std::string_view kInvalidLength = "invalid length";
constexpr std::string_view kTrailingBits = "non-zero trailing bits";

constexpr unsigned kBase32SymbolBits = 5;
constexpr std::size_t kBase32Group = 8;
// Lengths modulo 8 that no byte count encodes to: 1, 3 and 6 symbols leave a whole unused byte's
// worth of bits or too few for the last byte.
constexpr bool kBase32BadRemainder[kBase32Group] = {false, true, false, true, false, false, true, false};

// Stands in the cleaned text for a character outside ASCII: never an alphabet symbol, never "=".
constexpr std::uint8_t kOtherCharacter = 0x80;

// Step 1: one byte per character kept, white space gone, ASCII letters upper case.
struct Cleaned {
  SecretBuffer chars;
  std::size_t length = 0;
};

Cleaned clean_base32_text(std::string_view text) {
  Cleaned cleaned{SecretBuffer(text.size()), 0};  // never more characters than bytes
  for (std::size_t i = 0; i < text.size();) {
    const hollistern::text::Utf8Char c = hollistern::text::next_utf8(text, i);
    i += c.size;
    if (c.code != hollistern::text::kMalformed && hollistern::text::is_white_space(c.code)) continue;
    std::uint8_t kept = kOtherCharacter;
    if (c.code < 0x80) {
      kept = static_cast<std::uint8_t>(c.code);
      if (kept >= 'a' && kept <= 'z') kept = static_cast<std::uint8_t>(kept - 'a' + 'A');
    }
    cleaned.chars.data()[cleaned.length++] = kept;
  }
  return cleaned;
}

std::unexpected<Error> base32_failure(std::string_view kind, std::size_t position) {
  return fail(fmt::format("{} at {}", kind, position));
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  return to_string(hex_encoded_size(bytes.size()), hex_encode_into, bytes);
}
SecretBuffer hex_encode_secret(std::span<const std::uint8_t> bytes) {
  return to_secret(hex_encoded_size(bytes.size()), hex_encode_into, bytes);
}
Result<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  return decode_hex<std::vector<std::uint8_t>>(text);
}
Result<SecretBuffer> hex_decode_secret(std::string_view text) { return decode_hex<SecretBuffer>(text); }
std::expected<SecretBuffer, HexFailure> hex_decode_secret_checked(std::string_view text) {
  return decode_hex_checked<SecretBuffer>(text);
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return to_string(base64_encoded_size(bytes.size()), base64_encode_into, bytes);
}
SecretBuffer base64_encode_secret(std::span<const std::uint8_t> bytes) {
  return to_secret(base64_encoded_size(bytes.size()), base64_encode_into, bytes);
}
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  return decode_base64<std::vector<std::uint8_t>>(text);
}
Result<SecretBuffer> base64_decode_secret(std::string_view text) { return decode_base64<SecretBuffer>(text); }
std::expected<std::vector<std::uint8_t>, Base64Failure> base64_decode_checked(std::string_view text) {
  return decode_base64_checked<std::vector<std::uint8_t>>(text);
}

std::string base64_failure_text(const Base64Failure& failure) {
  switch (failure.kind) {
    case Base64Failure::Kind::InvalidByte:
      return fmt::format("Invalid byte {}, offset {}.", failure.byte, failure.offset);
    case Base64Failure::Kind::InvalidLength: return "Encoded text cannot have a 6-bit remainder.";
    case Base64Failure::Kind::InvalidLastSymbol:
      return fmt::format("Invalid last symbol {}, offset {}.", failure.byte, failure.offset);
    case Base64Failure::Kind::InvalidPadding: return "Invalid padding";
  }
  return "Invalid padding";  // not reached: the switch covers every kind
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return to_string(base64_unpadded_size(bytes.size()), base64url_encode_into, bytes);
}

Result<SecretBuffer> base32_decode(std::string_view text) {
  Cleaned cleaned = clean_base32_text(text);
  const std::uint8_t* chars = cleaned.chars.data();
  std::size_t n = cleaned.length;
  while (n > 0 && chars[n - 1] == kPad) --n;  // step 2
  if (kBase32BadRemainder[n % kBase32Group]) return base32_failure(kInvalidLength, n - 1);
  SecretBuffer out(n * kBase32SymbolBits / 8);
  BitReader reader(out.data(), kBase32SymbolBits);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int8_t v = kBase32Values[chars[i]];
    if (v == kNotSymbol) return base32_failure(kInvalidSymbol, i);
    reader.push(static_cast<unsigned>(v));
  }
  if (!reader.trailing_bits_are_zero()) return base32_failure(kTrailingBits, n - 1);
  return out;
}

Result<Uuid> uuid_from_text(std::string_view text) {
  Uuid uuid{};
  if (uuid_parse_range(text.data(), text.data() + text.size(), uuid.data()) != 0) return fail("Invalid UUID text");
  return uuid;
}

std::string uuid_to_text(const Uuid& uuid) {
  char text[UUID_STR_LEN];  // the canonical form and its terminating NUL
  uuid_unparse_lower(uuid.data(), text);
  return std::string(text, UUID_STR_LEN - 1);
}

Result<std::string> random_uuid() {
  Uuid uuid{};
  // uuid_generate_random takes its bytes from the kernel's random source; the variant and version bits
  // are set by the library.
  uuid_generate_random(uuid.data());
  if ((uuid[6] >> 4) != 4) return fail("Failed to make a request id");
  return uuid_to_text(uuid);
}

std::string uuid_v5(const Uuid& name_space, std::string_view name) {
  Uuid out{};
  uuid_generate_sha1(out.data(), name_space.data(), name.data(), name.size());
  return uuid_to_text(out);
}

}  // namespace hollistern::codec
