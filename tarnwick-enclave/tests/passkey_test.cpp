// Passkey keys and WebAuthn operations: the relying-party check, the derivations (against b3sum),
// the byte layouts, and registration and assertion end to end in the private key store, accepted by
// an independent relying party (python3-fido2) and by the openssl command line.
#include "passkey.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "enclave_testing/sample_answers.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/hash.h"
#include "hollistern/json.h"
#include "hollistern/testing/fake_clock.h"
#include "hollistern/testing/support.h"
#include "storage/keyring.h"
#include "storage/lifecycle.h"
#include "storage/passkey_store.h"

namespace hollistern::enclave {
namespace {

using codec::hex_encode;
using namespace std::chrono_literals;

// Fixed answers, a site and a username go in, and passkeys, their encodings and signatures come
// out to be compared with worked values. The unit tests follow the chain in order: key material
// gives a seed, the seed gives a P-256 key pair and a credential id, and these fill the COSE key,
// the authenticator data and the attestation object. The fixture tests then run creation and
// signing against one storage object whose key store is cleared before each test. Signing needs a
// record made by an earlier creation, the same answers still held, and a live session key. The
// signature counter in that record is the state the later tests watch.
constexpr std::string_view kSite = "login.example.com";
constexpr std::string_view kRpId = "example.com";
constexpr std::string_view kOrigin = "https://login.example.com";

// The sample answers with templates that use each placeholder twice and the other one once.
PassphraseData answers(std::string isbn = "978-0-306-40615-7") {
  PassphraseData data = testing::sample_answers(std::move(isbn));
  data.template1 = "{username}+{username}@{site}";
  data.template2 = "{site}/{username}#{site}";
  return data;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text_of(crypto::ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }
// Copies the bytes from `from` up to `from + length`. There is no bounds check, so the range must
// lie inside `bytes`; the layout tests assert the total size before they cut pieces out.
Bytes slice(const Bytes& bytes, std::size_t from, std::size_t length) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + length));
}

// Runs the b3sum command on `input` and returns the hex digest without its newline. The check is
// EXPECT because ASSERT cannot be used in a function that returns a value; if the command fails,
// the caller's comparison still runs on whatever was printed.
std::string b3sum(const std::string& input) {
  const auto run = hollistern::testing::run_command({"b3sum", "--no-names"}, input);
  EXPECT_EQ(run.status, 0) << "b3sum failed";
  return run.out.substr(0, run.out.find('\n'));
}

const Bytes kUserHandle = bytes_of("user-handle-1");

// The request is filled by position: site, relying-party id, username, user handle, version. The
// first three are all text, so swapping two of them would still compile. Tests that vary only the
// id or the version share the rest.
PasskeyRequest create_request(std::string_view rp_id = kRpId, std::uint8_t version = 0) {
  return PasskeyRequest{kSite, rp_id, "alice", kUserHandle, version};
}

// A match has to start at a label boundary and works in one direction. "notexample.com" ends in
// "example.com" but has no dot before it, so it is refused; "a.example.com" is refused for the
// site "example.com" because the id may drop labels from the site but not add them.
TEST(RpIdCheck, AcceptsOnlyTheSiteOrAParentDomainOfIt) {
  struct Case {
    std::string rp_id, site;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"Example.COM.", "login.example.com", true},
      {"example.com", "notexample.com", false},
      {"example.com.other.net", "example.com", false},
      {"example.com", "example.com.evil", false},
      {"example.com", "a.b.example.com", true},
      {"a.example.com", "example.com", false},
      // Unicode white space and any number of trailing dots go; letters fold beyond ASCII.
      {"\u3000example.com\t", " EXAMPLE.com.. ", true},
      {"\u00C9xample.com", "login.\u00E9xample.com", true},
      // No dot, a port, an IPv4-like literal and the empty text are refused whatever the site.
      {"com", "com", false},
      {"localhost:8080", "localhost:8080", false},
      {"127.0.0.1", "127.0.0.1", false},
      {"", "example.com", false},
      {" . ", "example.com", false},
      // A label that is empty or not all digits makes it no address.
      {"1..2", "1..2", true},
      {"1.2.example", "x.1.2.example", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_rp_id_for_origin(c.rp_id, c.site), c.accepted)
        << "rp_id '" << c.rp_id << "' site '" << c.site << "'";
  }
}

