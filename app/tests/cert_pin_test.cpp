// The pinned TLS verifier: the digest against OpenSSL's own command line, the pin texts, and every
// rule against the live local peer with certificates made for the test: the leaf pin with and
// without intermediates, the intermediate pin in second and third place, the cross cases refused,
// the standard verification's failures refused with their own error although a pin matches, the
// exact mismatch text naming the host connected to, and what OpenSSL does with an intermediate that
// cannot be decoded.
#include "cert_pin.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <thread>

#include "app_testing/push_test_support.h"
#include "hollistern/codec.h"
#include "test_settings.h"

namespace hollistern::app::cert_pin {
namespace {

using hollistern::testing::LeafOptions;
using hollistern::testing::make_intermediate;
using hollistern::testing::make_leaf;
using hollistern::testing::make_root;
using hollistern::testing::pem_bundle;
using hollistern::testing::TestCertificate;
using testing::attempt;
using testing::pinned;
using testing::serve;
using testing::spki_of;
using testing::TrustedRoots;

// Fills the pin slot that a case leaves out, while the other slot holds the digest under test.
constexpr Digest kNoKey{};

// OpenSSL's command line as the oracle: the public key, as DER, hashed.
std::string openssl_spki_hex(const TestCertificate& certificate) {
  hollistern::testing::ScratchDir dir;
  const std::string file = dir.write("cert.der", certificate.der);
  // The first argument after the script becomes $0 in sh -c, so the path reaches the shell as data
  // and needs no quoting inside the script.
  const auto out = hollistern::testing::run_command(
      {"sh", "-c",
       "openssl x509 -inform DER -in \"$0\" -pubkey -noout | openssl pkey -pubin -outform DER | "
       "openssl dgst -sha256 -r",
       file});
  EXPECT_EQ(out.status, 0);
  // With -r, openssl writes the digest first and a file name after it. SHA-256 has 32 bytes, so
  // the digest is the first 64 characters.
  return out.out.substr(0, 64);
}

TEST(SpkiDigests, EqualOpensslsAndRefuseWhatIsNoSingleCertificate) {
  const TestCertificate root = make_root();
  const TestCertificate intermediate = make_intermediate(root);
  const TestCertificate leaf = make_leaf(intermediate);
  for (const TestCertificate* certificate : {&root, &intermediate, &leaf}) {
    auto digest = spki_sha256(certificate->der);
    ASSERT_TRUE(digest) << digest.error().message();
    EXPECT_EQ(to_hex(*digest), openssl_spki_hex(*certificate)) << certificate->subject;
  }
  // Guards the other tests: if two certificates shared a key, the cross cases between leaf and
  // intermediate pins would prove nothing.
  EXPECT_NE(spki_of(leaf), spki_of(intermediate));

  const std::vector<std::uint8_t> garbage{0x30, 0x03, 0x02, 0x01};
  auto bad = spki_sha256(garbage);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cert parse: ")) << bad.error().message();
  // A sound certificate with one byte too many. OpenSSL's d2i_X509 reads one object and leaves the
  // rest alone, so success in parsing is not enough: the input has to be used up to its end.
  std::vector<std::uint8_t> trailing = leaf.der;
  trailing.push_back(0);
  auto extra = spki_sha256(trailing);
  ASSERT_FALSE(extra);
  EXPECT_TRUE(extra.error().message().starts_with("cert parse: ")) << extra.error().message();
}

TEST(PinTexts, AreExactly64LowerCaseHexDigits) {
  const std::string zeros(64, '0');
  ASSERT_TRUE(digest_from_hex(zeros));
  auto digest = digest_from_hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  ASSERT_TRUE(digest);
  // Characters 2 and 3 of the text, "11", make byte 1, so the digits are read in pairs, high half
  // first.
  EXPECT_EQ((*digest)[1], 0x11);
  EXPECT_EQ(to_hex(*digest), "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  // One digit short, one too many, an upper-case digit, a letter outside hexadecimal, and nothing
  // at all. The upper-case one matters because to_hex writes lower case: a digest has just one
  // accepted text.
  for (const std::string& bad : {std::string(63, '0'), std::string(65, '0'), std::string(63, '0') + "A",
                                 std::string(63, '0') + "g", std::string()}) {
    EXPECT_FALSE(digest_from_hex(bad)) << bad;
  }
  EXPECT_EQ(PinnedSpkiVerifier(Pins{}).debug_name(), "PinnedSpkiVerifier");
}

// One root the client trusts, with two intermediate levels, and one it does not.
class PinnedVerifier : public ::testing::Test {
 protected:
  // The certificates are made once for the suite and only read by the tests. The chain runs root,
  // first, second, but leaf_ is issued by first_; a test that needs both intermediates makes its
  // own leaf from second_.
  static void SetUpTestSuite() {
    root_ = new TestCertificate(make_root());
    first_ = new TestCertificate(make_intermediate(*root_, "First Intermediate"));
    second_ = new TestCertificate(make_intermediate(*first_, "Second Intermediate"));
    leaf_ = new TestCertificate(make_leaf(*first_));
  }
  static void TearDownTestSuite() {
    for (TestCertificate* c : {root_, first_, second_, leaf_}) delete c;
  }

  // The outcome of one connection to a peer that sends `chain` (leaf first), with `pins`.
  std::string connect(const std::vector<const TestCertificate*>& chain, const Pins& pins,
                      const std::string& host = "localhost") {
    // The certificates are sent in the order given, and the peer is served with the first one as
    // its own, so the chain must not be empty and must begin with the leaf.
    std::string pem;
    for (const TestCertificate* c : chain) pem += c->pem;
    auto peer = serve(pem, *chain.front());
    // The result is "open" or the error text. The peer is a local object, so it lives until the
    // attempt has ended.
    return attempt(peer->url(host), pinned(pins));
  }

  // The digest after "got" is that of the leaf the peer sent, also when the intermediate slot is
  // the one that was pinned. The host stands twice in the text, in the prefix and in the address.
  std::string mismatch(const Digest& got, const Pins& pins, std::string_view host = "localhost") {
    return fmt::format(
        "TLS handshake with {} failed: SPKI pin mismatch (possible MITM on wss://{}): got {}, expected leaf {} "
        "or intermediate {}",
        host, host, to_hex(got), to_hex(pins.leaf), to_hex(pins.intermediate));
  }

  // Built for each test from the suite's root, so root_ must be set before a test object is
  // constructed, which SetUpTestSuite ensures.
  TrustedRoots trusted_{root_};
  static TestCertificate* root_;
  static TestCertificate* first_;
  static TestCertificate* second_;
  static TestCertificate* leaf_;
};
TestCertificate* PinnedVerifier::root_ = nullptr;
TestCertificate* PinnedVerifier::first_ = nullptr;
TestCertificate* PinnedVerifier::second_ = nullptr;
TestCertificate* PinnedVerifier::leaf_ = nullptr;

TEST_F(PinnedVerifier, AcceptsTheLeafPinWithAndWithoutIntermediates) {
  // Issued by the root itself, so the peer sends a single certificate and there is no intermediate
  // to compare.
  const TestCertificate direct = make_leaf(*root_);
  EXPECT_EQ(connect({&direct}, {spki_of(direct), kNoKey}), "open");
  EXPECT_EQ(connect({leaf_, first_}, {spki_of(*leaf_), kNoKey}), "open");
}

TEST_F(PinnedVerifier, AcceptsTheIntermediatePinInSecondAndThirdPlace) {
  EXPECT_EQ(connect({leaf_, first_}, {kNoKey, spki_of(*first_)}), "open");
  // The chain is sent as deep, second_, first_. Pinning first_ therefore needs a match in third
  // place and pinning second_ a match in second place; a verifier that looked at just one
  // intermediate would fail one of the two.
  const TestCertificate deep = make_leaf(*second_);
  EXPECT_EQ(connect({&deep, second_, first_}, {kNoKey, spki_of(*first_)}), "open");
  EXPECT_EQ(connect({&deep, second_, first_}, {kNoKey, spki_of(*second_)}), "open");
}

TEST_F(PinnedVerifier, ComparesTheLeafWithTheLeafPinAndTheIntermediatesWithTheIntermediatePinOnly) {
  // The same chain opens in the tests above with the pins in their proper slots, so the refusal
  // here comes from the pins and not from the certificates.
  const Pins leaf_as_intermediate{kNoKey, spki_of(*leaf_)};
  EXPECT_EQ(connect({leaf_, first_}, leaf_as_intermediate), mismatch(spki_of(*leaf_), leaf_as_intermediate));
  const Pins intermediate_as_leaf{spki_of(*first_), kNoKey};
  // The text reports the leaf's digest although first_ was in the chain and matches the wrong
  // slot.
  EXPECT_EQ(connect({leaf_, first_}, intermediate_as_leaf), mismatch(spki_of(*leaf_), intermediate_as_leaf));
}

TEST_F(PinnedVerifier, RefusesWhatTheStandardVerificationRefusesWithItsErrorThoughAPinMatches) {
  // Both pins match in each of the three cases, so a verifier that let a matching pin replace the
  // standard checks would answer "open".
  const TestCertificate expired = make_leaf(*first_, LeafOptions{.expired = true});
  EXPECT_EQ(connect({&expired, first_}, {spki_of(expired), spki_of(*first_)}),
            "TLS handshake with localhost failed: certificate verify failed: certificate has expired");
  // The IP addresses are emptied as well, so that no name in the certificate fits the host being
  // connected to.
  const TestCertificate elsewhere = make_leaf(*first_, LeafOptions{.dns_names = {"other.example"}, .ip_addresses = {}});
  EXPECT_EQ(connect({&elsewhere, first_}, {spki_of(elsewhere), spki_of(*first_)}),
            "TLS handshake with localhost failed: certificate verify failed: hostname mismatch");
  // A complete chain under a root outside the trusted ones. The peer does not send that root, so
  // the issuer of the intermediate cannot be found, which gives the last error text.
  const TestCertificate stranger_root = make_root("Unknown Root");
  const TestCertificate stranger_intermediate = make_intermediate(stranger_root);
  const TestCertificate stranger = make_leaf(stranger_intermediate);
  EXPECT_EQ(connect({&stranger, &stranger_intermediate}, {spki_of(stranger), spki_of(stranger_intermediate)}),
            "TLS handshake with localhost failed: certificate verify failed: unable to get local issuer certificate");

  // The standard configuration alone refuses the same and accepts the sound chain.
  auto standard = build_standard_connector();
  // The control without pins: the same refusal text shows that the error belongs to the standard
  // verification, and the sound chain shows that the connector can succeed.
  ASSERT_TRUE(standard);
  auto peer = serve(pem_bundle({&stranger, &stranger_intermediate}), stranger);
  EXPECT_EQ(attempt(peer->url(), *standard),
            "TLS handshake with localhost failed: certificate verify failed: unable to get local issuer certificate");
  auto sound = serve(pem_bundle({leaf_, first_}), *leaf_);
  EXPECT_EQ(attempt(sound->url(), *standard), "open");
}

TEST_F(PinnedVerifier, TheMismatchTextNamesTheHostConnectedTo) {
  const TestCertificate named = make_leaf(*first_, LeafOptions{.dns_names = {"push.hollistern.test"}});
  auto peer = serve(pem_bundle({&named, first_}), named);
  test_settings::TestSettings settings;
  // The address used below names no port, so it means 443, the default for wss. The entry sends
  // that host to the local peer, and the name need not resolve.
  settings.connect_to.emplace("push.hollistern.test:443", test_settings::LoopbackTarget{"127.0.0.1", peer->port()});
  test_settings::install(settings);
  // The pinned digest belongs to leaf_, which this peer does not send, so neither certificate of
  // the chain can match.
  const Pins pins{kNoKey, spki_of(*leaf_)};
  EXPECT_EQ(attempt("wss://push.hollistern.test/ws", pinned(pins)),
            mismatch(spki_of(named), pins, "push.hollistern.test"));
  // The client's attempt can return before the peer has recorded the end of the connection, so the
  // record is waited for before it is read.
  ASSERT_TRUE(peer->wait_until([](const auto& c) { return c.size() == 1 && c[0].ended; }));
  EXPECT_EQ(peer->connections()[0].server_name, "push.hollistern.test");
  EXPECT_FALSE(peer->connections()[0].tls_done);
  // Takes the redirection away again before the tests that follow.
  test_settings::install(std::nullopt);
}

// A TCP relay between the client and the peer that breaks the first byte of one certificate in the
// server's (TLS 1.2, readable) certificate message, so that it no longer decodes.
class CertificateBreaker {
 public:
  // The port stays zero in the address, so the system picks a free one on bind and getsockname
  // reads it back. The thread starts last, when the socket and the port are in place.
  CertificateBreaker(std::uint16_t peer_port, std::vector<std::uint8_t> needle)
      : peer_port_(peer_port), needle_(std::move(needle)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    socklen_t size = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { relay(); });
  }
  // Closing a socket does not wake a thread blocked in accept on Linux; the shutdown does. Without
  // it the join would wait forever if no client had connected.
  ~CertificateBreaker() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  bool broke() const { return broke_; }

 private:
  // Serves a single connection. This thread carries the server's bytes to the client and a second
  // one carries the client's to the server, because both directions must flow at once during a
  // handshake.
  void relay() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(peer_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(client);
      return;
    }
    std::thread upstream([client, server] {
      char buffer[4096];
      for (ssize_t n; (n = ::read(client, buffer, sizeof buffer)) > 0;) {
        if (::write(server, buffer, static_cast<std::size_t>(n)) != n) break;
      }
      ::shutdown(server, SHUT_WR);
    });
    // Holds the server's bytes that have not been passed on yet.
    std::vector<std::uint8_t> seen;
    char buffer[4096];
    for (ssize_t n; (n = ::read(server, buffer, sizeof buffer)) > 0;) {
      seen.insert(seen.end(), buffer, buffer + n);
      if (!broke_) {
        // The search covers all that is held back, not just the latest read: if 20 of the needle's
        // 32 bytes end one read and 12 begin the next, it is found on the second. Waiting does not
        // stall the handshake, since in TLS 1.2 the certificate belongs to the server's first
        // flight, which the client is waiting for anyway. After 64 KiB without a match the bytes
        // are passed on unchanged.
        const auto found = std::search(seen.begin(), seen.end(), needle_.begin(), needle_.end());
        if (found != seen.end()) {
          *found ^= 0x01;  // SEQUENCE (0x30) becomes SET (0x31): no certificate
          // One bit changed and no length did, so the message still arrives whole and only the
          // certificate inside it is wrong. The flag is atomic because the test reads it from
          // another thread.
          broke_ = true;
        } else if (seen.size() < 64 * 1024) {
          continue;  // the certificate may still be split over reads
        }
      }
      if (::write(client, seen.data(), seen.size()) != static_cast<ssize_t>(seen.size())) break;
      seen.clear();
    }
    ::shutdown(client, SHUT_WR);
    // The other thread still uses both descriptors, so they are closed only after it has ended.
    upstream.join();
    ::close(client);
    ::close(server);
  }

