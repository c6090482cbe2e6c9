// TOTP codes against the published vectors and against oathtool, the Base32 reader of typed secrets,
// the otpauth URI reader, and the check of a typed code with its one-step window.
#include "totp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "hollistern/codec.h"
#include "hollistern/testing/fake_clock.h"
#include "hollistern/testing/support.h"

namespace hollistern::enclave::totp {
namespace {

using hollistern::testing::run_command;
using hollistern::testing::utf8;

// Serves both as the last possible time and as the longest possible period.
constexpr std::uint64_t kMaxTime = std::numeric_limits<std::uint64_t>::max();

// Copies the characters as they are. A literal passed here ends at its first zero byte, because
// the view is built from a C string.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Issuer and account are fixed, as the code tests depend only on the other four fields.
TotpConfig config(Bytes secret, TotpAlgorithm algorithm = TotpAlgorithm::SHA1, std::uint32_t digits = 6,
                  std::uint64_t period = 30) {
  return TotpConfig{SecretBytes(secret.begin(), secret.end()), algorithm, digits, period, "Issuer", "account"};
}

// Readable forms for failure messages (gtest would print the raw bytes of these types).
std::string verdict(const Result<bool>& r) { return r ? (*r ? "valid" : "invalid") : "error: " + r.error().message(); }
// Puts every field into one text, so comparing two descriptions compares whole configurations. The
// brackets make empty names and outer spaces visible, as in "issuer [ A ]". The algorithm's
// numeric value indexes the name table, so both must keep the same order.
std::string describe(const TotpConfig& c) {
  return codec::hex_encode(c.secret) + " " + std::string(kTotpAlgorithmNames[static_cast<std::size_t>(c.algorithm)]) +
         " digits " + std::to_string(c.digits) + " period " + std::to_string(c.period) + " issuer [" + c.issuer +
         "] account [" + c.account + "]";
}

// Uses EXPECT because gtest's ASSERT macros can't be used in a function that returns a value.
// After a failure the empty string comes back, which matches no expected code.
std::string code_at(const TotpConfig& c, std::uint64_t t) {
  auto code = totp_code(c, t);
  EXPECT_TRUE(code) << code.error().message();
  return code ? std::string(code->view()) : "";
}

// ---- codes ----

TEST(TotpCode, Rfc6238Vectors) {
  // The three keys repeat the same ten digits to 20, 32 and 64 bytes, the output lengths of the
  // three hashes. Using one key for all of them would give other codes.
  const Bytes sha1_seed = bytes("12345678901234567890");
  const Bytes sha256_seed = bytes("12345678901234567890123456789012");
  const Bytes sha512_seed = bytes("1234567890123456789012345678901234567890123456789012345678901234");
  struct Case {
    std::uint64_t time;
    std::string sha1, sha256, sha512;
  };
  // Time 59 is in step 1 (59 / 30), the last second before step 2. 1111111109 and 1111111111 are
  // two seconds apart but fall in steps 37037036 and 37037037, and 20000000000 needs more than 32
  // bits. Codes are strings, so the zero in "07081804" counts.
  for (const Case& c : std::vector<Case>{{59, "94287082", "46119246", "90693936"},
                                         {1111111109, "07081804", "68084774", "25091201"},
                                         {1111111111, "14050471", "67062674", "99943326"},
                                         {1234567890, "89005924", "91819424", "93441116"},
                                         {2000000000, "69279037", "90698825", "38618901"},
                                         {20000000000, "65353130", "77737706", "47863826"}}) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(code_at(config(sha1_seed, TotpAlgorithm::SHA1, 8), c.time), c.sha1);
    EXPECT_EQ(code_at(config(sha256_seed, TotpAlgorithm::SHA256, 8), c.time), c.sha256);
    EXPECT_EQ(code_at(config(sha512_seed, TotpAlgorithm::SHA512, 8), c.time), c.sha512);
  }
}

// A step counter is HOTP's counter: with period p, every time from c*p to c*p+p-1 gives HOTP(c).
TEST(TotpCode, Rfc4226HotpVectorsAsSteps) {
  // The position in the list is the counter. Entry 1, 287082, is also the last six digits of the
  // SHA-1 code 94287082 above, since time 59 with period 30 is counter 1 over the same key.
  const std::vector<std::string> hotp{"755224", "287082", "359152", "969429", "338314",
                                      "254676", "287922", "162583", "399871", "520489"};
  for (const std::uint64_t period : {1, 30}) {
    const TotpConfig c = config(bytes("12345678901234567890"), TotpAlgorithm::SHA1, 6, period);
    for (std::uint64_t counter = 0; counter < hotp.size(); ++counter) {
      SCOPED_TRACE(::testing::Message() << "period " << period << " counter " << counter);
      // The first and last second of the step. For period 30 and counter 3 these are 90 and 119;
      // for period 1 both are the same second.
      EXPECT_EQ(code_at(c, counter * period), hotp[counter]);
      EXPECT_EQ(code_at(c, counter * period + period - 1), hotp[counter]);
    }
  }
}

// Asks oathtool for the code as an independent reference. The secret is passed as hex unless
// `base32` is set, which adds -b, so the caller must encode it to match.
std::string oathtool_code(TotpAlgorithm algorithm, const std::string& secret, bool base32, std::uint64_t time,
                          std::uint64_t period, std::uint32_t digits) {
  const char* mode = algorithm == TotpAlgorithm::SHA1     ? "sha1"
                     : algorithm == TotpAlgorithm::SHA256 ? "sha256"
                                                          : "sha512";
  std::vector<std::string> argv{"oathtool",
                                std::string("--totp=") + mode,
                                "-N",
                                "@" + std::to_string(time),
                                "--time-step-size=" + std::to_string(period) + "s",
                                "--digits=" + std::to_string(digits)};
  if (base32) argv.push_back("-b");
  argv.push_back(secret);
  auto result = run_command(argv);
  EXPECT_EQ(result.status, 0) << "oathtool failed";
  // Only the line end is removed, so the rest of the output is compared as printed, leading zeros
  // included.
  if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

struct RandomCase {
  Bytes secret;
  TotpAlgorithm algorithm;
  std::uint32_t digits;
  std::uint64_t period;
  std::uint64_t time;
};

// Key lengths around the HMAC block sizes (64 and 128 bytes) and the empty key come first, so the
// hashing of long keys and the zero padding of short ones are always covered.
std::vector<RandomCase> random_cases(std::size_t count, std::uint64_t seed) {
  const std::vector<std::size_t> lengths{0, 1, 10, 20, 32, 63, 64, 65, 127, 128, 129, 200};
  // The standard fixes this generator's output for a given seed, so the same cases come back on
  // each run and a failure can be repeated.
  std::mt19937_64 rng(seed);
  std::vector<RandomCase> cases;
  for (std::size_t i = 0; i < count; ++i) {
    RandomCase c;
    // The first twelve cases take the listed lengths in order; later ones get 0 to 99 bytes.
    c.secret.resize(i < lengths.size() ? lengths[i] : rng() % 100);
    for (auto& b : c.secret) b = static_cast<std::uint8_t>(rng());
    // Cycles through the three algorithms, so 48 cases give 16 for each. A listed length always
    // meets the same algorithm, the one at its index modulo 3.
    c.algorithm = static_cast<TotpAlgorithm>(i % 3);
    c.digits = static_cast<std::uint32_t>(6 + rng() % 3);
    // The 1 + keeps the period from being 0, which is refused; the range is 1 to 600.
    c.period = 1 + rng() % 600;
    // Times stay below 2^36, which reaches well past the 32-bit range.
    c.time = rng() % (std::uint64_t{1} << 36);
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(TotpCode, MatchesOathtoolForRandomSecretsAndTimes) {
  // 48 cases are the twelve listed key lengths plus 36 random ones.
  for (const RandomCase& c : random_cases(48, 0x70'7b'01)) {
    SCOPED_TRACE(::testing::Message() << "algorithm " << static_cast<int>(c.algorithm) << " key bytes "
                                      << c.secret.size() << " digits " << c.digits << " period " << c.period << " time "
                                      << c.time);
    const std::string code = code_at(config(c.secret, c.algorithm, c.digits, c.period), c.time);
    // A code must be padded with leading zeros to the full number of digits. Checked apart from
    // the comparison, so a wrong length is reported as such.
    EXPECT_EQ(code.size(), c.digits);
    EXPECT_EQ(code, oathtool_code(c.algorithm, codec::hex_encode(c.secret), false, c.time, c.period, c.digits));
  }
}

// The same secret typed as Base32 (padded, as the base32 tool writes it) reaches the same code.
TEST(TotpCode, Base32SecretsMatchOathtool) {
  // Twelve cases are exactly the listed lengths. With the empty key skipped, eleven remain, from 1
  // to 200 bytes.
  for (RandomCase& c : random_cases(12, 0xb32)) {
    if (c.secret.empty()) continue;
    // -w0 turns off the tool's line wrapping, so a long key stays one line that can be handed to
    // oathtool as a single argument.
    const std::string text = run_command({"base32", "-w0"}, std::string(c.secret.begin(), c.secret.end())).out;
    SCOPED_TRACE(text);
    auto secret = decode_base32_secret(text);
    ASSERT_TRUE(secret) << secret.error().message();
    // Once the decoded bytes are known to equal the original key, the code below can be computed
    // from either.
    ASSERT_TRUE(secret->equals(c.secret));
    EXPECT_EQ(code_at(config(c.secret, c.algorithm, c.digits, c.period), c.time),
              oathtool_code(c.algorithm, text, true, c.time, c.period, c.digits));
  }
}

TEST(TotpCode, RefusesDigitsOutsideSixToEightAndAZeroPeriod) {
  struct Case {
    std::uint32_t digits;
    std::uint64_t period;
    std::string error;
  };
  // Digit and period failures from totp_code both carry the "Invalid TOTP secret: " prefix,
  // although the secret itself is fine. check_period, tested below, returns the bare text.
  for (const Case& c : std::vector<Case>{
           {5, 30, "Invalid TOTP secret: Invalid TOTP digits: 5 (expected 6-8)"},
           {9, 30, "Invalid TOTP secret: Invalid TOTP digits: 9 (expected 6-8)"},
           {0, 30, "Invalid TOTP secret: Invalid TOTP digits: 0 (expected 6-8)"},
           {5, 0, "Invalid TOTP secret: Invalid TOTP digits: 5 (expected 6-8)"},  // digits are checked first
           {6, 0, "Invalid TOTP secret: Invalid TOTP period: 0"},
       }) {
    auto code = totp_code(config(bytes("k"), TotpAlgorithm::SHA256, c.digits, c.period), 1000);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message(), c.error);
  }
  EXPECT_EQ(check_period(0).error().message(), "Invalid TOTP period: 0");
  EXPECT_TRUE(check_period(1));
  // Only zero is refused; there is no upper limit.
  EXPECT_TRUE(check_period(kMaxTime));
}

TEST(TotpError, EachKindHasItsPrefix) {
  EXPECT_EQ(totp_error(TotpErrorKind::InvalidSecret, "x").message(), "Invalid TOTP secret: x");
  EXPECT_EQ(totp_error(TotpErrorKind::InvalidUri, "x").message(), "Invalid otpauth URI: x");
  // The cause has a cause of its own, to see how nested errors are joined. The outer cause's text
  // becomes part of the new message, and its inner cause appears only in chain(), so no text is
  // repeated.
  const Error cause("clock unreadable", Error("root cause"));
  const Error e = totp_error(TotpErrorKind::SystemTime, cause);
  EXPECT_EQ(e.message(), "System time error: clock unreadable");
  EXPECT_EQ(e.chain(), "System time error: clock unreadable: root cause");
}

// ---- Base32 secrets ----

TEST(DecodeBase32Secret, TypedFormsGiveThePlainBytes) {
  // Ten bytes are 80 bits, exactly sixteen Base32 symbols, so this secret needs no padding.
  const std::string hello = "Hello!\xde\xad\xbe\xef";
  struct Case {
    std::string text;
    std::string bytes;
  };
  // Letters match in either case, and whitespace is dropped wherever it stands, including the
  // no-break space, the ideographic space and the line separator. Padding at the end is optional
  // and its amount isn't checked: four "=" after a complete group are accepted. A text with
  // nothing but spaces and padding gives an empty secret, not an error.
  for (const Case& c : std::vector<Case>{
           {"JBFHX9CSUMMI2IFV", hello},
           {"jbswy3dpehpk3pxp", hello},
           {"JbSw y3Dp EHPK 3pxp", hello},
           {"\tjbsw\ny3dp\r\nehpk\v3pxp\f ", hello},
           {"JBSW" + utf8(0xA0) + "Y3DP" + utf8(0x3000) + "EHPK" + utf8(0x2028) + "3PXP" + utf8(0x205F), hello},
           {"JBFHX9CSUMMI2IFV====", hello},
           {"MFRGG", "abc"},
           {"mfrgg===", "abc"},
           {"MF RG G =", "abc"},
           {"", ""},
           {" \t== ", ""},
       }) {
    SCOPED_TRACE(c.text);
    auto secret = decode_base32_secret(c.text);
    ASSERT_TRUE(secret) << secret.error().message();
    EXPECT_EQ(secret->view(), c.bytes);
  }
}

TEST(DecodeBase32Secret, MalformedTextsNameTheKindAndCleanedPosition) {
  struct Case {
    std::string text;
    std::string detail;
  };
  // Positions start at 0 and are counted after whitespace is dropped, so " a 1" fails at 1. A
  // length error names the last symbol: "AAA" is 15 bits, one byte with 7 left over, which no
  // encoder produces, and it is reported at 2. Leftover bits must be zero: "MFRGH" is 25 bits for
  // three bytes, and H (00111) ends in a 1, while G (00110) in "MFRGG" ends in a 0.
  for (const Case& c : std::vector<Case>{
           {"JBSWY3DPEHPK3PX0", "invalid symbol at 15"},
           {"1AAA", "invalid symbol at 0"},
           {"AA8A", "invalid symbol at 2"},
           {"AAAA9AAA", "invalid symbol at 4"},
           {" a 1", "invalid symbol at 1"},  // positions count the cleaned text
           {"AAAA" + utf8(0xE9) + "AAA", "invalid symbol at 4"},  // one character, two bytes
           {"MF=RG===", "invalid symbol at 2"},  // an "=" inside is no padding
           {"A", "invalid length at 0"},
           {"AAA", "invalid length at 2"},
           {"AAAAAA", "invalid length at 5"},
           {"AAAAAAAAA", "invalid length at 8"},
           {"a = = =", "invalid length at 0"},
           {"AB", "non-zero trailing bits at 1"},
           {"MFRGH", "non-zero trailing bits at 4"},
       }) {
    SCOPED_TRACE(c.text);
    auto secret = decode_base32_secret(c.text);
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().message(), "Invalid TOTP secret: Failed to decode Base32: " + c.detail);
  }
}

// ---- otpauth URIs ----

const std::string kSecret = "secret=JBFHX9CSUMMI2IFV";
// What kSecret decodes to, and the expected secret of each row that doesn't name another.
const Bytes kSecretBytes = bytes("Hello!\xde\xad\xbe\xef");

TEST(ParseOtpauthUri, ReadsLabelAndParameters) {
  // The defaults are what the parser gives when a parameter is absent, so a row lists only the
  // fields up to the last one it changes.
  struct Case {
    std::string uri;
    // The label is percent-decoded before it is split at the first colon: "Example%3Aalice"
    // splits, and "A:b:c" leaves "b:c" as the account. Without a colon the issuer is "Unknown". An
    // issuer parameter replaces the label's, even when empty, but one that doesn't decode to valid
    // UTF-8, such as %FF, is ignored.
    std::string issuer, account;
    // The algorithm name must match exactly. "sha256" in lower case and "MD5" are not refused but
    // fall back to SHA1.
    TotpAlgorithm algorithm = TotpAlgorithm::SHA1;
    // A number may start with one "+" and have leading zeros, so "+7" is 7 and "008" is 8. Text
    // that can't be read as a 32-bit number, such as "-7", "%207" or 4294967296, counts as absent
    // and gives 6.
    std::uint32_t digits = 6;
    // Read like the digits but with 64 bits: 18446744073709551615 is accepted, and one more no
    // longer fits and gives 30.
    std::uint64_t period = 30;
    Bytes secret = kSecretBytes;
  };
  using enum TotpAlgorithm;
  const std::string p = "otpauth://totp/";
  // An escape without two hex digits stays as text: in "%%41" the first "%" remains and "%41"
  // becomes "A". A "+" is not turned into a space. Only the first "?" ends the label, so an issuer
  // may contain one, and parameter names are case-sensitive.
  for (const Case& c : std::vector<Case>{
           {p + "ACME%20Co:john@example.com?" + kSecret + "&issuer=ACME%20Co&algorithm=SHA256&digits=8&period=60",
            "ACME Co", "john@example.com", SHA256, 8, 60},
           // the label
           {p + "alice?" + kSecret, "Unknown", "alice"},
           {p + "Example%3Aalice?" + kSecret, "Example", "alice"},
           {p + "Example:?" + kSecret, "Example", ""},
           {p + "A:b:c?" + kSecret, "A", "b:c"},
           {p + " A : b ?" + kSecret, " A ", " b "},
           {p + "?" + kSecret, "Unknown", ""},
           {p + "%%41?" + kSecret, "Unknown", "%A"},
           {p + "caf%C3%a9?" + kSecret + "&issuer=a?b", "a?b", "café"},
           // the issuer and how pieces are read
           {p + "Label:alice?" + kSecret + "&issuer=Param", "Param", "alice"},
           {p + "Label:alice?" + kSecret + "&issuer=", "", "alice"},
           {p + "Label:alice?issuer&" + kSecret, "Label", "alice"},
           {p + "Label:alice?" + kSecret + "&issuer=%FF", "Label", "alice"},
           {p + "Label:alice?" + kSecret + "&%FF=x&Issuer=X&issuer=A+B%2bC%zz%4", "A+B+C%zz%4", "alice"},
           {p + "a?" + kSecret + "&issuer=one&issuer=two", "two", "a"},
           // the algorithm
           {p + "a?" + kSecret + "&algorithm=SHA512", "Unknown", "a", SHA512},
           {p + "a?" + kSecret + "&algorithm=SHA1", "Unknown", "a", SHA1},
           {p + "a?" + kSecret + "&algorithm=sha256", "Unknown", "a", SHA1},
           {p + "a?" + kSecret + "&algorithm=MD5", "Unknown", "a", SHA1},
           // the digits
           {p + "a?" + kSecret + "&digits=7", "Unknown", "a", SHA1, 7},
           {p + "a?" + kSecret + "&digits=+7", "Unknown", "a", SHA1, 7},
           {p + "a?" + kSecret + "&digits=008", "Unknown", "a", SHA1, 8},
           {p + "a?" + kSecret + "&digits=abc", "Unknown", "a", SHA1, 6},
           {p + "a?" + kSecret + "&digits=", "Unknown", "a", SHA1, 6},
           {p + "a?" + kSecret + "&digits=+", "Unknown", "a", SHA1, 6},
           {p + "a?" + kSecret + "&digits=-7", "Unknown", "a", SHA1, 6},
           {p + "a?" + kSecret + "&digits=%207", "Unknown", "a", SHA1, 6},
           {p + "a?" + kSecret + "&digits=4294967296", "Unknown", "a", SHA1, 6},
           // the period
           {p + "a?" + kSecret + "&period=+45", "Unknown", "a", SHA1, 6, 45},
           {p + "a?" + kSecret + "&period=1", "Unknown", "a", SHA1, 6, 1},
           {p + "a?" + kSecret + "&period=18446744073709551615", "Unknown", "a", SHA1, 6, kMaxTime},
           {p + "a?" + kSecret + "&period=18446744073709551616", "Unknown", "a", SHA1, 6, 30},
           {p + "a?" + kSecret + "&period=abc", "Unknown", "a", SHA1, 6, 30},
           {p + "a?" + kSecret + "&period=-1", "Unknown", "a", SHA1, 6, 30},
           {p + "a?" + kSecret + "&period=", "Unknown", "a", SHA1, 6, 30},
           // the secret: the last one wins, percent-decoded before Base32; empty is no bytes
           {p + "a?secret=MFRGG&" + kSecret, "Unknown", "a"},
           {p + "a?" + kSecret + "&secret=mf%72g%67", "Unknown", "a", SHA1, 6, 30, bytes("abc")},
           {p + "a?" + kSecret + "&secret=%FF", "Unknown", "a"},
           {p + "a?secret=&x=1", "Unknown", "a", SHA1, 6, 30, Bytes{}},
       }) {
    SCOPED_TRACE(c.uri);
    auto parsed = parse_otpauth_uri(c.uri);
    ASSERT_TRUE(parsed) << parsed.error().message();
    // Compares the readable forms, so a mismatch prints both configurations in full.
    EXPECT_EQ(describe(*parsed), describe({SecretBytes(c.secret.begin(), c.secret.end()), c.algorithm, c.digits,
                                           c.period, c.issuer, c.account}));
  }
}

// Some rows contain two faults to pin down which is reported: a bad label comes before a bad
// secret, a bad secret before bad digits, and bad digits before a zero period.
TEST(ParseOtpauthUri, RefusalsComeInStepOrder) {
  const std::string p = "otpauth://totp/";
  const std::string prefix = "Invalid otpauth URI: URI must start with otpauth://totp/";
  const std::string missing = "Invalid otpauth URI: Missing 'secret' parameter";
  const std::string label = "Invalid otpauth URI: Invalid URL encoding in label";
  const std::string bad_secret = "Invalid TOTP secret: Failed to decode Base32: invalid symbol at 15";
  struct Case {
    std::string uri;
    std::string error;
  };
  // "secret" without "=", "Secret" with a capital and a value that isn't valid UTF-8 each count as
  // no secret at all. A number that can be read but is out of range is refused, so "digits=+0009"
  // fails as 9, whereas unreadable digits quietly become 6.
  for (const Case& c : std::vector<Case>{
           {"otpauth://hotp/alice?" + kSecret + "&counter=1", prefix},
           {"OTPAUTH://TOTP/alice?" + kSecret, prefix},
           {"otpauth://totp", prefix},
           {" " + p + "alice?" + kSecret, prefix},
           {"", prefix},
           {p + "alice", missing},
           {p + "alice?issuer=x&secret", missing},
           {p + "alice?Secret=JBFHX9CSUMMI2IFV", missing},
           {p + "alice?secret=%C3", missing},
           {p + "%FF?" + kSecret, label},
           {p + "ok:%C3?secret=1", label},  // the label before the secret
           {p + "alice?secret=JBRUF4RFHVWA9RB8", bad_secret},
           {p + "alice?secret=JBRUF4RFHVWA9RB8&digits=10&period=0", bad_secret},
           {p + "alice?" + kSecret + "&digits=10", "Invalid otpauth URI: Invalid digits value: 10 (must be 6-8)"},
           {p + "alice?" + kSecret + "&digits=5", "Invalid otpauth URI: Invalid digits value: 5 (must be 6-8)"},
           {p + "alice?" + kSecret + "&digits=+0009", "Invalid otpauth URI: Invalid digits value: 9 (must be 6-8)"},
           {p + "alice?" + kSecret + "&digits=0&period=0",
            "Invalid otpauth URI: Invalid digits value: 0 (must be 6-8)"},
           {p + "alice?" + kSecret + "&period=0", "Invalid otpauth URI: Invalid TOTP period: 0"},
           {p + "alice?" + kSecret + "&period=+000", "Invalid otpauth URI: Invalid TOTP period: 0"},
       }) {
    SCOPED_TRACE(c.uri);
    auto parsed = parse_otpauth_uri(c.uri);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), c.error);
  }
}