TEST(PasskeyDerivation, MaterialSeedAndCredentialIdMatchTheirDefinitions) {
  // Each template fills in only its own placeholder; username and site stay exactly as given.
  const SecretBuffer material = passkey_key_material(answers(), "Alice ", "Login.Example.com");
  // The parts are joined with no separator. The first template becomes "Alice +Alice @{site}",
  // keeping the trailing space of the username, and the second becomes
  // "Login.Example.com/{username}#Login.Example.com", keeping the capitals of the site.
  const std::string expected_material =
      "978-0-306-40615-742317Alice +Alice @{site}Login.Example.com/{username}#Login.Example.com";
  EXPECT_EQ(material.view(), expected_material);

  // The lowest, the next and the highest value a one-byte version can hold.
  for (const std::uint8_t version : {0, 1, 255}) {
    // The cast makes the trace print a number; a std::uint8_t would be streamed as a character.
    SCOPED_TRACE(int(version));
    const SecretBuffer seed = derive_passkey_seed(material.span(), version);
    // The version is hashed as one raw byte after the word "passkey", so the input is 7 + 1 bytes
    // longer than the material. Version 0 still adds its zero byte, because appending a char to a
    // std::string keeps it.
    EXPECT_EQ(hex_encode(seed.span()), b3sum(expected_material + "passkey" + char(version)));
    const Bytes id = derive_credential_id(seed.span(), "example.com", "Alice ");
    // The first part is the seed's raw bytes, not its hex text, and a zero byte inside it survives
    // because the view carries its length.
    const std::string full = b3sum(std::string(seed.view()) + "example.com" + "Alice " + "credential_id");
    // The id is the front of the digest. Two hex digits stand for one byte, so an id of 16 bytes
    // matches the first 32 of the 64 digits.
    EXPECT_EQ(hex_encode(id), full.substr(0, 2 * kCredentialIdSize));
  }
}

