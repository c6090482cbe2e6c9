// The session-key wrap from the daemon to the application and back, and its layout as both
// programs' peers read it.
#include "hollistern/crypto/session_wrap.h"

#include <gtest/gtest.h>

#include "hollistern/crypto/aead.h"
#include "hollistern/crypto/hkdf.h"
#include "hollistern/crypto/mlkem768.h"

namespace hollistern::crypto {
namespace {

TEST(SessionWrap, RoundTripGivesTheKeyAndTheEncapsulatedSecret) {
  const auto app = *mlkem768::keygen();
  const Bytes session_key(kSessionKeySize, 0x5A);
  auto kem_ct = wrap_session_key(session_key, app.public_key);
  ASSERT_TRUE(kem_ct) << kem_ct.error().message();
  EXPECT_EQ(kem_ct->size(), mlkem768::kCiphertextBytes + 12 + kSessionKeySize + 16);

  auto opened = unwrap_session_key(app.secret_key.span(), *kem_ct);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->session_key.equals(session_key));
  // The shared secret is the one carried by the leading KEM ciphertext.
  auto shared = mlkem768::decapsulate(app.secret_key.span(), std::span(*kem_ct).first(mlkem768::kCiphertextBytes));
  ASSERT_TRUE(shared);
  EXPECT_TRUE(opened->shared_secret.equals(shared->span()));
}

// The layout written out by hand: KEM ciphertext ‖ nonce ‖ sealed key, under HKDF of the shared
// secret with no salt and the wrap's own text.
TEST(SessionWrap, OpensTheLayoutAsWrittenOut) {
  const auto app = *mlkem768::keygen();
  auto encapsulation = *mlkem768::encapsulate(app.public_key);
  auto key = *hkdf_sha256({}, encapsulation.shared_secret.span(), bytes_of("hollistern session key wrap"), 32);
  const Bytes nonce(kAeadNonceSize, 7);
  const Bytes sealed = *aead_seal(key.span(), nonce, Bytes(kSessionKeySize, 0x33));
  Bytes kem_ct = encapsulation.ciphertext;
  kem_ct.insert(kem_ct.end(), nonce.begin(), nonce.end());
  kem_ct.insert(kem_ct.end(), sealed.begin(), sealed.end());

  auto opened = unwrap_session_key(app.secret_key.span(), kem_ct);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->session_key.equals(Bytes(kSessionKeySize, 0x33)));
  EXPECT_TRUE(opened->shared_secret.equals(encapsulation.shared_secret.span()));
}

TEST(SessionWrap, RefusesBadInputs) {
  const auto app = *mlkem768::keygen();
  EXPECT_EQ(wrap_session_key(Bytes(31, 1), app.public_key).error().message(), "Session key must be 32 bytes");
  EXPECT_FALSE(wrap_session_key(Bytes(32, 1), Bytes(100, 0)));

  auto kem_ct = *wrap_session_key(Bytes(32, 1), app.public_key);
  kem_ct[mlkem768::kCiphertextBytes + 20] ^= 0x80;
  EXPECT_EQ(unwrap_session_key(app.secret_key.span(), kem_ct).error().message(),
            "Decryption failed (tampered data?): Decryption failed");
  const auto other = *mlkem768::keygen();
  EXPECT_FALSE(unwrap_session_key(other.secret_key.span(), *wrap_session_key(Bytes(32, 1), app.public_key)));
  EXPECT_EQ(unwrap_session_key(app.secret_key.span(), Bytes(50, 0)).error().message(),
            "KEM-sealed data too short (50 bytes)");
}

}  // namespace
}  // namespace hollistern::crypto
