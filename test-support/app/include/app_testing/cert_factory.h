// Certificates made at test time on OpenSSL, for local TLS peers: a root, intermediates under it and
// leaves for the names a test connects to, valid now or expired. Keys are P-256, made afresh for each
// certificate. Tests trust a root by naming a file of it in SSL_CERT_FILE (with SSL_CERT_DIR at an
// empty directory, so the machine's own roots play no part). Every call throws std::runtime_error
// when OpenSSL fails: a test cannot go on without its certificates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace hollistern::testing {

// A certificate with its private key, in the forms tests and servers need.
struct TestCertificate {
  std::string pem;  // the certificate
  std::vector<std::uint8_t> der;  // the same certificate
  std::string key_pem;  // its private key, PKCS#8
  std::string subject;  // the common name
};

// Names of a server certificate; the defaults cover what a loopback test connects to.
struct LeafOptions {
  std::vector<std::string> dns_names{"localhost"};
  std::vector<std::string> ip_addresses{"127.0.0.1", "::1"};
  // Valid from two days ago until yesterday.
  bool expired = false;
  std::string common_name = "Hollistern Test Server";
};

// A self-signed CA.
TestCertificate make_root(const std::string& common_name = "Hollistern Test Root");
// A CA signed by `issuer` (a root or another intermediate).
TestCertificate make_intermediate(const TestCertificate& issuer,
                                  const std::string& common_name = "Hollistern Test Intermediate");
// A server certificate (TLS server use, the given names) signed by `issuer`.
TestCertificate make_leaf(const TestCertificate& issuer, const LeafOptions& options = {});

// The PEM texts of `certificates` one after the other, as a server sends its chain (leaf first) or a
// trust file lists its roots.
std::string pem_bundle(std::initializer_list<const TestCertificate*> certificates);

// The usual three levels: root, intermediate, leaf; `chain_pem()` is what a server sends.
struct TestChain {
  TestCertificate root;
  TestCertificate intermediate;
  TestCertificate leaf;
  std::string chain_pem() const { return pem_bundle({&leaf, &intermediate}); }
};
TestChain make_chain(const LeafOptions& leaf = {});

// Writes the roots' PEM into `dir`/trust.pem and makes an empty `dir`/certs: the values for
// SSL_CERT_FILE and SSL_CERT_DIR. Returns the file's path.
std::filesystem::path write_trust_store(const std::filesystem::path& dir,
                                        std::initializer_list<const TestCertificate*> roots);

}  // namespace hollistern::testing