// A seed is used as the private scalar unchanged, so it must lie from 1 to the group order minus
// 1. A value at or above the order is refused instead of being reduced, which the rows for the
// order itself and for all ones pin down.
TEST(PasskeyDerivation, SeedMustBeAValidScalarAsItStands) {
  const std::string order = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
  const std::string order_minus_one = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550";
  struct Case {
    std::string seed_hex;
    std::string error;  // empty: accepted
  };
  // The lengths here are in hex digits: 62 digits are 31 bytes and 66 are 33, one byte either side
  // of the required 32.
  const std::vector<Case> cases = {
      {std::string(62, '1'), "Seed must be exactly 32 bytes, got 31"},
      {std::string(66, '1'), "Seed must be exactly 32 bytes, got 33"},
      {std::string(64, '0'), "Generated zero scalar (cryptographically impossible)"},
      {order, "Invalid scalar: crypto error"},
      {std::string(64, 'f'), "Invalid scalar: crypto error"},
      {order_minus_one, ""},
      {std::string(63, '0') + "1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed_hex);
    const Bytes seed = *codec::hex_decode(c.seed_hex);
    auto pair = p256_key_from_seed(seed);
    // Signing is tried with the same seed before the branch, so each rejected seed is checked at
    // both entry points. Key creation names the exact cause, while signing gives one message for
    // every bad key.
    auto signature = ecdsa_p256_sign(seed, bytes_of("data"), bytes_of("challenge"));
    if (c.error.empty()) {
      ASSERT_TRUE(pair) << pair.error().chain();
      // The private key must be the very bytes of the seed, which is what makes the credential
      // reproducible from the answers.
      EXPECT_EQ(pair->private_key.view(), text_of(seed));
      EXPECT_EQ(pair->public_key.encoded, crypto::p256_public_key(seed)->encoded);
      EXPECT_TRUE(signature);
    } else {
      ASSERT_FALSE(pair);
      EXPECT_EQ(pair.error().message(), c.error);
      ASSERT_FALSE(signature);
      EXPECT_EQ(signature.error().message(), "Invalid private key: signature error");
    }
  }
}

TEST(PasskeyEncoding, CoseKeyAuthenticatorDataAndAttestationHaveTheirLayouts) {
  const Bytes seed = *codec::hex_decode(std::string(63, '0') + "7");
  const auto pair = *p256_key_from_seed(seed);
  // The encoded point is 65 bytes: a prefix byte, then X at offset 1 and Y at offset 33.
  const Bytes point(pair.public_key.encoded.begin(), pair.public_key.encoded.end());

  const Bytes cose = *encode_cose_public_key(point);
  ASSERT_EQ(cose.size(), kCoseKeySize);
  // The key is 77 bytes: a fixed header of 10, X in 32, a fixed separator of 3, then Y in 32. That
  // puts X at offset 10 and Y at 45, the offsets the other tests use too.
  EXPECT_EQ(hex_encode(slice(cose, 0, 10)), "a5010203262001215820");
  EXPECT_EQ(slice(cose, 10, 32), slice(point, 1, 32));
  EXPECT_EQ(hex_encode(slice(cose, 42, 3)), "225820");
  EXPECT_EQ(slice(cose, 45, 32), slice(point, 33, 32));

  const Bytes id = derive_credential_id(seed, "example.com", "alice");
  // The lambda turns the fixed-size digest array into Bytes so that it can be compared with a
  // slice.
  const Bytes rp_hash = [] {
    const auto digest = *crypto::sha256(crypto::bytes_of("example.com"));
    return Bytes(digest.begin(), digest.end());
  }();
  // The counter has four different bytes, so a wrong byte order would show in the check of offsets
  // 33 to 36.
  const Bytes registration = *build_authenticator_data("example.com", id, cose, 0x01020304);
  // 32 for the hash of the relying-party id, 1 for the flags, 4 for the counter, 16 zero bytes, 2
  // for the id length, 16 for the id and 77 for the key make 148.
  ASSERT_EQ(registration.size(), 148u);
  EXPECT_EQ(slice(registration, 0, 32), rp_hash);
  // One flags byte, 0x45, then the counter with its high byte first. Without attested data the
  // flags are 0x05, so the 0x40 bit marks its presence.
  EXPECT_EQ(hex_encode(slice(registration, 32, 5)), "4501020304");
  EXPECT_EQ(slice(registration, 37, 16), Bytes(16, 0));
  // The id length takes two bytes, high byte first: 0x0010 is 16.
  EXPECT_EQ(hex_encode(slice(registration, 53, 2)), "0010");
  EXPECT_EQ(slice(registration, 55, 16), id);
  EXPECT_EQ(slice(registration, 71, 77), cose);

  // An assertion, or a half-given credential, carries no attested data.
  for (const auto& [given_id, given_key] :
       {std::pair{Bytes{}, Bytes{}}, std::pair{id, Bytes{}}, std::pair{Bytes{}, cose}}) {
    // Both the id and the key are needed for attested data. With either one empty the result stops
    // after the counter, at 32 + 1 + 4 = 37 bytes.
    const Bytes assertion = *build_authenticator_data("example.com", given_id, given_key, 0xFFFFFFFF);
    ASSERT_EQ(assertion.size(), kAssertionAuthDataSize);
    EXPECT_EQ(slice(assertion, 0, 32), rp_hash);
    EXPECT_EQ(hex_encode(slice(assertion, 32, 5)), "05ffffffff");
  }

  const Bytes attestation = *build_attestation_object(registration);
  // 12 bytes before the authenticator data, 148 of data and 18 after it make 178.
  ASSERT_EQ(attestation.size(), 178u);
  // The literal is split because a hex escape takes in every hex digit that follows, and the "a"
  // of "authData" would be read as part of the number. The last byte, 0x94, is 148, the length of
  // the authenticator data behind it.
  EXPECT_EQ(text_of(slice(attestation, 0, 12)),
            "\xa3\x68"
            "authData\x58\x94");
  EXPECT_EQ(slice(attestation, 12, 148), registration);
  // Split for the same reason: the "f" of "fmt" and the "a" of "attStmt" are hex digits.
  EXPECT_EQ(text_of(slice(attestation, 160, 18)),
            "\x63"
            "fmt\x64"
            "none\x67"
            "attStmt\xa0");
}

TEST(PasskeyEncoding, CoseKeyRefusesAnythingButAnUncompressedPoint) {
  // The length is right and only the first byte is wrong, so this key gets past the length check
  // and reaches the prefix check.
  Bytes compressed(65, 0x11);
  compressed[0] = 0x02;
  struct Case {
    Bytes key;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Bytes(64, 0x04), "Invalid public key length: expected 65 bytes, got 64"},
      {Bytes{}, "Invalid public key length: expected 65 bytes, got 0"},
      {compressed, "Invalid public key format: expected uncompressed format (0x04 prefix)"},
  };
  for (const auto& c : cases) {
    auto cose = encode_cose_public_key(c.key);
    ASSERT_FALSE(cose);
    EXPECT_EQ(cose.error().message(), c.error);
  }
}

