// P-256 signing through libgcrypt, the library here that does RFC 6979 nonces; verification through
// OpenSSL. Private scalars reach libgcrypt only through its secure memory, which it wipes on release.
#include "hollistern/crypto/ecdsa_p256.h"

#include <gcrypt.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

#include "hollistern/crypto/hash.h"

namespace hollistern::crypto {
namespace {

// Room for a few signatures in flight at once; libgcrypt grows the pool beyond this when needed.
constexpr unsigned kSecureMemoryPool = 32 * 1024;
constexpr unsigned kSecureMemoryGrowth = 32 * 1024;
constexpr char kCurveName[] = "NIST P-256";
constexpr char kOpenSslGroupName[] = "prime256v1";
// DER tags, and the mask of the bit that would make an INTEGER read as negative.
constexpr std::uint8_t kDerSequence = 0x30;
constexpr std::uint8_t kDerInteger = 0x02;
constexpr std::uint8_t kDerSignBit = 0x80;

// Once per process, on whichever thread signs first. Another library in the process (libsecret uses
// libgcrypt too) may have finished the set-up already; then only the version check runs.
Status ensure_gcrypt() {
  static const Status ready = []() -> Status {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return fail("libgcrypt is older than the one built against");
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) == 0) {
      // Setting up the pool may warn before it is ready; a memory-lock failure is already reported
      // once by SecretBuffer in our own log, so libgcrypt's second, raw stderr line is turned off.
      gcry_control(GCRYCTL_SUSPEND_SECMEM_WARN);
      gcry_control(GCRYCTL_AUTO_EXPAND_SECMEM, kSecureMemoryGrowth);
      gcry_control(GCRYCTL_INIT_SECMEM, kSecureMemoryPool, 0);
      gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    // libgcrypt fills its cache of curve field constants on first use without a lock, so concurrent
    // first signers would race on it (and leak the loser's copy). The first use happens here instead.
    gcry_ctx_t warm_up = nullptr;
    if (gcry_mpi_ec_new(&warm_up, nullptr, kCurveName) != 0) return fail("libgcrypt lacks P-256");
    gcry_ctx_release(warm_up);
    return {};
  }();
  return ready;
}

struct GcryFree {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
  void operator()(gcry_mpi_t mpi) const { gcry_mpi_release(mpi); }
  void operator()(gcry_mpi_point_t point) const { gcry_mpi_point_release(point); }
  void operator()(gcry_ctx_t ctx) const { gcry_ctx_release(ctx); }
  void operator()(void* memory) const { gcry_free(memory); }
};
using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, GcryFree>;
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, GcryFree>;
using Point = std::unique_ptr<std::remove_pointer_t<gcry_mpi_point_t>, GcryFree>;
using EcContext = std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, GcryFree>;
using SecureMemory = std::unique_ptr<void, GcryFree>;

// The private-key S-expression. The scalar is staged in libgcrypt's secure memory, which makes
// libgcrypt keep the S-expression that carries it there too (locked, and wiped when released).
Result<Sexp> private_key_sexp(ByteView private_key) {
  if (private_key.size() != kP256PrivateKeySize) return fail("P-256 private key must be 32 bytes");
  SecureMemory scalar(gcry_malloc_secure(private_key.size()));
  if (!scalar) return fail("Out of secure memory");
  std::memcpy(scalar.get(), private_key.data(), private_key.size());
  gcry_sexp_t sexp = nullptr;
  if (gcry_sexp_build(&sexp, nullptr, "(private-key (ecc (curve %s) (d %b)))", kCurveName,
                      static_cast<int>(private_key.size()), scalar.get()) != 0) {
    return fail("P-256 private key rejected");
  }
  return Sexp(sexp);
}

// The curve context of `key`, after checking that its scalar lies in [1, n-1].
Result<EcContext> checked_context(gcry_sexp_t key) {
  gcry_ctx_t raw = nullptr;
  if (gcry_mpi_ec_new(&raw, key, nullptr) != 0) return fail("P-256 private key rejected");
  EcContext ctx(raw);
  // Asked for copies: without, libgcrypt still copies values that are not constants, and ownership
  // would depend on which it did.
  const Mpi d(gcry_mpi_ec_get_mpi("d", ctx.get(), 1));
  const Mpi n(gcry_mpi_ec_get_mpi("n", ctx.get(), 1));
  if (!d || !n || gcry_mpi_cmp_ui(d.get(), 0) == 0 || gcry_mpi_cmp(d.get(), n.get()) >= 0) {
    return fail("P-256 private key out of range");
  }
  return ctx;
}

// `value` as a big-endian unsigned integer of exactly `out.size()` bytes.
Status write_fixed(gcry_mpi_t value, std::span<std::uint8_t> out) {
  std::size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), out.size(), &written, value) != 0 || written > out.size()) {
    return fail("integer does not fit");
  }
  std::memmove(out.data() + (out.size() - written), out.data(), written);
  std::fill_n(out.data(), out.size() - written, std::uint8_t{0});
  return {};
}

// The named integer ("r" or "s") of a libgcrypt sig-val.
Status read_integer(gcry_sexp_t signature, const char* name, std::span<std::uint8_t> out) {
  Sexp token(gcry_sexp_find_token(signature, name, 0));
  if (!token) return fail("signature lacks an integer");
  Mpi value(gcry_sexp_nth_mpi(token.get(), 1, GCRYMPI_FMT_USG));
  if (!value) return fail("signature integer unreadable");
  return write_fixed(value.get(), out);
}