// ---- validation of a typed code ----

TEST(ValidateTotpSetup, AcceptsOneStepEitherSideOnly) {
  const TotpConfig c = config(bytes("validation key"), TotpAlgorithm::SHA256, 6, 30);
  // Five seconds into a step, since 1700000010 is a multiple of 30. Moving by whole periods
  // therefore lands five seconds into the neighbouring steps.
  const std::uint64_t t = 1'700'000'015;
  struct Case {
    std::int64_t steps;
    bool valid;
  };
  for (const Case& k : std::vector<Case>{{-2, false}, {-1, true}, {0, true}, {1, true}, {2, false}}) {
    SCOPED_TRACE(k.steps);
    // A negative offset becomes a huge unsigned number in the addition, which wraps round to the
    // intended earlier time: -1 gives t - 30.
    const std::string code = code_at(c, t + k.steps * 30);
    EXPECT_EQ(verdict(validate_totp_setup(c, code, t)), k.valid ? "valid" : "invalid");
  }
  const std::string now = code_at(c, t);
  // Each text contains the right code or part of it, or is empty. A wrong length is simply an
  // invalid code, not an error, and nothing is trimmed or padded to fit.
  for (const std::string& other_length : {now + "0", now.substr(0, 5), std::string(), "0" + now}) {
    EXPECT_EQ(verdict(validate_totp_setup(c, other_length, t)), "invalid") << other_length;
  }
}