// The signed message is the data followed directly by the challenge, with nothing between them.
// Signing the same input twice has to give identical bytes, so no fresh randomness may show in the
// signature.
TEST(PasskeyEncoding, SignaturesAreDeterministicOverDataThenChallenge) {
  const Bytes key = *codec::hex_decode(std::string(62, '0') + "2a");
  const Bytes public_key = [&] {
    const auto pair = *p256_key_from_seed(key);
    return Bytes(pair.public_key.encoded.begin(), pair.public_key.encoded.end());
  }();
  // An empty challenge leaves the data alone as the message; the long one shows that the challenge
  // has no small size limit.
  for (const std::string& challenge : std::vector<std::string>{"", "c", std::string(1000, 'x')}) {
    const Bytes first = *ecdsa_p256_sign(key, bytes_of("auth-data"), bytes_of(challenge));
    EXPECT_EQ(first, *ecdsa_p256_sign(key, bytes_of("auth-data"), bytes_of(challenge)));
    EXPECT_TRUE(crypto::p256_verify(public_key, bytes_of("auth-data" + challenge), first));
    // One extra character must break the signature, which shows that the check above does depend
    // on the message.
    EXPECT_FALSE(crypto::p256_verify(public_key, bytes_of("auth-data" + challenge + "!"), first));
  }
}

// ---- The operations, against the private key store ----------------------------------------

class Passkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key store outlasts a single storage object, so records from an earlier test could still
    // be there. They are cleared through a separate object before the fixture's own storage takes
    // the answers. A fatal failure here keeps the test body from running.
    EnclaveStorage scratch;
    ASSERT_TRUE(storage::clear_all(scratch));
    ASSERT_TRUE(storage::hold_passphrase_data(storage, answers()));
  }

  // Unwraps a creation that is expected to succeed. On failure it records the error and returns an
  // empty result, since ASSERT cannot be used in a function with a return value, and the test body
  // goes on.
  CreatedPasskey create(const PasskeyRequest& request = create_request()) {
    auto created = create_passkey(storage, request);
    EXPECT_TRUE(created) << created.error().chain();
    return created ? std::move(*created) : CreatedPasskey{};
  }
  // Returns the result unopened, unlike create(), because many tests look at the refusal and its
  // message.
  Result<PasskeyAssertion> sign(const Bytes& id, const Bytes& challenge = bytes_of("challenge"),
                                std::string_view rp_id = kRpId) {
    return sign_challenge(storage, id, challenge, rp_id);
  }

  // The clock has to be declared before the storage: members are initialised in declaration order,
  // and the storage is built from the clock. Advancing it later changes the times the storage
  // records.
  hollistern::testing::FakeClock clock;
  EnclaveStorage storage{clock};
};

