// Unlocks in the TPM tier against the software TPM of the test environment: the pepper seals the
// seed, the PIN unseals it, and a missing or damaged sealed file gives its exact text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "crypto/keys.h"
#include "enclave_testing/sample_answers.h"
#include "hollistern/codec.h"
#include "hollistern/file_io.h"
#include "hollistern/testing/fake_clock.h"
#include "hollistern/testing/support.h"
#include "storage/keyring.h"
#include "storage/lifecycle.h"
#include "storage/tier.h"
#include "storage/tpm.h"

namespace hollistern::enclave::storage {
namespace {

using enclave::testing::kSamplePepper;
using enclave::testing::kSamplePin;
using enclave::testing::sample_answers;

// The query only reads, so a test can ask before and after an unlock without changing the TPM;
// exit status 0 means a key answered at that persistent handle.
bool wrapping_key_present() {
  return hollistern::testing::run_command({"tpm2_readpublic", "-c", "0x81000002"}).status == 0;
}

class TpmLifecycle : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on in
  // another storage tier or over state that could not be cleared.
  void SetUp() override {
    ASSERT_EQ(probe_storage_tier(), StorageTier::Tpm2);
    EnclaveStorage scratch;
    ASSERT_TRUE(clear_all(scratch));
    ASSERT_TRUE(setup_passphrase(storage, sample_answers()));
  }

  hollistern::testing::FakeClock clock;
  // The storage is built on the clock, so the clock must stay declared before it: members are
  // destroyed in reverse order.
  EnclaveStorage storage{clock};
};

TEST_F(TpmLifecycle, PepperUnlockSealsTheSeedAndPinUnlockRestoresIt) {
  // A key may already sit at the handle before this unlock. Its presence afterwards would then
  // prove nothing, so the later check runs only when it was absent here.
  const bool key_was_there = wrapping_key_present();
  auto tier = unlock_session(storage, kSamplePepper);
  ASSERT_TRUE(tier) << tier.error().chain();
  EXPECT_EQ(*tier, StorageTier::Tpm2);
  if (!key_was_there) {
    EXPECT_TRUE(wrapping_key_present());
  }

  // The seed lives only in the TPM's sealed file; the memory slot stays empty.
  EXPECT_FALSE(storage.master_seed.lock()->master_seed_v2.has_value());
  // This time marks the open session: it is set by either unlock and cleared by lock_session.
  EXPECT_TRUE(storage.master_seed.lock()->tpm_session_time.has_value());
  auto path = master_seed_tpm_path();
  ASSERT_TRUE(path);
  struct stat status {};
  ASSERT_EQ(::stat(path->c_str(), &status), 0);
  EXPECT_EQ(status.st_size, 256);
  // The mask keeps the permission bits alone: the owner may read and write, and nobody else has
  // access.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(read_entry(entry::kMasterSeedPin)->has_value(), false);

  lock_session(storage);
  EXPECT_FALSE(storage.master_seed.lock()->tpm_session_time.has_value());
  auto pin_tier = unlock_session_with_pin(storage, kSamplePin);
  ASSERT_TRUE(pin_tier) << pin_tier.error().chain();
  EXPECT_EQ(*pin_tier, StorageTier::Tpm2);
  EXPECT_TRUE(storage.master_seed.lock()->tpm_session_time.has_value());

  auto unsealed = unseal_master_seed();
  ASSERT_TRUE(unsealed) << unsealed.error().chain();
  auto expected = derive_master_seed(kSamplePepper, sample_answers());
  ASSERT_TRUE(expected);
  // The expected seed is derived afresh from the pepper and the answers, so a match shows that
  // sealing and unsealing lost nothing.
  EXPECT_EQ(codec::hex_encode(unsealed->span()), codec::hex_encode(expected->span()));

  // The session from the right PIN is still open here, yet a wrong PIN must be refused all the
  // same.
  EXPECT_EQ(unlock_session_with_pin(storage, "042318").error().message(), kInvalidPin);
}

TEST_F(TpmLifecycle, AWrongPepperLeavesTheSealedSeedAndThePinAsTheyWere) {
  ASSERT_TRUE(unlock_session(storage, kSamplePepper));
  const auto sealed = file_io::read_if_present(*master_seed_tpm_path());
  // The outer check covers the read itself, the inner one the presence of the file.
  ASSERT_TRUE(sealed && *sealed);
  const auto pin_hash = read_entry(entry::kPinHash);
  ASSERT_TRUE(pin_hash && *pin_hash);
  const std::string pin_hash_text((*pin_hash)->view());
  lock_session(storage);

  auto refused = unlock_session(storage, "mossy granite ladder violet tundra eight");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Wrong passphrase");
  EXPECT_FALSE(storage.master_seed.lock()->tpm_session_time.has_value()) << "no session";
  EXPECT_EQ(file_io::read_if_present(*master_seed_tpm_path()).value(), *sealed) << "not sealed again";
  EXPECT_EQ(std::string(read_entry(entry::kPinHash).value().value().view()), pin_hash_text);
  EXPECT_FALSE(read_entry(entry::kMasterSeedPin).value().has_value());

  // The PIN still unlocks after the refused passphrase, which shows that the hash and the sealed
  // file still work together.
  ASSERT_TRUE(unlock_session_with_pin(storage, kSamplePin));
  auto unsealed = unseal_master_seed();
  ASSERT_TRUE(unsealed) << unsealed.error().chain();
  EXPECT_EQ(codec::hex_encode(unsealed->span()),
            codec::hex_encode(derive_master_seed(kSamplePepper, sample_answers())->span()));
}

TEST_F(TpmLifecycle, PinUnlockWithoutASealedSeedAsksForThePassphrase) {
  ASSERT_TRUE(unlock_session(storage, kSamplePepper));
  // Only the sealed file goes. The PIN is still the right one, so the error must come from the
  // missing seed and not from the PIN check.
  ASSERT_TRUE(file_io::remove_if_present(*master_seed_tpm_path()));
  lock_session(storage);
  auto unlocked = unlock_session_with_pin(storage, kSamplePin);
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error().message(), "TPM_NOT_PROVISIONED: unlock once with the passphrase to seal the master seed");
  EXPECT_FALSE(storage.master_seed.lock()->tpm_session_time.has_value());
}

TEST_F(TpmLifecycle, ADamagedSealedSeedGivesTheUnsealingText) {
  ASSERT_TRUE(unlock_session(storage, kSamplePepper));
  // Ten bytes replace the 256-byte file, which is where "got 10" in the expected text comes from.
  ASSERT_TRUE(file_io::write_replacing(*master_seed_tpm_path(), crypto::Bytes(10, 0xAB)));
  lock_session(storage);
  auto unlocked = unlock_session_with_pin(storage, kSamplePin);
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error().message(), "TPM unwrap: TPM blob corrupt: expected 256 bytes, got 10");
}

}  // namespace
}  // namespace hollistern::enclave::storage