TEST(ValidateTotpSetup, NeighbouringStepsSaturateAtBothEnds) {
  // kMaxTime is 15 more than a multiple of 30, so kMaxTime - 10 lies five seconds into the last
  // step there is. Eight digits make it less likely that two steps share a code by chance.
  const Bytes key = bytes("edge key");
  // t + period would wrap to 19 (step 0); saturated it stays in the last step.
  const TotpConfig thirty = config(key, TotpAlgorithm::SHA1, 8, 30);
  EXPECT_EQ(verdict(validate_totp_setup(thirty, code_at(thirty, 0), kMaxTime - 10)), "invalid");
  // kMaxTime - 40 is exactly one period earlier, so the step before is still accepted at the top
  // of the range.
  EXPECT_EQ(verdict(validate_totp_setup(thirty, code_at(thirty, kMaxTime - 40), kMaxTime - 10)), "valid");
  // t - period would wrap to the top of the range; saturated it is time 0.
  EXPECT_EQ(verdict(validate_totp_setup(thirty, code_at(thirty, kMaxTime - 19), 10)), "invalid");
  // The longest period: the next step is the one at the end of time.
  const TotpConfig longest = config(key, TotpAlgorithm::SHA1, 8, kMaxTime);
  // Time 5 is in step 0, and 5 + kMaxTime saturates to kMaxTime, which divided by the period is
  // step 1. The code for that step is therefore inside the window.
  EXPECT_EQ(verdict(validate_totp_setup(longest, code_at(longest, kMaxTime), 5)), "valid");
}