// Builds the JSON by hand. The values used here need no escaping, and base64url text contains no
// quote or backslash. The exact bytes matter because their hash is what gets signed.
std::string client_data(std::string_view type, const Bytes& server_challenge) {
  return "{\"type\":\"" + std::string(type) + "\",\"challenge\":\"" + codec::base64url_encode(server_challenge) +
         "\",\"origin\":\"" + std::string(kOrigin) + "\",\"crossOrigin\":false}";
}

// openssl's verdict on a signature over `message` by the key whose COSE form is `cose_key`.
int openssl_verify(const Bytes& cose_key, const Bytes& message, const Bytes& signature) {
  // SubjectPublicKeyInfo of an uncompressed P-256 point, built from the COSE key's X and Y.
  Bytes spki = *codec::hex_decode("3059301306072a8648ce3d020106082a8648ce3d030107034200");
  // The fixed header before this byte suits only a point of this size: 26 header bytes, the
  // prefix, X and Y make 91.
  spki.push_back(0x04);
  const Bytes x = slice(cose_key, 10, 32);
  const Bytes y = slice(cose_key, 45, 32);
  spki.insert(spki.end(), x.begin(), x.end());
  spki.insert(spki.end(), y.begin(), y.end());
  const hollistern::testing::ScratchDir dir;
  const std::string der = dir.write("key.der", spki);
  const std::string pem = dir.path("key.pem");
  // The key is rewritten from DER to PEM first, and the PEM file is what the verifying command
  // reads.
  EXPECT_EQ(
      hollistern::testing::run_command({"openssl", "pkey", "-pubin", "-inform", "DER", "-in", der, "-out", pem}).status,
      0);
  // Gives back the exit status: 0 when the signature is accepted, 1 when it is refused.
  return hollistern::testing::run_command({"openssl", "dgst", "-sha256", "-verify", pem, "-signature",
                                           dir.write("sig.der", signature), dir.write("msg.bin", message)})
      .status;
}

