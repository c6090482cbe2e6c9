// The TOTP account commands against the real daemon: an account added by command gives the code that
// oathtool gives for its secret, the account objects list their keys sorted, a wrong test code is an
// answer, an unknown account's code is null, and parsing a URI returns the secret's bytes and stores
// nothing.
#include "dispatch/totp_commands.h"

#include <gtest/gtest.h>

#include "app_testing/vault_test_support.h"
#include "hollistern/testing/support.h"

namespace hollistern::app::dispatch {
namespace {

using testing::CommandHarness;
using testing::outcome;

// "Hello!" followed by 0xDE 0xAD 0xBE 0xEF, in Base32.
constexpr char kSecret[] = "JBSWY3DPEHPK3PXP";
constexpr char kAlice[] = R"({"site":"example.com","username":"alice"})";

std::string add_body(std::string_view site, std::string_view username) {
  return R"({"site":")" + std::string(site) + R"(","username":")" + std::string(username) + R"(","secret":")" +
         kSecret + R"(","issuer":"Example","account":"alice@example.com","algorithm":"SHA1","digits":6,"period":30})";
}

TEST(TotpCommandsWithTheDaemon, AnAddedAccountGivesOathtoolsCode) {
  CommandHarness harness(testing::started_daemon());
  testing::set_up_through_the_page(harness);

  EXPECT_EQ(outcome(harness.invoke("list_totp_accounts")), "ok []");
  EXPECT_EQ(outcome(harness.invoke("has_totp_config", kAlice)), "ok false");
  EXPECT_EQ(outcome(harness.invoke("get_totp_code", kAlice)), "ok null");
  EXPECT_EQ(outcome(harness.invoke("add_totp_config", add_body("example.com", "alice"))), "ok null");
  EXPECT_EQ(outcome(harness.invoke("has_totp_config", kAlice)), "ok true");

  // The code of this instant; a period boundary between the two readings shows as one retry.
  std::string ours;
  std::string theirs;
  for (int attempt = 0; attempt < 2 && (attempt == 0 || ours != theirs); ++attempt) {
    ours = outcome(harness.invoke("get_totp_code", kAlice));
    theirs = "ok \"" + testing::oathtool_code(kSecret) + "\"";
  }
  EXPECT_EQ(ours, theirs);

  EXPECT_EQ(outcome(harness.invoke("validate_totp_setup",
                                   R"({"site":"example.com","username":"alice","testCode":"000000x"})")),
            R"(ok {"valid":false})");
  const std::string right =
      R"({"site":"example.com","username":"alice","testCode":")" + testing::oathtool_code(kSecret) + "\"}";
  EXPECT_EQ(outcome(harness.invoke("validate_totp_setup", right)), R"(ok {"valid":true})");

  EXPECT_EQ(outcome(harness.invoke("list_totp_accounts")),
            R"(ok [{"account":"alice@example.com","algorithm":"SHA1","digits":6,"issuer":"Example","period":30,)"
            R"("site":"example.com","username":"alice"}])");

  EXPECT_EQ(outcome(harness.invoke("remove_totp_config", kAlice)), "ok null");
  EXPECT_EQ(outcome(harness.invoke("has_totp_config", kAlice)), "ok false");
  EXPECT_EQ(outcome(harness.invoke("get_totp_code", kAlice)), "ok null");
}

TEST(TotpCommandsWithTheDaemon, ParsingAUriReturnsTheSecretsBytesAndStoresNothing) {
  CommandHarness harness(testing::started_daemon());
  testing::set_up_through_the_page(harness);

  EXPECT_EQ(outcome(harness.invoke("parse_otpauth_uri",
                                   R"({"uri":"otpauth://totp/Example:alice?secret=JBSWY3DPEHPK3PXP&issuer=Example"})")),
            R"(ok {"config":{"account":"alice","algorithm":"SHA1","digits":6,"issuer":"Example","period":30,)"
            R"("secret":[72,101,108,108,111,33,222,173,190,239]}})");
  EXPECT_EQ(outcome(harness.invoke("list_totp_accounts")), "ok []");
  const std::string refused = outcome(harness.invoke("parse_otpauth_uri", R"({"uri":"https://example.com"})"));
  EXPECT_TRUE(refused.starts_with("error: Failed to parse otpauth URI: ")) << refused;

  EXPECT_TRUE(outcome(harness.invoke("add_totp_config", R"({"site":"example.com","username":"alice","secret":"x",)"
                                                        R"("issuer":"E","account":"a","algorithm":"SHA1","digits":6.5,)"
                                                        R"("period":30})"))
                  .starts_with("error: invalid args `digits`"));
}

}  // namespace
}  // namespace hollistern::app::dispatch
