// ML-KEM-768: the module-lattice KEM built from K-PKE (key generation, encryption, decryption over
// R_q = Z_q[X]/(X^256 + 1) in the NTT domain) plus the transform that turns it into a KEM with
// implicit rejection. Hashing is OpenSSL's SHA-3 family; everything else is here.
#include "hollistern/crypto/mlkem768.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "hollistern/log.h"

namespace hollistern::crypto::mlkem768 {
namespace {

constexpr Logger kLog("[ML-KEM] ");

// ---- Parameters of ML-KEM-768 -------------------------------------------------------------------

// Coefficients per polynomial and the prime modulus; q = 13 * 256 + 1 makes the 256th roots of
// unity exist, so multiplication runs through a 7-layer NTT.
constexpr std::size_t kN = 256;
constexpr std::uint32_t kQ = 3329;
// 17 is the primitive 256th root of unity mod q that the NTT is defined over.
constexpr std::uint32_t kZeta = 17;
// Module rank: vectors of three polynomials, the 768 in the name.
constexpr std::size_t kK = 3;
// Bits kept per coefficient of the ciphertext's u and v parts.
constexpr unsigned kDu = 10;
constexpr unsigned kDv = 4;
// Coefficients of t and s are stored at full width (q < 2^12).
constexpr unsigned kFullBits = 12;
// Both noise distributions are the centred binomial with eta = 2, which needs 64 * eta PRF bytes.
constexpr std::size_t kPrfBytes = 64 * 2;

constexpr std::size_t kSymBytes = 32;  // seeds, hashes, messages and the shared secret
constexpr std::size_t kPolyBytes = kN * kFullBits / 8;
constexpr std::size_t kPolyVecBytes = kK * kPolyBytes;
constexpr std::size_t kUBytes = kN * kDu / 8;
constexpr std::size_t kVBytes = kN * kDv / 8;

// Layout of the KEM secret key: dk_PKE ‖ ek ‖ H(ek) ‖ z.
constexpr std::size_t kSkPublicKeyOffset = kPolyVecBytes;
constexpr std::size_t kSkHashOffset = kSkPublicKeyOffset + kPublicKeyBytes;
constexpr std::size_t kSkZOffset = kSkHashOffset + kSymBytes;

static_assert(kPublicKeyBytes == kPolyVecBytes + kSymBytes);
static_assert(kCiphertextBytes == kK * kUBytes + kVBytes);
static_assert(kSecretKeyBytes == kSkZOffset + kSymBytes);
static_assert(kSeedBytes == 2 * kSymBytes && kMessageBytes == kSymBytes && kSharedSecretBytes == kSymBytes);

// ---- Memory hygiene -----------------------------------------------------------------------------

// Bytes that hold a secret (seeds, messages, derived keys) and wipe themselves when they go.
template <std::size_t Size>
struct SecretBytes {
  std::array<std::uint8_t, Size> b{};
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { secure_wipe(b.data(), b.size()); }
};

// A polynomial with coefficients in [0, q). Almost every polynomial here is secret or derived from
// one, so all of them wipe themselves rather than leave the choice to each call site.
struct Poly {
  std::array<std::uint16_t, kN> c{};
  Poly() = default;
  Poly(const Poly&) = default;
  Poly& operator=(const Poly&) = default;
  ~Poly() { secure_wipe(c.data(), sizeof c); }
};
using PolyVec = std::array<Poly, kK>;

// ---- Arithmetic mod q, free of secret-dependent branches and divisions --------------------------

// Barrett division: x * floor(2^40 / q) / 2^40 underestimates x / q by less than one for every
// 32-bit x, so one constant-time correction makes the quotient exact.
constexpr unsigned kBarrettShift = 40;
constexpr std::uint64_t kBarrettFactor = (std::uint64_t{1} << kBarrettShift) / kQ;

// x - q if x >= q, for x < 2q.
constexpr std::uint16_t reduce_once(std::uint32_t x) {
  std::int32_t t = static_cast<std::int32_t>(x) - static_cast<std::int32_t>(kQ);
  t += (t >> 31) & static_cast<std::int32_t>(kQ);
  return static_cast<std::uint16_t>(t);
}

// floor(x / q).
constexpr std::uint32_t divide_by_q(std::uint32_t x) {
  auto quotient = static_cast<std::uint32_t>((std::uint64_t{x} * kBarrettFactor) >> kBarrettShift);
  const std::uint32_t remainder = x - quotient * kQ;  // in [0, 2q)
  quotient += (kQ - 1 - remainder) >> 31;  // wraps, setting the top bit, iff remainder >= q
  return quotient;
}
static_assert(divide_by_q(0xFFFFFFFF) == 0xFFFFFFFFu / kQ && divide_by_q(kQ * kQ - 1) == kQ - 1);

// x mod q.
constexpr std::uint16_t reduce(std::uint32_t x) { return static_cast<std::uint16_t>(x - divide_by_q(x) * kQ); }

constexpr std::uint16_t add(std::uint16_t a, std::uint16_t b) { return reduce_once(std::uint32_t{a} + b); }
constexpr std::uint16_t sub(std::uint16_t a, std::uint16_t b) { return reduce_once(std::uint32_t{a} + kQ - b); }
constexpr std::uint16_t mul(std::uint16_t a, std::uint16_t b) { return reduce(std::uint32_t{a} * b); }

constexpr std::uint16_t pow_mod(std::uint32_t base, unsigned exponent) {
  std::uint32_t result = 1;
  for (unsigned i = 0; i < exponent; ++i) result = result * base % kQ;
  return static_cast<std::uint16_t>(result);
}

constexpr unsigned bit_reverse7(unsigned i) {
  unsigned r = 0;
  for (unsigned bit = 0; bit < 7; ++bit) r |= ((i >> bit) & 1) << (6 - bit);
  return r;
}

// zeta^BitRev7(i): the twiddle factors in the order the NTT layers consume them.
constexpr std::array<std::uint16_t, 128> kZetas = [] {
  std::array<std::uint16_t, 128> z{};
  for (unsigned i = 0; i < z.size(); ++i) z[i] = pow_mod(kZeta, bit_reverse7(i));
  return z;
}();

// zeta^(2 BitRev7(i) + 1): the NTT domain is 128 degree-one residues mod X^2 - gamma_i.
constexpr std::array<std::uint16_t, 128> kGammas = [] {
  std::array<std::uint16_t, 128> g{};
  for (unsigned i = 0; i < g.size(); ++i) g[i] = pow_mod(kZeta, 2 * bit_reverse7(i) + 1);
  return g;
}();

// 128^-1 mod q undoes the factor that the seven inverse butterfly layers leave behind.
constexpr std::uint16_t kInverseNttScale = 3303;
static_assert(kInverseNttScale * 128 % kQ == 1);

void ntt(Poly& f) {
  std::size_t k = 1;
  for (std::size_t len = kN / 2; len >= 2; len /= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint16_t zeta = kZetas[k++];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = mul(zeta, f.c[j + len]);
        f.c[j + len] = sub(f.c[j], t);
        f.c[j] = add(f.c[j], t);
      }
    }
  }
}

