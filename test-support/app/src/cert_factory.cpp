// The test certificate factory on OpenSSL 3's X509 and EVP calls.
#include "app_testing/cert_factory.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace hollistern::testing {
namespace {

// These constants are in seconds, the unit X509_gmtime_adj takes its offsets in.
constexpr long kHour = 3600;
constexpr long kDay = 24 * kHour;

// Reports the oldest entry of OpenSSL's error queue and then empties the queue, so a later failure
// cannot pick up a leftover reason. It does not return, so callers go on to use the checked
// pointer without another branch.
[[noreturn]] void openssl_failed(const char* what) {
  char reason[256] = "no reason given";
  if (const unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  throw std::runtime_error(std::string("certificate factory: ") + what + ": " + reason);
}

// The free function is a template argument, so the owners below need no deleter object, and
// whatever they hold is released when openssl_failed throws halfway through a certificate.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) openssl_failed("key generation");
  return key;
}

// The memory belongs to the BIO and carries no terminating zero, so the text is copied by its size
// while the BIO is still alive.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// No cipher and no passphrase are given, so the PEM is unencrypted and read_key can load it again
// without asking for a password.
std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    openssl_failed("key PEM");
  }
  return bio_text(bio.get());
}

Key read_key(const std::string& pem) {
  // This BIO reads the string in place without copying it, so `pem` must outlive it.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) openssl_failed("key read");
  return key;
}

Certificate read_certificate(const TestCertificate& certificate) {
  // d2i_X509 advances the pointer it is given, so it gets a local copy of the start address.
  const unsigned char* at = certificate.der.data();
  Certificate x509(d2i_X509(nullptr, &at, static_cast<long>(certificate.der.size())));
  if (!x509) openssl_failed("certificate read");
  return x509;
}

// The context names both certificates because values such as "hash" and "keyid:always" are
// computed from them: the first from the subject's public key, the second from the issuer's key
// identifier.
void add_extension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) openssl_failed("extension");
  const int added = X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  X509_EXTENSION_free(extension);
  if (added != 1) openssl_failed("extension");
}

struct Validity {
  long not_before;  // seconds from now
  long not_after;
};

// A certificate for `key` named `common_name`, signed by `issuer_key` (the issuer's certificate, or
// itself when `issuer` is null), with the extensions `extend` adds.
template <class Extend>
TestCertificate issue(const std::string& common_name, const Validity& validity, const TestCertificate* issuer,
                      Extend&& extend) {
  Key key = new_key();
  Certificate certificate(X509_new());
  if (!certificate) openssl_failed("certificate");
  X509* x = certificate.get();
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) openssl_failed("serial");
  // The shift clears the top bit, so the largest possible serial is 2^63 - 1.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x), serial >> 1);  // positive
  X509_gmtime_adj(X509_getm_notBefore(x), validity.not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), validity.not_after);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);

  // Both owners are declared outside the branch because `signer` points into the issuer's
  // certificate and its key is needed until the signing below.
  Certificate issuer_certificate;
  Key issuer_key;
  if (issuer != nullptr) {
    issuer_certificate = read_certificate(*issuer);
    issuer_key = read_key(issuer->key_pem);
    X509_set_issuer_name(x, X509_get_subject_name(issuer_certificate.get()));
  } else {
    X509_set_issuer_name(x, name);
  }
  X509* signer = issuer != nullptr ? issuer_certificate.get() : x;
  // The subject key identifier must come first: for a root the signer is this same certificate,
  // and "keyid:always" reads the identifier just added. Both also need the public key and the
  // issuer name set above.
  add_extension(x, signer, NID_subject_key_identifier, "hash");
  add_extension(x, signer, NID_authority_key_identifier, "keyid:always");
  extend(x, signer);
  // The signature covers all fields and extensions, so nothing may be changed after this call. It
  // returns the signature's size, hence the test for a positive number.
  if (X509_sign(x, issuer != nullptr ? issuer_key.get() : key.get(), EVP_sha256()) <= 0) openssl_failed("signing");

  TestCertificate out;
  out.subject = common_name;
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  const int size = i2d_X509(x, &der);
  if (size <= 0) openssl_failed("DER");
  out.der.assign(der, der + size);
  OPENSSL_free(der);
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) openssl_failed("certificate PEM");
  out.pem = bio_text(bio.get());
  out.key_pem = key_pem(key.get());
  return out;
}

// The window opens an hour in the past, so a new certificate is valid at once. The CA window, from
// a day ago to 30 days ahead, encloses it, while the expired one closed 24 hours ago.
constexpr Validity kValid{-kHour, kDay};
constexpr Validity kCaValid{-kDay, 30 * kDay};
constexpr Validity kExpired{-2 * kDay, -kDay};

// No path length is set, so a root made this way can have an intermediate CA beneath it.
void make_ca(X509* x, X509* signer) {
  add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
  add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
}

}  // namespace

TestCertificate make_root(const std::string& common_name) { return issue(common_name, kCaValid, nullptr, make_ca); }

TestCertificate make_intermediate(const TestCertificate& issuer, const std::string& common_name) {
  return issue(common_name, kCaValid, &issuer, make_ca);
}

TestCertificate make_leaf(const TestCertificate& issuer, const LeafOptions& options) {
  std::string names;
  for (const auto& dns : options.dns_names) names += (names.empty() ? "" : ",") + std::string("DNS:") + dns;
  for (const auto& ip : options.ip_addresses) names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
  return issue(options.common_name, options.expired ? kExpired : kValid, &issuer, [&](X509* x, X509* signer) {
    add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(x, signer, NID_key_usage, "critical,digitalSignature");
    add_extension(x, signer, NID_ext_key_usage, "serverAuth");
    // Without any names the extension is left out, and the common name alone identifies the leaf.
    if (!names.empty()) add_extension(x, signer, NID_subject_alt_name, names);
  });
}

// Keeps the order of the arguments, so a server chain must be passed leaf first. Private keys are
// not included.
std::string pem_bundle(std::initializer_list<const TestCertificate*> certificates) {
  std::string out;
  for (const TestCertificate* certificate : certificates) out += certificate->pem;
  return out;
}

// Each certificate is signed with the key of the one made before it, so the order of these steps
// is fixed.
TestChain make_chain(const LeafOptions& leaf) {
  TestChain chain;
  chain.root = make_root();
  chain.intermediate = make_intermediate(chain.root);
  chain.leaf = make_leaf(chain.intermediate, leaf);
  return chain;
}

std::filesystem::path write_trust_store(const std::filesystem::path& dir,
                                        std::initializer_list<const TestCertificate*> roots) {
  // This also creates `dir` itself, which the file below needs; the "certs" directory gets no
  // content here.
  std::filesystem::create_directories(dir / "certs");
  const std::filesystem::path file = dir / "trust.pem";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << pem_bundle(roots);
  // The stream's state covers a failed open as well as a failed write.
  if (!out) throw std::runtime_error("certificate factory: cannot write " + file.string());
  return file;
}

}  // namespace hollistern::testing
