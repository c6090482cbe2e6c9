// The device signing key on a session bus without a Secret Service: a key that cannot be stored is
// an error, never a public key the key store does not hold, and no log line claims it was made.
#include <gtest/gtest.h>

#include "app_testing/sample_answers.h"
#include "hollistern/testing/captured_stderr.h"
#include "setup/signing_key.h"

namespace hollistern::app {
namespace {

TEST(SigningKeyWithoutKeyStore, AKeyThatCannotBeStoredIsAnError) {
  hollistern::testing::CapturedStderr err;
  auto derived = setup::derive_signing_keypair(testing::set_up_answers());
  ASSERT_FALSE(derived);
  EXPECT_TRUE(derived.error().message().starts_with("Failed to store signing key: ")) << derived.error().message();
  auto generated = setup::generate_signing_keypair();
  ASSERT_FALSE(generated);
  EXPECT_TRUE(generated.error().message().starts_with("Failed to store signing key: ")) << generated.error().message();
  EXPECT_EQ(err.text(), "");

  auto ensured = setup::ensure_signing_keypair();
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().message(), setup::kNoSigningKeyYet);
}

}  // namespace
}  // namespace hollistern::app