void inverse_ntt(Poly& f) {
  std::size_t k = kZetas.size() - 1;
  for (std::size_t len = 2; len <= kN / 2; len *= 2) {
    for (std::size_t start = 0; start < kN; start += 2 * len) {
      const std::uint16_t zeta = kZetas[k--];
      for (std::size_t j = start; j < start + len; ++j) {
        const std::uint16_t t = f.c[j];
        f.c[j] = add(t, f.c[j + len]);
        f.c[j + len] = mul(zeta, sub(f.c[j + len], t));
      }
    }
  }
  for (auto& x : f.c) x = mul(x, kInverseNttScale);
}

// acc += a * b for a, b in the NTT domain: 128 products of linear polynomials mod X^2 - gamma.
void multiply_accumulate(Poly& acc, const Poly& a, const Poly& b) {
  for (std::size_t i = 0; i < kN / 2; ++i) {
    const std::uint32_t a0 = a.c[2 * i], a1 = a.c[2 * i + 1];
    const std::uint32_t b0 = b.c[2 * i], b1 = b.c[2 * i + 1];
    // Both sums stay below 2 q^2 < 2^25, well inside what reduce() accepts.
    const std::uint16_t c0 = reduce(a0 * b0 + std::uint32_t{reduce(a1 * b1)} * kGammas[i]);
    const std::uint16_t c1 = reduce(a0 * b1 + a1 * b0);
    acc.c[2 * i] = add(acc.c[2 * i], c0);
    acc.c[2 * i + 1] = add(acc.c[2 * i + 1], c1);
  }
}