TEST_F(Passkeys, IndependentRelyingPartyAndOpensslAcceptRegistrationAndAssertion) {
  const auto created = create();
  ASSERT_EQ(created.credential_id.size(), kCredentialIdSize);
  ASSERT_EQ(created.public_key.size(), kCoseKeySize);
  ASSERT_EQ(created.authenticator_data.size(), 148u);
  ASSERT_EQ(created.attestation_object.size(), 178u);

  const Bytes server_challenge = bytes_of("server challenge of 32 bytes....");
  const std::string get_data = client_data("webauthn.get", server_challenge);
  // A relying party expects a signature over the authenticator data followed by the hash of the
  // client data. The hash is therefore passed as the challenge to sign, not the server's own
  // challenge.
  const auto client_data_hash = *crypto::sha256(crypto::bytes_of(get_data));
  auto signed_reply = sign(created.credential_id, Bytes(client_data_hash.begin(), client_data_hash.end()));
  ASSERT_TRUE(signed_reply) << signed_reply.error().chain();
  ASSERT_EQ(signed_reply->authenticator_data.size(), kAssertionAuthDataSize);
  // Registration stores counter 0 and signing raises it before use, so the first assertion carries
  // 1.
  EXPECT_EQ(signed_reply->counter, 1u);

  // Only the signature varies between calls; the rest is captured from this test. A refusal of a
  // second signature can therefore be put down to the signature alone.
  const auto relying_party = [&](const Bytes& signature) {
    json::Writer w;
    w.begin_object().key("rp_id").string(kRpId).key("origin").string(kOrigin);
    w.key("challenge").string(hex_encode(server_challenge));
    w.key("registration").begin_object();
    w.key("client_data_json").string(client_data("webauthn.create", server_challenge));
    w.key("attestation_object").string(hex_encode(created.attestation_object)).end_object();
    w.key("assertion").begin_object().key("client_data_json").string(get_data);
    w.key("credential_id").string(hex_encode(created.credential_id));
    w.key("authenticator_data").string(hex_encode(signed_reply->authenticator_data));
    w.key("signature").string(hex_encode(signature)).end_object().end_object();
    const auto script = (hollistern::testing::source_dir() / "tarnwick-enclave/tests/oracles/webauthn_rp.py").string();
    return hollistern::testing::run_command({"/usr/bin/python3", script}, std::string(w.text().view()));
  };
  const auto accepted = relying_party(signed_reply->signature);
  EXPECT_EQ(accepted.status, 0) << accepted.out;
  // The flags are in hex and match the layout test: 45 with the attested credential at
  // registration, 05 without it at assertion.
  EXPECT_EQ(accepted.out, "registered " + hex_encode(created.credential_id) + " counter 0 flags 45\n" +
                              "asserted counter 1 flags 05\n");

  // Rebuilds the signed message by hand, in the order authenticator data, then client data hash.
  Bytes message = signed_reply->authenticator_data;
  message.insert(message.end(), client_data_hash.begin(), client_data_hash.end());
  EXPECT_EQ(openssl_verify(created.public_key, message, signed_reply->signature), 0);

  // Both oracles can refuse: a signature over other data fails with each.
  const auto keys =
      *p256_key_from_seed(derive_passkey_seed(passkey_key_material(answers(), "alice", kSite).span(), 0).span());
  // Creation returns only public parts, so the private key is derived again from the same answers,
  // username, site and version. This signature comes from the right key and differs only in what
  // it covers, so a refusal is about the data.
  const auto other = *ecdsa_p256_sign(keys.private_key.span(), signed_reply->authenticator_data, bytes_of("other"));
  EXPECT_EQ(relying_party(other).status, 1);
  EXPECT_EQ(openssl_verify(created.public_key, message, other), 1);
}

TEST_F(Passkeys, RegistrationStoresThePublicPartsAndIsReproducible) {
  const auto created = create();
  const auto stored = storage::find_passkey(storage, created.credential_id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->credential_id, created.credential_id);
  ASSERT_EQ(stored->public_key.size(), crypto::kP256PublicKeySize);
  EXPECT_EQ(stored->public_key[0], 0x04);
  // The record keeps the plain 65-byte point while the caller gets the COSE form, so the same X
  // sits at offset 1 in one and 10 in the other, and Y at 33 and 45.
  EXPECT_EQ(slice(stored->public_key, 1, 32), slice(created.public_key, 10, 32));
  EXPECT_EQ(slice(stored->public_key, 33, 32), slice(created.public_key, 45, 32));
  EXPECT_EQ(stored->site, kSite);
  EXPECT_EQ(stored->rp_id, kRpId);
  EXPECT_EQ(stored->username, "alice");
  EXPECT_EQ(stored->user_handle, bytes_of("user-handle-1"));
  EXPECT_EQ(stored->version, 0);
  EXPECT_EQ(stored->counter, 0u);
  // The clock counts milliseconds and the record whole seconds.
  EXPECT_EQ(stored->created_at, clock.unix_millis() / 1000);
  EXPECT_EQ(stored->last_used_at, stored->created_at);

  // A fresh daemon with the same answers, and an empty key store, derives the same credential.
  EnclaveStorage scratch;
  ASSERT_TRUE(storage::clear_all(scratch));
  EnclaveStorage fresh(clock);
  ASSERT_TRUE(storage::hold_passphrase_data(fresh, answers()));
  const auto again = create_passkey(fresh, create_request());
  ASSERT_TRUE(again) << again.error().chain();
  EXPECT_EQ(again->credential_id, created.credential_id);
  EXPECT_EQ(again->public_key, created.public_key);
  // The whole object can be equal because it holds the counter, which starts at 0 again, and
  // nothing random or tied to the time.
  EXPECT_EQ(again->attestation_object, created.attestation_object);
}