  std::uint16_t peer_port_;
  std::vector<std::uint8_t> needle_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> broke_{false};
  std::thread thread_;
};

TEST_F(PinnedVerifier, OpensslRefusesAnUndecodableIntermediateWhileReadingTheChain) {
  // TLS 1.2 is forced because TLS 1.3 encrypts the certificate message, and the relay could not
  // find the needle in it.
  auto peer = serve(pem_bundle({leaf_, first_}), *leaf_, TLS1_2_VERSION);
  // The needle must start at the certificate's first byte, as the relay alters the first byte of
  // what it finds.
  const std::vector<std::uint8_t> needle(first_->der.begin(), first_->der.begin() + 32);
  CertificateBreaker breaker(peer->port(), needle);
  // The address is numeric because the relay listens on the IPv4 loopback only. The leaf pin
  // matches, so the pins give no reason for a refusal.
  const std::string outcome =
      attempt("wss://127.0.0.1:" + std::to_string(breaker.port()) + "/ws", pinned({spki_of(*leaf_), kNoKey}));
  // Without this check the outcome might belong to an intact chain.
  EXPECT_TRUE(breaker.broke());
  // The handshake ends before any verification: neither the pin check nor the standard one ran.
  EXPECT_TRUE(outcome.starts_with("TLS handshake with 127.0.0.1 failed: ")) << outcome;
  EXPECT_EQ(outcome.find("verify"), std::string::npos) << outcome;
  EXPECT_EQ(outcome.find("SPKI"), std::string::npos) << outcome;
  // OpenSSL's own wording is printed and not compared, so the test does not depend on it.
  std::cout << "An undecodable intermediate: " << outcome << "\n";
}

}  // namespace
}  // namespace hollistern::app::cert_pin