void add_to(Poly& acc, const Poly& f) {
  for (std::size_t i = 0; i < kN; ++i) acc.c[i] = add(acc.c[i], f.c[i]);
}

void subtract_from(Poly& acc, const Poly& f) {
  for (std::size_t i = 0; i < kN; ++i) acc.c[i] = sub(acc.c[i], f.c[i]);
}

// ---- Encodings ----------------------------------------------------------------------------------

// round(2^d x / q) mod 2^d. q is odd, so the quotient is never exactly halfway and adding
// floor(q / 2) before dividing rounds correctly.
void compress(Poly& f, unsigned d) {
  const std::uint32_t mask = (std::uint32_t{1} << d) - 1;
  for (auto& x : f.c) x = static_cast<std::uint16_t>(divide_by_q((std::uint32_t{x} << d) + kQ / 2) & mask);
}

// round(q y / 2^d), halves rounding up.
void decompress(Poly& f, unsigned d) {
  for (auto& y : f.c) y = static_cast<std::uint16_t>((std::uint32_t{y} * kQ + (std::uint32_t{1} << (d - 1))) >> d);
}

// Packs 256 d-bit values, least significant bit first, into 32 d bytes.
void byte_encode(const Poly& f, unsigned d, std::span<std::uint8_t> out) {
  std::uint32_t bits = 0;
  unsigned count = 0;
  std::size_t pos = 0;
  for (const std::uint16_t x : f.c) {
    bits |= std::uint32_t{x} << count;
    count += d;
    for (; count >= 8; count -= 8, bits >>= 8) out[pos++] = static_cast<std::uint8_t>(bits);
  }
}

// The inverse of byte_encode, leaving each value as read (below 2^d, not yet reduced mod q).
Poly byte_decode(std::span<const std::uint8_t> in, unsigned d) {
  Poly f;
  const std::uint32_t mask = (std::uint32_t{1} << d) - 1;
  std::uint32_t bits = 0;
  unsigned count = 0;
  std::size_t pos = 0;
  for (auto& x : f.c) {
    for (; count < d; count += 8) bits |= std::uint32_t{in[pos++]} << count;
    x = static_cast<std::uint16_t>(bits & mask);
    bits >>= d;
    count -= d;
  }
  return f;
}

// A 12-bit encoding read as integers mod q; a value of q or more wraps, as decoding must for keys
// that were never checked (the public key inside a secret key).
Poly decode_full(std::span<const std::uint8_t> in) {
  Poly f = byte_decode(in, kFullBits);
  for (auto& x : f.c) x = reduce_once(x);
  return f;
}

// ---- Hashing: OpenSSL's SHA-3 family ------------------------------------------------------------

enum class Hash : std::size_t { kSha3_256, kSha3_512, kShake128, kShake256 };

[[noreturn]] void openssl_failed(std::string_view step) {
  kLog.line("OpenSSL SHA-3 failed while {}; stopping rather than produce a wrong key", step);
  std::abort();
}