TEST_F(Passkeys, VersionAndRpIdSeparateCredentials) {
  const auto zero = create(create_request(kRpId, 0));
  const auto one = create(create_request(kRpId, 1));
  // This id is the site itself, which is accepted as well as its parent domain.
  const auto parent_rp = create(create_request("login.example.com"));
  EXPECT_NE(one.credential_id, zero.credential_id);
  // The version goes into the seed, so a new version changes the key and, through the seed, the
  // id.
  EXPECT_NE(one.public_key, zero.public_key);
  // Another relying-party id gives the same key under another id.
  EXPECT_EQ(parent_rp.public_key, zero.public_key);
  EXPECT_NE(parent_rp.credential_id, zero.credential_id);
  // Three different ids give three records; none replaced another.
  EXPECT_EQ(storage::list_passkeys(storage).size(), 3u);
}

TEST_F(Passkeys, RefusedCommandsChangeNothing) {
  const auto created = create();
  auto refused_rp = create_passkey(storage, PasskeyRequest{"example.com", "notexample.com", "bob", {}, 0});
  ASSERT_FALSE(refused_rp);
  EXPECT_EQ(refused_rp.error().message(),
            "Invalid RP ID 'notexample.com' for site 'example.com': rp_id must be a domain suffix of site");

  struct Case {
    std::string what;
    Bytes id;
    std::string rp_id;
    std::string error;
  };
  const Bytes unknown(16, 0xab);
  // Signing compares the relying-party id exactly with the stored one. The folding of case and
  // dropping of trailing dots that the check at creation does is not applied here, so
  // "Example.com" is refused for a record made with "example.com".
  const std::vector<Case> cases = {
      {"unknown id", unknown, std::string(kRpId), "Passkey not found: " + hex_encode(unknown)},
      {"rp id differs in case", created.credential_id, "Example.com",
       "RP ID mismatch: expected example.com, got Example.com"},
      {"rp id with trailing dot", created.credential_id, "example.com.",
       "RP ID mismatch: expected example.com, got example.com."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto signed_reply = sign(c.id, bytes_of("challenge"), c.rp_id);
    ASSERT_FALSE(signed_reply);
    EXPECT_EQ(signed_reply.error().message(), c.error);
  }
  EXPECT_EQ(storage::list_passkeys(storage).size(), 1u);
  // The refusals come before the counter is raised, so it still has its registration value.
  EXPECT_EQ(storage::find_passkey(storage, created.credential_id)->counter, 0u);
}

TEST_F(Passkeys, OperationsNeedTheSetUpAnswers) {
  const auto created = create();
  EnclaveStorage unconfigured(clock);
  auto not_created = create_passkey(unconfigured, create_request());
  ASSERT_FALSE(not_created);
  EXPECT_EQ(not_created.error().message(), "Passphrases not configured: No passphrase data configured");

  // Only the session key goes. The error then differs from the one for a storage that never had
  // answers, so callers can tell the two apart.
  storage.session.lock()->session_key.reset();  // the session key lapsed
  auto not_signed = sign(created.credential_id);
  ASSERT_FALSE(not_signed);
  EXPECT_EQ(not_signed.error().message(), "Passphrases not configured: SESSION_EXPIRED");
}

TEST_F(Passkeys, SigningAfterTheAnswersChangedIsRefused) {
  const auto created = create();
  // Another ISBN changes the key material, and with it the seed and the key, so the derived key no
  // longer fits the public key in the record.
  ASSERT_TRUE(storage::hold_passphrase_data(storage, answers("978-3-16-148410-0")));
  auto signed_reply = sign(created.credential_id);
  ASSERT_FALSE(signed_reply);
  EXPECT_EQ(signed_reply.error().message(), kKeyMismatch);
  EXPECT_EQ(storage::find_passkey(storage, created.credential_id)->counter, 0u);

  // With the first answers back the same record signs again: the refusal did not harm it.
  ASSERT_TRUE(storage::hold_passphrase_data(storage, answers()));
  EXPECT_TRUE(sign(created.credential_id));
}

TEST_F(Passkeys, CounterRisesByOnePerSignatureAndNeverWraps) {
  const auto created = create();
  const auto public_key = storage::find_passkey(storage, created.credential_id)->public_key;
  for (std::uint32_t expected = 1; expected <= 3; ++expected) {
    // Moving the time on before each signature keeps the last use apart from the creation time and
    // from the previous use.
    clock.advance(90s);
    auto signed_reply = sign(created.credential_id, bytes_of(""));
    ASSERT_TRUE(signed_reply) << signed_reply.error().chain();
    EXPECT_EQ(signed_reply->counter, expected);
    // For the second signature this is "0500000002": the flags, then the counter as eight hex
    // digits.
    EXPECT_EQ(hex_encode(slice(signed_reply->authenticator_data, 32, 5)), "05" + fmt::format("{:08x}", expected));
    Bytes message = signed_reply->authenticator_data;  // the empty challenge adds nothing
    EXPECT_TRUE(crypto::p256_verify(public_key, message, signed_reply->signature));
    const auto stored = storage::find_passkey(storage, created.credential_id);
    EXPECT_EQ(stored->counter, expected);
    EXPECT_EQ(stored->last_used_at, clock.unix_millis() / 1000);
  }

  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Sets the counter directly to 4294967294, two signatures short of a refusal. The next one
  // reaches 4294967295 and still succeeds; the one after has no higher value and is refused, with
  // the stored value unchanged.
  storage.passkeys.lock()->at(storage::passkey_store_key(created.credential_id)).counter = kMax - 1;
  auto last = sign(created.credential_id);
  ASSERT_TRUE(last) << last.error().chain();
  EXPECT_EQ(last->counter, kMax);
  auto exhausted = sign(created.credential_id);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), kCounterExhausted);
  EXPECT_EQ(storage::find_passkey(storage, created.credential_id)->counter, kMax);
}

