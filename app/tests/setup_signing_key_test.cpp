// The device signing key in the real key store: the key derived from the book answers as an
// independent Python oracle derives it, random keys, removal and their log lines, signatures that
// openssl verifies, the public half, the texts of a missing, odd-length and over-long stored key, and
// the key kept in memory between uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_testing/bridge_test_support.h"
#include "app_testing/sample_answers.h"
#include "app_testing/signature_test_support.h"
#include "bridge/signature.h"
#include "hollistern/codec.h"
#include "hollistern/crypto/ed25519.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/captured_stderr.h"
#include "hollistern/testing/support.h"
#include "setup/signing_key.h"

namespace hollistern::app {
namespace {

using testing::openssl_verifies;

// These 64 hex digits are the 32 bytes of an Ed25519 seed, the form in which the entry is stored;
// the public key is computed from it.
const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

// The entry written or removed behind the application's back, and the kept key dropped with it.
void store_key(const std::string& text) {
  // An ASSERT in a helper leaves only the helper, so after a failed write the test itself goes on.
  ASSERT_TRUE(keystore::write(setup::kSigningKeyService, setup::kSigningKeyAccount, text).has_value());
  // Without this a key read earlier would still be used for signing, and the new entry would go
  // unseen.
  setup::forget_signing_key();
}
void remove_key() {
  ASSERT_TRUE(keystore::remove(setup::kSigningKeyService, setup::kSigningKeyAccount).has_value());
  setup::forget_signing_key();
}

TEST(SigningKey, ReplySignaturesVerifyWithOpensslOverTheCanonicalPayloadText) {
  store_key(kSeedHex);
  auto public_key = setup::ensure_signing_keypair();
  ASSERT_TRUE(public_key.has_value()) << public_key.error().message();
  EXPECT_EQ(*public_key, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

  // The members are deliberately not in alphabetical order, and the values hold a quote and a
  // letter outside ASCII, so that sorting and escaping both matter to the signed text.
  auto payload = json::parse(R"({"site":"exämple.com/a","password":"p\"w","counter":3})");
  ASSERT_TRUE(payload.has_value());
  const auto signature = bridge::sign_response_payload(*payload);
  ASSERT_TRUE(signature.has_value());
  // An Ed25519 signature has 64 bytes, which makes 128 hex digits.
  EXPECT_EQ(signature->size(), 128u);
  // The signed text has its members sorted as counter, password, site, with ä left as it is and
  // the quote escaped. The same payload in the order it was sent must not verify, as the next
  // check shows.
  EXPECT_TRUE(
      testing::openssl_verifies(*public_key, R"({"counter":3,"password":"p\"w","site":"exämple.com/a"})", *signature));
  EXPECT_FALSE(
      testing::openssl_verifies(*public_key, R"({"site":"exämple.com/a","password":"p\"w","counter":3})", *signature));

  remove_key();
  EXPECT_FALSE(bridge::sign_response_payload(*payload).has_value());
}

TEST(SigningKey, MissingAndMalformedStoredKeysGiveTheirTexts) {
  remove_key();
  // With no key stored, the three calls answer differently: signing fails, asking for the public
  // key succeeds with nothing in it, and ensuring a key fails with the text about the passphrase
  // setup and makes no key of its own.
  auto signed_without = setup::sign_payload(crypto::bytes_of("x"));
  ASSERT_FALSE(signed_without.has_value());
  EXPECT_TRUE(signed_without.error().message().starts_with("No signing key found: "))
      << signed_without.error().message();
  auto absent = setup::get_signing_public_key();
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
  auto ensured = setup::ensure_signing_keypair();
  ASSERT_FALSE(ensured.has_value());
  EXPECT_EQ(ensured.error().message(), "No signing key available yet — awaiting passphrase setup");

  struct Case {
    std::string stored;
    std::string sign_error;
    std::string public_error;
  };
  // Cutting the seed to 63 digits fails in the hex decoding. Adding "ab" makes 66 digits, which
  // decode well into 33 bytes and fail only at the check for 32, so the two cases reach different
  // steps.
  const std::vector<Case> cases = {
      {kSeedHex.substr(0, 63), "Invalid signing key: Invalid hex: odd length 63",
       "Invalid signing key in keyring: Invalid hex: odd length 63"},
      {kSeedHex + "ab", "Signing key has invalid length", "Signing key has invalid length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.size());
    store_key(c.stored);
    auto signed_with = setup::sign_payload(crypto::bytes_of("x"));
    ASSERT_FALSE(signed_with.has_value());
    EXPECT_EQ(signed_with.error().message(), c.sign_error);
    auto public_key = setup::get_signing_public_key();
    ASSERT_FALSE(public_key.has_value());
    EXPECT_EQ(public_key.error().message(), c.public_error);
    // A malformed key is reported and not replaced, with the same text that the public key call
    // gives.
    auto ensured_malformed = setup::ensure_signing_keypair();
    ASSERT_FALSE(ensured_malformed.has_value());
    EXPECT_EQ(ensured_malformed.error().message(), c.public_error);
  }
  // The key store is shared by the tests of this process, so the malformed entry must not be left
  // for the next one.
  remove_key();
}

// The entry as the application sees it: read at the first use and kept, while a read that finds no
// key or a malformed one is tried again at the next use; a new key or a removal replaces the kept one.
TEST(SigningKey, TheKeyIsReadOnceAndAFailedReadIsTriedAgain) {
  const std::string seed_public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  // Verifying under a given public key tells which key made the signature; a failed signing simply
  // gives false.
  const auto signs_for = [](const std::string& public_key) {
    auto signature = setup::sign_payload(crypto::bytes_of("x"));
    return signature.has_value() && openssl_verifies(public_key, "x", *signature);
  };
  remove_key();
  ASSERT_FALSE(setup::sign_payload(crypto::bytes_of("x")));
  // The entry is written directly and not through store_key, which would also drop the kept key
  // and so hide whether a failed read had been remembered.
  ASSERT_TRUE(keystore::write(setup::kSigningKeyService, setup::kSigningKeyAccount, kSeedHex.substr(1)));
  EXPECT_EQ(setup::sign_payload(crypto::bytes_of("x")).error().message(),
            "Invalid signing key: Invalid hex: odd length 63");
  ASSERT_TRUE(keystore::write(setup::kSigningKeyService, setup::kSigningKeyAccount, kSeedHex));
  EXPECT_TRUE(signs_for(seed_public)) << "neither failure was kept";

  // Again only the store changes. The entry is gone, so the signature and the public key that
  // follow can come only from the key in memory.
  ASSERT_TRUE(keystore::remove(setup::kSigningKeyService, setup::kSigningKeyAccount));
  EXPECT_TRUE(signs_for(seed_public)) << "the key read once is kept";
  EXPECT_EQ(setup::ensure_signing_keypair(), Result<std::string>(seed_public));

  hollistern::testing::CapturedStderr err;
  auto rotated = setup::generate_signing_keypair();
  ASSERT_TRUE(rotated) << rotated.error().chain();
  EXPECT_TRUE(signs_for(*rotated)) << "a rotation replaces the kept key";
  EXPECT_EQ(setup::ensure_signing_keypair(), Result<std::string>(*rotated));
  auto derived = setup::derive_signing_keypair(testing::set_up_answers());
  ASSERT_TRUE(derived) << derived.error().chain();
  EXPECT_TRUE(signs_for(*derived)) << "a set-up replaces the kept key";

  // Unlike the direct removal above, this call also drops the kept key, so the next use reads the
  // store again and finds none.
  setup::delete_signing_key();
  EXPECT_TRUE(setup::sign_payload(crypto::bytes_of("x")).error().message().starts_with("No signing key found: "));
  EXPECT_EQ(setup::get_signing_public_key(), Result<std::optional<std::string>>(std::nullopt));
}

// What the Python oracle derives from the answers: "{seed hex} {public key hex}".
std::string oracle_derivation(const PassphraseData& answers) {
  // The message is the ISBN, a zero byte, both page numbers in two bytes each, a zero byte, the
  // first template, a zero byte and the second template. Its HMAC-SHA256 under a fixed label has
  // 32 bytes, just the size of an Ed25519 seed. A change to this layout or to the label would give
  // a different key for the same book.
  constexpr char kScript[] = R"(
import hashlib, hmac, json, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
a = json.loads(sys.stdin.read())
message = (a["isbn"].encode() + b"\0" + a["page1"].to_bytes(2, "little") + a["page2"].to_bytes(2, "little") + b"\0"
           + a["template1"].encode() + b"\0" + a["template2"].encode())
seed = hmac.new(b"hollistern.com/ed25519-signing-key/v1", message, hashlib.sha256).digest()
public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
    serialization.Encoding.Raw, serialization.PublicFormat.Raw)
print(seed.hex(), public.hex(), end="")
)";
  json::Writer w;
  // The answers reach the script as JSON on its standard input, so the member names it reads have
  // to match those the codec writes.
  json::Codec<PassphraseData>::write(w, answers);
  // The machine needs python3 with the cryptography package; without them the status is not 0 and
  // the check below fails.
  const auto out = hollistern::testing::run_command({"python3", "-c", kScript}, std::string(w.take().view()));
  EXPECT_EQ(out.status, 0);
  return out.out;
}

// This reads the store itself and not the key in memory. A failed read and a missing entry both
// give "(none)", which can't be mistaken for hex digits.
std::string stored_key() {
  auto stored = keystore::read(setup::kSigningKeyService, setup::kSigningKeyAccount);
  if (!stored || !*stored) return "(none)";
  return std::string((*stored)->view());
}

TEST(SigningKey, TheDerivedKeyIsTheOraclesAndFollowsOnlyTheBookAnswers) {
  const PassphraseData base = testing::set_up_answers();
  // Each case starts from a fresh copy of the base answers, so the changes do not add up from one
  // case to the next.
  const auto with = [&](auto change) {
    PassphraseData changed = base;
    change(changed);
    return changed;
  };
  const std::string expected = oracle_derivation(base);
  // Page numbers are 16-bit little-endian in the message: 256 is the bytes 00 01, 1 is 01 00.
  const PassphraseData pages_256_and_1 = with([](PassphraseData& a) { a.page1 = 256, a.page2 = 1; });
  // Pages 256 and 1 give the bytes 00 01 01 00, pages 1 and 256 give 01 00 00 01. Swapped pages
  // therefore lead to another key, and so would the wrong byte order.
  const PassphraseData pages_1_and_256 = with([](PassphraseData& a) { a.page1 = 1, a.page2 = 256; });

  struct Case {
    const char* what;
    PassphraseData answers;
    bool same_key;
  };
  // The first four cases touch only what is not part of the message and keep the key; the others
  // change the message. They rely on the sample answers: the ISBN must contain hyphens and not end
  // in 7, and the second template must not begin with a square bracket.
  const Case cases[] = {
      {"the same answers", base, true},
      {"another default username", with([](PassphraseData& a) { a.default_username = "bob"; }), true},
      {"another password length", with([](PassphraseData& a) { a.password_length = 32; }), true},
      {"author names", with([](PassphraseData& a) { a.author_first = "Leo", a.author_surname = "Tolstoy"; }), true},
      {"one character of the ISBN", with([](PassphraseData& a) { a.isbn.back() = '7'; }), false},
      {"the ISBN without its hyphens", with([](PassphraseData& a) { std::erase(a.isbn, '-'); }), false},
      {"one character of the first template", with([](PassphraseData& a) { a.template1 += "."; }), false},
      {"one character of the second template", with([](PassphraseData& a) { a.template2[0] = '['; }), false},
      {"the first page", with([](PassphraseData& a) { ++a.page1; }), false},
      {"the second page", with([](PassphraseData& a) { ++a.page2; }), false},
      {"pages 256 and 1", pages_256_and_1, false},
      {"pages 1 and 256", pages_1_and_256, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case lets the log be compared whole, which also shows that one
    // derivation writes exactly one line.
    hollistern::testing::CapturedStderr err;
    auto public_key = setup::derive_signing_keypair(c.answers);
    ASSERT_TRUE(public_key) << public_key.error().chain();
    const std::string oracle = oracle_derivation(c.answers);
    // The stored seed and the returned public key are joined by a space, just as the script prints
    // them, so one comparison covers both halves.
    EXPECT_EQ(stored_key() + " " + *public_key, oracle);
    // This compares the oracle with itself and so checks the table: a change that did not alter
    // the message would be caught here.
    EXPECT_EQ(oracle == expected, c.same_key);
    EXPECT_EQ(setup::ensure_signing_keypair(), Result<std::string>(*public_key));
    // The log shows only the first 16 of the 64 digits of the public key, and nothing of the seed.
    EXPECT_EQ(err.text(), "[Hollistern] Ed25519 signing key derived from book credentials (public: " +
                              public_key->substr(0, 16) + "...)\n");
  }
  // The table compares both page pairs only with the base answers, so their difference from each
  // other needs its own check.
  EXPECT_NE(oracle_derivation(pages_256_and_1), oracle_derivation(pages_1_and_256));
}

TEST(SigningKey, RandomKeysReplaceTheKeyAndRemovalLeavesNone) {
  std::vector<std::string> keys;
  for (int rotation = 0; rotation < 2; ++rotation) {
    hollistern::testing::CapturedStderr err;
    auto public_key = setup::generate_signing_keypair();
    ASSERT_TRUE(public_key) << public_key.error().chain();
    EXPECT_EQ(public_key->size(), 64u);
    EXPECT_EQ(err.text(),
              "[Hollistern] Ed25519 signing keypair generated (public key: " + public_key->substr(0, 16) + "...)\n");
    keys.push_back(*public_key);
  }
  // Two keys made from the same state differ, so they do not depend on the book answers or on the
  // key before.
  EXPECT_NE(keys[0], keys[1]);
  EXPECT_EQ(setup::ensure_signing_keypair(), Result<std::string>(keys[1])) << "the second key stays";
  EXPECT_EQ(stored_key().size(), 64u);

  // The second round runs with no key stored and must write the same line as the first, so
  // removing a key twice is no error.
  for (int removal = 0; removal < 2; ++removal) {
    hollistern::testing::CapturedStderr err;
    setup::delete_signing_key();  // the second time there is none: nothing to report
    EXPECT_EQ(err.text(), "[Hollistern] Ed25519 signing key deleted from keyring\n");
    EXPECT_EQ(stored_key(), "(none)");
  }
}

}  // namespace
}  // namespace hollistern::app