// The four algorithms are fetched once per process: they are immutable and safe to share between
// threads, and fetching them on every hash call would take a provider lock each time.
const EVP_MD* algorithm(Hash hash) {
  static const std::array<EVP_MD*, 4> fetched = {
      EVP_MD_fetch(nullptr, "SHA3-256", nullptr),
      EVP_MD_fetch(nullptr, "SHA3-512", nullptr),
      EVP_MD_fetch(nullptr, "SHAKE128", nullptr),
      EVP_MD_fetch(nullptr, "SHAKE256", nullptr),
  };
  const EVP_MD* md = fetched[static_cast<std::size_t>(hash)];
  if (md == nullptr) openssl_failed("fetching a SHA-3 algorithm");
  return md;
}

// Hashes the concatenation of `parts` into all of `out`; for SHAKE, `out`'s size is the output
// length. OpenSSL 3.0 squeezes a SHAKE only once per context, so callers that may need more output
// ask again with a longer `out` (the shorter output is a prefix of the longer one).
void hash(Hash kind, std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t> out) {
  const EVP_MD* md = algorithm(kind);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) openssl_failed("starting a hash");
  for (const auto part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) openssl_failed("hashing");
  }
  const bool xof = kind == Hash::kShake128 || kind == Hash::kShake256;
  const bool done = xof ? EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()) == 1
                        : out.size() == static_cast<std::size_t>(EVP_MD_get_size(md)) &&
                              EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr) == 1;
  if (!done) openssl_failed("finishing a hash");
}

using Bytes32 = std::span<const std::uint8_t, kSymBytes>;

// H: SHA3-256, used to bind the public key into the KEM.
std::array<std::uint8_t, kSymBytes> hash_h(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, kSymBytes> out{};
  hash(Hash::kSha3_256, {data}, out);
  return out;
}

// G: SHA3-512, split by callers into two 32-byte halves.
void hash_g(std::initializer_list<std::span<const std::uint8_t>> parts, std::span<std::uint8_t, 2 * kSymBytes> out) {
  hash(Hash::kSha3_512, parts, out);
}

// J: SHAKE256 to 32 bytes, the implicit-rejection secret.
void hash_j(Bytes32 z, std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t, kSymBytes> out) {
  hash(Hash::kShake256, {z, ciphertext}, out);
}

// ---- Sampling -----------------------------------------------------------------------------------

// SHAKE128's rate: one block of output per Keccak permutation.
constexpr std::size_t kShake128BlockBytes = 168;
// Three blocks give 336 candidates for the 256 coefficients at an acceptance rate of 3329/4096,
// enough for all but about one matrix entry in a hundred; the rest are recomputed with twice the
// output, since OpenSSL 3.0 cannot squeeze an XOF further once it has been finalised.
constexpr std::size_t kSampleFirstBytes = 3 * kShake128BlockBytes;
static_assert(kSampleFirstBytes % 3 == 0, "the stream is consumed three bytes at a time");

// Entry (row, column) of the public matrix A (NTT domain), expanded from rho by rejection
// sampling. rho is public, so the data-dependent loop leaks nothing.
Poly matrix_entry(Bytes32 rho, std::size_t row, std::size_t column) {
  const std::array<std::uint8_t, 2> index = {static_cast<std::uint8_t>(column), static_cast<std::uint8_t>(row)};
  for (std::size_t length = kSampleFirstBytes;; length *= 2) {
    std::vector<std::uint8_t> stream(length);
    hash(Hash::kShake128, {rho, index}, stream);
    Poly a;
    std::size_t filled = 0;
    for (std::size_t pos = 0; pos + 3 <= stream.size() && filled < kN; pos += 3) {
      const std::uint16_t d1 = static_cast<std::uint16_t>(stream[pos] | ((stream[pos + 1] & 0x0F) << 8));
      const std::uint16_t d2 = static_cast<std::uint16_t>((stream[pos + 1] >> 4) | (stream[pos + 2] << 4));
      if (d1 < kQ) a.c[filled++] = d1;
      if (d2 < kQ && filled < kN) a.c[filled++] = d2;
    }
    if (filled == kN) return a;
  }
}

