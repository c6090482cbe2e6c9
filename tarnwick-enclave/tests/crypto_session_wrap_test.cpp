// The session-key wrap from the daemon to the application and back.
#include "crypto/session_wrap.h"

#include <gtest/gtest.h>

#include "hollistern/crypto/mlkem768.h"

namespace hollistern::enclave {
namespace {

namespace mlkem = crypto::mlkem768;

TEST(SessionWrap, RoundTripGivesTheKeyAndTheEncapsulatedSecret) {
  const auto app = *mlkem::keygen();
  const crypto::Bytes session_key(kSessionKeySize, 0x5A);
  auto kem_ct = wrap_session_key(session_key, app.public_key);
  ASSERT_TRUE(kem_ct) << kem_ct.error().message();
  // The KEM ciphertext of 1088 bytes comes first and the sealed key of 12 + 32 + 16 bytes follows,
  // 1148 in all.
  EXPECT_EQ(kem_ct->size(), mlkem::kCiphertextBytes + 12 + kSessionKeySize + 16);

  auto opened = unwrap_session_key(app.secret_key.span(), *kem_ct);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_TRUE(opened->session_key.equals(session_key));
  // The shared secret is the one carried by the leading KEM ciphertext.
  auto shared = mlkem::decapsulate(app.secret_key.span(), std::span(*kem_ct).first(mlkem::kCiphertextBytes));
  ASSERT_TRUE(shared);
  EXPECT_TRUE(opened->shared_secret.equals(shared->span()));
}

TEST(SessionWrap, RefusesBadInputs) {
  const auto app = *mlkem::keygen();
  EXPECT_EQ(wrap_session_key(crypto::Bytes(31, 1), app.public_key).error().message(),
            "Session key must be 32 bytes");
  // An ML-KEM-768 public key has 1184 bytes, so 100 cannot be one.
  EXPECT_FALSE(wrap_session_key(crypto::Bytes(32, 1), crypto::Bytes(100, 0)));

  auto kem_ct = *wrap_session_key(crypto::Bytes(32, 1), app.public_key);
  // Offset 20 is past the 12 bytes that lead the sealed part, so the flipped bit lies in the
  // encrypted key. The KEM ciphertext stays intact and the failure comes from the authenticated
  // decryption.
  kem_ct[mlkem::kCiphertextBytes + 20] ^= 0x80;
  EXPECT_EQ(unwrap_session_key(app.secret_key.span(), kem_ct).error().message(),
            "Decryption failed (tampered data?): Decryption failed");
  // ML-KEM does not report a wrong secret key; decapsulation yields an unrelated secret instead.
  // The refusal therefore has to come from opening the sealed key with it.
  const auto other = *mlkem::keygen();
  EXPECT_FALSE(unwrap_session_key(other.secret_key.span(), *wrap_session_key(crypto::Bytes(32, 1), app.public_key)));
  // Not even long enough for the KEM ciphertext, so the size is refused first.
  EXPECT_EQ(unwrap_session_key(app.secret_key.span(), crypto::Bytes(50, 0)).error().message(),
            "KEM-sealed data too short (50 bytes)");
}

}  // namespace
}  // namespace hollistern::enclave