TEST(ValidateTotpSetup, ReadsTheClockInWholeSeconds) {
  hollistern::testing::FakeClock clock;
  const TotpConfig c = config(bytes("clock key"), TotpAlgorithm::SHA512, 7, 30);
  // The fake clock starts on a 30-second boundary, which the advances below rely on.
  const std::uint64_t start = clock.unix_millis() / 1000;
  const std::string code = code_at(c, start);
  EXPECT_EQ(verdict(validate_totp_setup(c, code, clock)), "valid");
  // 59.999 seconds must count as 59, which is in the next step, where the old code is still
  // accepted. Rounded up to 60 it would be two steps on and refused.
  clock.advance(std::chrono::milliseconds(30'000 * 2 - 1));  // still within the next step
  EXPECT_EQ(verdict(validate_totp_setup(c, code, clock)), "valid");
  // Now 119.999 seconds after the start, in the third step after the code's own, so outside the
  // window.
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(verdict(validate_totp_setup(c, code, clock)), "invalid");
}

TEST(ValidateTotpSetup, ReturnsTheCodeError) {
  // The first configuration has too many digits, the second a zero period. Both must come back as
  // errors, since a plain "invalid" would blame the typed code for a configuration that can't
  // produce one.
  for (const TotpConfig& c :
       {config(bytes("k"), TotpAlgorithm::SHA1, 9, 30), config(bytes("k"), TotpAlgorithm::SHA1, 6, 0)}) {
    auto valid = validate_totp_setup(c, "123456", 1000);
    ASSERT_FALSE(valid);
    // Checks only the part of the text that both failures share.
    EXPECT_TRUE(valid.error().message().starts_with("Invalid TOTP secret: Invalid TOTP ")) << valid.error().message();
  }
}

}  // namespace
}  // namespace hollistern::enclave::totp