// A noise polynomial from the centred binomial distribution with eta = 2, drawn from
// PRF(seed, counter) = SHAKE256(seed ‖ counter): each coefficient is (b0 + b1) - (b2 + b3) mod q
// over four consecutive bits.
Poly sample_noise(Bytes32 seed, std::uint8_t counter) {
  SecretBytes<kPrfBytes> bits;
  hash(Hash::kShake256, {seed, std::span(&counter, 1)}, bits.b);
  Poly f;
  for (std::size_t i = 0; i < kN; ++i) {
    const unsigned nibble = (bits.b[i / 2] >> (4 * (i % 2))) & 0x0F;
    const auto x = static_cast<std::int32_t>((nibble & 1) + ((nibble >> 1) & 1));
    const auto y = static_cast<std::int32_t>(((nibble >> 2) & 1) + ((nibble >> 3) & 1));
    std::int32_t v = x - y;
    v += (v >> 31) & static_cast<std::int32_t>(kQ);
    f.c[i] = static_cast<std::uint16_t>(v);
  }
  return f;
}

// ---- K-PKE, the public-key encryption underneath ------------------------------------------------

// Writes the encryption key t ‖ rho to `ek` and the decryption key s (NTT domain) to `dk_pke`.
void pke_keygen(Bytes32 d, std::span<std::uint8_t, kPublicKeyBytes> ek, std::span<std::uint8_t, kPolyVecBytes> dk_pke) {
  // The rank is hashed in so that seeds cannot be shared between parameter sets.
  const std::uint8_t rank = kK;
  SecretBytes<2 * kSymBytes> rho_sigma;
  hash_g({d, std::span(&rank, 1)}, rho_sigma.b);
  const Bytes32 rho(rho_sigma.b.data(), kSymBytes);
  const Bytes32 sigma(rho_sigma.b.data() + kSymBytes, kSymBytes);

  std::uint8_t counter = 0;
  PolyVec s;
  for (auto& p : s) {
    p = sample_noise(sigma, counter++);
    ntt(p);
  }
  for (std::size_t i = 0; i < kK; ++i) {
    Poly t = sample_noise(sigma, counter++);  // e_i, in the NTT domain it is t_i's starting value
    ntt(t);
    for (std::size_t j = 0; j < kK; ++j) multiply_accumulate(t, matrix_entry(rho, i, j), s[j]);
    byte_encode(t, kFullBits, ek.subspan(i * kPolyBytes, kPolyBytes));
  }
  std::memcpy(ek.data() + kPolyVecBytes, rho.data(), kSymBytes);
  for (std::size_t i = 0; i < kK; ++i) byte_encode(s[i], kFullBits, dk_pke.subspan(i * kPolyBytes, kPolyBytes));
}

// Encrypts the 32-byte `message` under `ek` with the randomness `r`: the same inputs always give
// the same ciphertext, which is what decapsulation's re-encryption check relies on.
void pke_encrypt(std::span<const std::uint8_t, kPublicKeyBytes> ek, Bytes32 message, Bytes32 r,
                 std::span<std::uint8_t, kCiphertextBytes> out) {
  const Bytes32 rho(ek.data() + kPolyVecBytes, kSymBytes);
  std::uint8_t counter = 0;
  PolyVec y;
  for (auto& p : y) {
    p = sample_noise(r, counter++);
    ntt(p);
  }
  for (std::size_t i = 0; i < kK; ++i) {
    Poly u;  // row i of A^T y, i.e. column i of A
    for (std::size_t j = 0; j < kK; ++j) multiply_accumulate(u, matrix_entry(rho, j, i), y[j]);
    inverse_ntt(u);
    add_to(u, sample_noise(r, counter++));  // e1_i
    compress(u, kDu);
    byte_encode(u, kDu, out.subspan(i * kUBytes, kUBytes));
  }
  Poly v;
  for (std::size_t j = 0; j < kK; ++j) {
    multiply_accumulate(v, decode_full(ek.subspan(j * kPolyBytes, kPolyBytes)), y[j]);
  }
  inverse_ntt(v);
  add_to(v, sample_noise(r, counter++));  // e2
  Poly mu = byte_decode(message, 1);
  decompress(mu, 1);
  add_to(v, mu);
  compress(v, kDv);
  byte_encode(v, kDv, out.subspan(kK * kUBytes, kVBytes));
}

