// Site passwords in the TPM tier, against the test environment's own swtpm: every derivation unseals
// the seed anew from "master_seed.tpm", and the TPM session time decides whether it may.
#include "storage/site_password.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>

#include "enclave_testing/sample_answers.h"
#include "hollistern/codec.h"
#include "hollistern/file_io.h"
#include "hollistern/testing/fake_clock.h"
#include "hollistern/testing/support.h"
#include "storage/tier.h"
#include "storage/tpm.h"

namespace hollistern::enclave::storage {
namespace {

using namespace std::chrono_literals;

// Checks password derivation in the TPM tier by comparing it with passwords that a separate Python
// script computes from the same seed. The fixture seals a seed and folds each derivation into one
// string, a password or an error text, so a single comparison covers both outcomes. The first test
// replaces, lengthens, removes and damages the sealed file between derivations; the second moves a
// fake clock around the 900-second limit. A TPM session time must be set before deriving, or the
// answer is SESSION_LOCKED.
constexpr std::string_view kSeedA = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
constexpr std::string_view kSeedB = "c0ffee00deadbeef8badf00d0123456789abcdeffedcba987654321000112233";
constexpr std::string_view kOracleScript = "tarnwick-enclave/tests/oracles/site_password.py";

// Both sides must use this length: oracle_password sends it to the script and SetUp puts it into
// the set-up data.
constexpr std::uint8_t kOracleLength = 20;

// The independent computation's password for an ordinary site under set-up data of kOracleLength.
std::string oracle_password(std::string_view seed_hex, std::string_view site, std::string_view username) {
  // The counter 0 here has to match the 0 that password() passes to the derivation.
  const std::string line =
      nlohmann::json{{"seed", seed_hex},        {"site", site},   {"username", username}, {"counter", 0},
                     {"length", kOracleLength}, {"symbols", true}}
          .dump();
  const auto script = hollistern::testing::source_dir() / kOracleScript;
  const auto run = hollistern::testing::run_command({"python3", script.string()}, line + "\n");
  EXPECT_EQ(run.status, 0) << "the oracle failed";
  // Drops the line feed after the password; without one, find gives npos and the whole output is
  // kept.
  return run.out.substr(0, run.out.find('\n'));
}

class TpmDerivation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(probe_storage_tier(), StorageTier::Tpm2) << "the test environment provides a TPM";
    auto path = master_seed_tpm_path();
    ASSERT_TRUE(path);
    sealed_path = *path;
    // The set-up data an unlock holds; its length is the one the oracle's passwords have.
    PassphraseData answers = enclave::testing::sample_answers();
    answers.password_length = kOracleLength;
    ASSERT_TRUE(hold_passphrase_data(storage, answers));
  }

  void seal(std::string_view seed_hex) {
    auto sealed = seal_master_seed(*codec::hex_decode(seed_hex));
    ASSERT_TRUE(sealed) << sealed.error().chain();
  }
  // Errors come back as "ERROR " plus the message, so a test can compare either outcome as text.
  std::string password(std::string_view site = "example.com") {
    auto p = generate_password_v2(storage, site, "alice", 0);
    return p ? std::string(p->view()) : "ERROR " + p.error().message();
  }

  hollistern::testing::FakeClock clock;
  EnclaveStorage storage{clock};
  std::filesystem::path sealed_path;
};

TEST_F(TpmDerivation, EveryDerivationUnsealsTheSeedAnew) {
  seal(kSeedA);
  // Opens the session at the current time; without it the derivation stops at SESSION_LOCKED.
  storage.master_seed.lock()->tpm_session_time = clock.now();
  // A seed held in memory belongs to the other tiers and is never used here.
  storage.master_seed.lock()->master_seed_v2 = *codec::hex_decode_secret(kSeedB);

  const std::string first = password();
  // Memory holds kSeedB while the file holds kSeedA, so a match with kSeedA shows which one was
  // used.
  EXPECT_EQ(first, oracle_password(kSeedA, "example.com", "alice"));

  seal(kSeedB);
  EXPECT_EQ(password(), oracle_password(kSeedB, "example.com", "alice")) << "the new sealed seed is used at once";

  // Bytes past the RSA ciphertext are ignored.
  auto blob = file_io::read_if_present(sealed_path);
  ASSERT_TRUE(blob && *blob);
  crypto::Bytes longer = **blob;
  longer.resize(longer.size() + 40, 0xEE);
  ASSERT_TRUE(file_io::write_replacing(sealed_path, longer));
  EXPECT_EQ(password(), oracle_password(kSeedB, "example.com", "alice"));

  ASSERT_TRUE(file_io::remove_if_present(sealed_path));
  const std::string missing = password();
  EXPECT_TRUE(missing.starts_with("ERROR TPM unwrap: Read TPM blob: ")) << missing;

  ASSERT_TRUE(file_io::write_replacing(sealed_path, crypto::Bytes(100, 0x01)));
  EXPECT_EQ(password(), "ERROR TPM unwrap: TPM blob corrupt: expected 256 bytes, got 100");
}

TEST_F(TpmDerivation, TheTpmSessionTimeDecides) {
  seal(kSeedA);
  EXPECT_EQ(password(), "ERROR SESSION_LOCKED") << "no TPM session";

  const auto started = clock.now();
  storage.master_seed.lock()->tpm_session_time = started;
  clock.advance(900s);
  // The limit is exclusive: an age of exactly 900 s is already refused, 899 s still passes.
  EXPECT_EQ(password(), "ERROR SESSION_LOCKED") << "a TPM session 900 s old";
  EXPECT_EQ(storage.master_seed.lock()->tpm_session_time, started) << "nothing is cleared";

  storage.master_seed.lock()->tpm_session_time = clock.now();
  clock.advance(899s);
  const auto before = clock.now();
  ASSERT_FALSE(password().starts_with("ERROR")) << "899 s is still inside the session";
  EXPECT_EQ(storage.master_seed.lock()->tpm_session_time, before) << "the derivation restarts the TPM session";
  EXPECT_EQ(storage.session.lock()->session_key_time, before) << "and touches the session key's time";
  // Now 1798 s have passed since the time set by hand, so this succeeds only because the
  // derivation before it restarted the session.
  clock.advance(899s);
  EXPECT_FALSE(password().starts_with("ERROR"));
}

}  // namespace
}  // namespace hollistern::enclave::storage