void append_der_integer(Bytes& out, ByteView big_endian) {
  std::size_t start = 0;
  while (start + 1 < big_endian.size() && big_endian[start] == 0) ++start;
  const ByteView minimal = big_endian.subspan(start);
  const bool pad = (minimal[0] & kDerSignBit) != 0;
  out.push_back(kDerInteger);
  out.push_back(static_cast<std::uint8_t>(minimal.size() + (pad ? 1 : 0)));
  if (pad) out.push_back(0x00);
  out.insert(out.end(), minimal.begin(), minimal.end());
}

struct OsslFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// OpenSSL's key for an uncompressed point; null unless the point lies on the curve.
std::unique_ptr<EVP_PKEY, OsslFree> openssl_public_key(ByteView public_key) {
  std::unique_ptr<EVP_PKEY_CTX, OsslFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return nullptr;
  char group[sizeof kOpenSslGroupName];
  std::memcpy(group, kOpenSslGroupName, sizeof group);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(public_key.data()),
                                        public_key.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return std::unique_ptr<EVP_PKEY, OsslFree>(key);
}

}  // namespace

Result<P256PublicKey> p256_public_key(ByteView private_key) {
  constexpr char kContext[] = "Failed to derive P-256 public key";
  if (auto ready = ensure_gcrypt(); !ready) return fail(kContext, ready.error());
  auto key = private_key_sexp(private_key);
  if (!key) return fail(kContext, key.error());
  auto ctx = checked_context(key->get());
  if (!ctx) return fail(kContext, ctx.error());

  // Asking for "q" makes libgcrypt compute d·G when the key carries no public point.
  Point q(gcry_mpi_ec_get_point("q", ctx->get(), 1));
  Mpi x(gcry_mpi_new(0));
  Mpi y(gcry_mpi_new(0));
  if (!q || !x || !y || gcry_mpi_ec_get_affine(x.get(), y.get(), q.get(), ctx->get()) != 0) return fail(kContext);
  P256PublicKey out;
  out.encoded[0] = kP256UncompressedForm;
  std::span<std::uint8_t> coordinates(out.encoded.data() + 1, 2 * kP256CoordinateSize);
  if (auto r = write_fixed(x.get(), coordinates.first(kP256CoordinateSize)); !r) return fail(kContext, r.error());
  if (auto r = write_fixed(y.get(), coordinates.last(kP256CoordinateSize)); !r) return fail(kContext, r.error());
  return out;
}

Result<EcdsaSignature> p256_sign_digest_raw(ByteView private_key, ByteView digest) {
  constexpr char kContext[] = "Failed to sign with P-256";
  if (digest.size() != kP256DigestSize) return fail(kContext, Error("digest must be 32 bytes"));
  if (auto ready = ensure_gcrypt(); !ready) return fail(kContext, ready.error());
  auto key = private_key_sexp(private_key);
  if (!key) return fail(kContext, key.error());
  if (auto ctx = checked_context(key->get()); !ctx) return fail(kContext, ctx.error());

  gcry_sexp_t raw_data = nullptr;
  if (gcry_sexp_build(&raw_data, nullptr, "(data (flags rfc6979) (hash sha256 %b))", static_cast<int>(digest.size()),
                      digest.data()) != 0) {
    return fail(kContext);
  }
  Sexp data(raw_data);
  gcry_sexp_t raw_signature = nullptr;
  if (gcry_pk_sign(&raw_signature, data.get(), key->get()) != 0) return fail(kContext);
  Sexp signature(raw_signature);

  EcdsaSignature out;
  if (auto r = read_integer(signature.get(), "r", out.r); !r) return fail(kContext, r.error());
  if (auto r = read_integer(signature.get(), "s", out.s); !r) return fail(kContext, r.error());
  return out;
}

Result<Bytes> p256_sign_digest(ByteView private_key, ByteView digest) {
  auto signature = p256_sign_digest_raw(private_key, digest);
  if (!signature) return std::unexpected(signature.error());
  return ecdsa_der_encode(*signature);
}

Result<Bytes> p256_sign(ByteView private_key, ByteView message) {
  auto digest = sha256(message);
  if (!digest) return fail("Failed to sign with P-256", digest.error());
  return p256_sign_digest(private_key, *digest);
}

Bytes ecdsa_der_encode(const EcdsaSignature& signature) {
  // At most 2 + 2 × (2 + 33) = 72 bytes, so the sequence length always fits the one-byte short form.
  Bytes out;
  out.reserve(2 + 2 * (2 + 1 + kP256CoordinateSize));
  out.push_back(kDerSequence);
  out.push_back(0);  // the length, set once the body is known
  append_der_integer(out, signature.r);
  append_der_integer(out, signature.s);
  out[1] = static_cast<std::uint8_t>(out.size() - 2);
  return out;
}

bool p256_verify(ByteView public_key, ByteView message, ByteView der_signature) {
  if (public_key.size() != kP256PublicKeySize || public_key[0] != kP256UncompressedForm) return false;
  auto key = openssl_public_key(public_key);
  std::unique_ptr<EVP_MD_CTX, OsslFree> ctx(EVP_MD_CTX_new());
  // OpenSSL reads the message through a pointer that must be valid even when it is empty.
  static constexpr std::uint8_t kEmpty[1] = {0};
  return key && ctx && !der_signature.empty() &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), der_signature.data(), der_signature.size(),
                          message.empty() ? kEmpty : message.data(), message.size()) == 1;
}

}  // namespace hollistern::crypto