// Recovers the message from `ciphertext` with the decryption key; any ciphertext gives some message.
void pke_decrypt(std::span<const std::uint8_t, kPolyVecBytes> dk_pke,
                 std::span<const std::uint8_t, kCiphertextBytes> ciphertext,
                 std::span<std::uint8_t, kSymBytes> message) {
  Poly s_u;  // s^T u, accumulated in the NTT domain
  for (std::size_t i = 0; i < kK; ++i) {
    Poly u = byte_decode(ciphertext.subspan(i * kUBytes, kUBytes), kDu);
    decompress(u, kDu);
    ntt(u);
    multiply_accumulate(s_u, decode_full(dk_pke.subspan(i * kPolyBytes, kPolyBytes)), u);
  }
  inverse_ntt(s_u);
  Poly w = byte_decode(ciphertext.subspan(kK * kUBytes, kVBytes), kDv);
  decompress(w, kDv);
  subtract_from(w, s_u);
  compress(w, 1);
  byte_encode(w, 1, message);
}

// ---- The KEM ------------------------------------------------------------------------------------

// Keeps the compiler from reasoning about a value, so the mask below stays arithmetic, not a branch.
std::uint32_t value_barrier(std::uint32_t x) {
  asm("" : "+r"(x));
  return x;
}

// 0xFF if a == b, else 0x00, reading every byte whatever the contents.
std::uint8_t equal_mask(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  std::uint32_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  // difference is at most 0xFF, so difference - 1 has its top bit set only when it is zero.
  const std::uint32_t equal = (value_barrier(difference) - 1) >> 31;
  return static_cast<std::uint8_t>(0u - equal);
}

Status fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Failed to read kernel randomness", Error(std::system_category().message(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::string wrong_length(std::string_view what, std::size_t expected, std::size_t actual) {
  return "ML-KEM-768 " + std::string(what) + " must be " + std::to_string(expected) + " bytes, not " +
         std::to_string(actual);
}

// The encapsulation-key check: the right length, and every 12-bit value a coefficient below q, so
// that decoding does not silently reduce it (which would let two encodings name one key).
Status check_public_key(std::span<const std::uint8_t> public_key) {
  if (public_key.size() != kPublicKeyBytes) return fail(wrong_length("public key", kPublicKeyBytes, public_key.size()));
  for (std::size_t i = 0; i < kK; ++i) {
    const Poly t = byte_decode(public_key.subspan(i * kPolyBytes, kPolyBytes), kFullBits);
    for (const std::uint16_t x : t.c) {
      if (x >= kQ) return fail("ML-KEM-768 public key has a coefficient that is not below q");
    }
  }
  return {};
}

}  // namespace

KeyPair keygen_from_seed(std::span<const std::uint8_t, kSeedBytes> d_z) {
  KeyPair keys{std::vector<std::uint8_t>(kPublicKeyBytes), SecretBuffer(kSecretKeyBytes)};
  const std::span<std::uint8_t, kPublicKeyBytes> ek(keys.public_key.data(), kPublicKeyBytes);
  const std::span<std::uint8_t, kSecretKeyBytes> dk(keys.secret_key.data(), kSecretKeyBytes);
  pke_keygen(d_z.first<kSymBytes>(), ek, dk.first<kPolyVecBytes>());
  std::memcpy(dk.data() + kSkPublicKeyOffset, ek.data(), kPublicKeyBytes);
  const auto ek_hash = hash_h(ek);
  std::memcpy(dk.data() + kSkHashOffset, ek_hash.data(), kSymBytes);
  std::memcpy(dk.data() + kSkZOffset, d_z.data() + kSymBytes, kSymBytes);
  return keys;
}

