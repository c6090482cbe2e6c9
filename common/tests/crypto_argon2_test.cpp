// Argon2id: the published vector (with secret and associated data) through the context layer that
// the public calls wrap, the PIN parameters' PHC round trip, agreement with the argon2 program where
// it is installed, and refusal of bad parameters and damaged strings.
#include "hollistern/crypto/argon2.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "hollistern/codec.h"
#include "hollistern/crypto/random.h"
#include "hollistern/testing/support.h"

namespace hollistern::crypto {
namespace {

// Cheap parameters for the checks that are about format, not cost.
constexpr Argon2Params kSmall{64, 2, 2, 24};

TEST(Argon2, PublishedVectorWithSecretAndAssociatedData) {
  // RFC 9106 section 5.3.
  const Bytes password(32, 0x01);
  const Bytes salt(16, 0x02);
  const Bytes secret(8, 0x03);
  const Bytes associated_data(12, 0x04);
  auto tag = detail::argon2id_raw_with(password, salt, secret, associated_data, Argon2Params{32, 3, 4, 32});
  ASSERT_TRUE(tag) << tag.error().chain();
  EXPECT_EQ(codec::hex_encode(tag->span()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
  // Without them the public call must give a different tag from the same code path.
  EXPECT_FALSE(argon2id_raw(password, salt, Argon2Params{32, 3, 4, 32}).value().equals(tag->span()));
}

TEST(Argon2, PinParametersRoundTripThroughPhcString) {
  const auto salt = random_array<kPinArgon2SaltSize>().value();
  auto encoded = argon2id_encode(bytes_of("4711"), salt, kPinArgon2Params);
  ASSERT_TRUE(encoded) << encoded.error().chain();
  EXPECT_TRUE(encoded->starts_with("$argon2id$v=19$m=65536,t=3,p=1$")) << *encoded;
  // Unpadded base64: 16 salt bytes take 22 characters and 32 hash bytes 43, with no "=".
  const std::string tail = encoded->substr(encoded->rfind("p=1$") + 4);
  EXPECT_EQ(tail.find('$'), 22u) << tail;
  EXPECT_EQ(tail.size(), 22u + 1 + 43) << tail;
  EXPECT_EQ(tail.find('='), std::string::npos) << tail;

  EXPECT_EQ(argon2id_verify(*encoded, bytes_of("4711")), Result<bool>(true));
  EXPECT_EQ(argon2id_verify(*encoded, bytes_of("4712")), Result<bool>(false));
}

TEST(Argon2, AgreesWithTheArgon2Program) {
  const std::string salt = "somesalt";
  const std::string password = "password";
  const std::vector<std::string> args = {"argon2", salt, "-id", "-t", "2", "-k", "64", "-p", "2", "-l", "24"};
  testing::CommandOutput encoded_run;
  testing::CommandOutput raw_run;
  try {
    auto with = [&](const char* flag) {
      auto a = args;
      a.push_back(flag);
      return testing::run_command(a, password);
    };
    encoded_run = with("-e");
    raw_run = with("-r");
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "the argon2 program is not installed";
  }
  ASSERT_EQ(encoded_run.status, 0);
  ASSERT_EQ(raw_run.status, 0);
  const std::string theirs = encoded_run.out.substr(0, encoded_run.out.find('\n'));
  const std::string their_raw = raw_run.out.substr(0, raw_run.out.find('\n'));

  EXPECT_EQ(argon2id_verify(theirs, bytes_of(password)), Result<bool>(true));
  EXPECT_EQ(argon2id_encode(bytes_of(password), bytes_of(salt), kSmall), Result<std::string>(theirs));
  EXPECT_EQ(codec::hex_encode(argon2id_raw(bytes_of(password), bytes_of(salt), kSmall).value().span()), their_raw);
}

TEST(Argon2, RefusesBadParametersAndDamagedStrings) {
  auto short_salt = argon2id_raw(bytes_of("pin"), bytes_of("7 bytes"), kSmall);
  ASSERT_FALSE(short_salt);
  EXPECT_EQ(short_salt.error().message(), "Failed to hash with Argon2id");
  ASSERT_NE(short_salt.error().cause(), nullptr);
  EXPECT_EQ(short_salt.error().cause()->message(), "Salt is too short");

  const std::string good = argon2id_encode(bytes_of("pin"), bytes_of("somesalt"), kSmall).value();
  std::string other_algorithm = good;
  other_algorithm.replace(0, 9, "$argon2i");
  for (const std::string& bad : {std::string(), std::string("$argon2id$v=19$m=64"), other_algorithm,
                                 good.substr(0, good.rfind('$')), good + std::string(1, '\0')}) {
    auto r = argon2id_verify(bad, bytes_of("pin"));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "Failed to verify Argon2id hash");
  }
}

}  // namespace
}  // namespace hollistern::crypto
