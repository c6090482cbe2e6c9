// The device signing key read from the real key store: signatures that openssl verifies, the public
// half, and the texts of a missing, odd-length and over-long stored key.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hollistern/codec.h"
#include "hollistern/crypto/ed25519.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/support.h"
#include "ipc_server/signature.h"
#include "setup/signing_key.h"

namespace hollistern::app {
namespace {

const std::string kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

void store_key(const std::string& text) {
  ASSERT_TRUE(keystore::write(setup::kSigningKeyService, setup::kSigningKeyAccount, text).has_value());
}
void remove_key() { ASSERT_TRUE(keystore::remove(setup::kSigningKeyService, setup::kSigningKeyAccount).has_value()); }

// openssl's own verdict on `signature_hex` of `message` under the raw Ed25519 `public_hex`.
bool openssl_verifies(const std::string& public_hex, const std::string& message, const std::string& signature_hex) {
  hollistern::testing::ScratchDir dir;
  auto der = codec::hex_decode("302a300506032b6570032100" + public_hex);
  auto signature = codec::hex_decode(signature_hex);
  if (!der || !signature) return false;
  const std::string key = dir.write("key.der", *der);
  const std::string data = dir.write("message", crypto::bytes_of(message));
  const std::string sig = dir.write("signature", *signature);
  const auto verified = hollistern::testing::run_command({"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", key,
                                                          "-keyform", "DER", "-rawin", "-in", data, "-sigfile", sig});
  return verified.status == 0;
}

TEST(SigningKey, ReplySignaturesVerifyWithOpensslOverTheCanonicalPayloadText) {
  store_key(kSeedHex);
  auto public_key = setup::ensure_signing_keypair();
  ASSERT_TRUE(public_key.has_value()) << public_key.error().message();
  EXPECT_EQ(*public_key, "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");

  auto payload = json::parse(R"({"site":"exämple.com/a","password":"p\"w","counter":3})");
  ASSERT_TRUE(payload.has_value());
  const auto signature = ipc_server::sign_response_payload(*payload);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->size(), 128u);
  EXPECT_TRUE(openssl_verifies(*public_key, R"({"counter":3,"password":"p\"w","site":"exämple.com/a"})", *signature));
  EXPECT_FALSE(openssl_verifies(*public_key, R"({"site":"exämple.com/a","password":"p\"w","counter":3})", *signature));

  remove_key();
  EXPECT_FALSE(ipc_server::sign_response_payload(*payload).has_value());
}

TEST(SigningKey, MissingAndMalformedStoredKeysGiveTheirTexts) {
  remove_key();
  auto signed_without = setup::sign_payload(crypto::bytes_of("x"));
  ASSERT_FALSE(signed_without.has_value());
  EXPECT_TRUE(signed_without.error().message().starts_with("No signing key found: ")) << signed_without.error().message();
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
    auto ensured_malformed = setup::ensure_signing_keypair();
    ASSERT_FALSE(ensured_malformed.has_value());
    EXPECT_EQ(ensured_malformed.error().message(), c.public_error);
  }
  remove_key();
}

}  // namespace
}  // namespace hollistern::app