Result<KeyPair> keygen() {
  SecretBytes<kSeedBytes> seed;
  if (auto r = fill_random(seed.b); !r) return fail("Failed to generate an ML-KEM-768 key pair", r.error());
  return keygen_from_seed(seed.b);
}

Result<Encapsulation> encapsulate_from_message(std::span<const std::uint8_t> public_key,
                                               std::span<const std::uint8_t, kMessageBytes> message) {
  if (auto r = check_public_key(public_key); !r) return std::unexpected(r.error());
  const std::span<const std::uint8_t, kPublicKeyBytes> ek(public_key.data(), kPublicKeyBytes);
  const auto ek_hash = hash_h(ek);
  SecretBytes<2 * kSymBytes> key_r;  // K ‖ r
  hash_g({message, ek_hash}, key_r.b);
  Encapsulation out{std::vector<std::uint8_t>(kCiphertextBytes), SecretBuffer(std::span(key_r.b).first<kSymBytes>())};
  pke_encrypt(ek, message, std::span(key_r.b).last<kSymBytes>(),
              std::span<std::uint8_t, kCiphertextBytes>(out.ciphertext.data(), kCiphertextBytes));
  return out;
}

Result<Encapsulation> encapsulate(std::span<const std::uint8_t> public_key) {
  // Checked first so a bad key costs no randomness and reports the key's fault, not ours.
  if (auto r = check_public_key(public_key); !r) return std::unexpected(r.error());
  SecretBytes<kMessageBytes> message;
  if (auto r = fill_random(message.b); !r) return fail("Failed to encapsulate an ML-KEM-768 secret", r.error());
  return encapsulate_from_message(public_key, message.b);
}

Result<SecretBuffer> decapsulate(std::span<const std::uint8_t> secret_key, std::span<const std::uint8_t> ciphertext) {
  if (secret_key.size() != kSecretKeyBytes) return fail(wrong_length("secret key", kSecretKeyBytes, secret_key.size()));
  if (ciphertext.size() != kCiphertextBytes)
    return fail(wrong_length("ciphertext", kCiphertextBytes, ciphertext.size()));
  const std::span<const std::uint8_t, kSecretKeyBytes> dk(secret_key.data(), kSecretKeyBytes);
  const std::span<const std::uint8_t, kCiphertextBytes> c(ciphertext.data(), kCiphertextBytes);
  const auto dk_pke = dk.subspan<0, kPolyVecBytes>();
  const auto ek = dk.subspan<kSkPublicKeyOffset, kPublicKeyBytes>();
  const auto ek_hash = dk.subspan<kSkHashOffset, kSymBytes>();
  const auto z = dk.subspan<kSkZOffset, kSymBytes>();
  // A key damaged in storage must fail loudly, not decapsulate to secrets that silently differ.
  if (CRYPTO_memcmp(hash_h(ek).data(), ek_hash.data(), kSymBytes) != 0) {
    return fail("ML-KEM-768 secret key is damaged: its public-key hash does not match");
  }

  SecretBytes<kSymBytes> message;
  pke_decrypt(dk_pke, c, message.b);
  SecretBytes<2 * kSymBytes> key_r;  // K' ‖ r'
  hash_g({message.b, ek_hash}, key_r.b);
  SecretBytes<kSymBytes> rejection_key;
  hash_j(z, c, rejection_key.b);
  // Re-encrypting the recovered message must give the received ciphertext; if not, the ciphertext
  // was not honestly made and the caller gets the rejection key. Which one is chosen must not show.
  SecretBytes<kCiphertextBytes> reencrypted;
  pke_encrypt(ek, message.b, std::span(key_r.b).last<kSymBytes>(), reencrypted.b);
  const std::uint8_t keep = equal_mask(c, reencrypted.b);
  SecretBuffer shared(kSharedSecretBytes);
  for (std::size_t i = 0; i < kSharedSecretBytes; ++i) {
    shared.data()[i] = static_cast<std::uint8_t>((key_r.b[i] & keep) | (rejection_key.b[i] & ~keep));
  }
  return shared;
}

}  // namespace hollistern::crypto::mlkem768