TEST_F(Passkeys, AFailedSaveLeavesNoNewRecordAndNoSignature) {
  const auto created = create();
  ASSERT_TRUE(sign(created.credential_id));
  // An unreadable ML-KEM public key makes every encrypted write fail before it writes anything; the
  // key is read once per unlock, so the next one meets it.
  ASSERT_TRUE(storage::write_entry(storage::entry::kKyberPublicKey, "not base64!"));
  ASSERT_TRUE(storage::hold_passphrase_data(storage, answers()));

  // The request derives the same id as the existing record, so this would be a replacement. A new
  // record would start at 0, so the counter still being 1 proves that the old one was kept.
  auto replaced = create_passkey(storage, create_request());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "Failed to store passkey: Invalid Kyber PK in keyring");
  EXPECT_EQ(storage::find_passkey(storage, created.credential_id)->counter, 1u) << "the earlier record stays";

  // Version 7 derives another id, so a record left behind by the failed save would make the list
  // longer.
  auto added = create_passkey(storage, create_request(kRpId, 7));
  ASSERT_FALSE(added);
  EXPECT_EQ(storage::list_passkeys(storage).size(), 1u);

  auto not_saved = sign(created.credential_id);
  ASSERT_FALSE(not_saved);
  EXPECT_EQ(not_saved.error().message(), "Failed to update counter: Invalid Kyber PK in keyring");

  ASSERT_TRUE(storage::remove_entry(storage::entry::kKyberPublicKey));
  auto next = sign(created.credential_id);
  ASSERT_TRUE(next);
  // The first signature used 1, the refused one raised the counter to 2 without handing it out,
  // and this one gets 3.
  EXPECT_EQ(next->counter, 3u) << "a counter raised in memory is never handed out twice";
}

}  // namespace
}  // namespace hollistern::enclave
