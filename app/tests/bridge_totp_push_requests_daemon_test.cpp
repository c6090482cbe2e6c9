// The bridge's TOTP requests against the real daemon through the independent Python client: a
// configured account answers true and the code oathtool gives for its secret, signed so that openssl
// verifies it over {"code": code}; an account without a configuration answers false and its error
// text; the configuration check answers the same while the application is locked.
#include <gtest/gtest.h>

#include "app_testing/bridge_test_support.h"
#include "app_testing/dispatch_daemon_support.h"
#include "setup/signing_key.h"

namespace hollistern::app::testing {
namespace {

using nlohmann::json;

constexpr double kReplyWait = 60;
// "Hello!" followed by 0xDE 0xAD 0xBE 0xEF, in Base32.
constexpr char kSecret[] = "JBSWY3DPEHPK3PXP";

std::string pair_request(std::string_view type, std::string_view username) {
  return json({{"type", type}, {"site", "example.com"}, {"username", username}}).dump();
}
std::string has_config_reply(bool has) {
  return nlohmann::ordered_json({{"type", "totp_config_status"}, {"has_config", has}}).dump();
}

class BridgeTotpWithTheDaemon : public BridgeFixture {
 protected:
  BridgeTotpWithTheDaemon() : BridgeFixture(/*main_window=*/true) {}
  void SetUp() override {
    app_->enclave = std::make_shared<SharedEnclaveClient>(set_up_daemon(/*unlocked_once=*/false));
    auto key = setup::generate_signing_keypair();
    ASSERT_TRUE(key) << key.error().message();
    public_key_ = *key;
    auto client = app_->enclave->lock();
    ASSERT_TRUE(client);
    command::AddTotpConfig config;
    config.site = "example.com";
    config.username = "alice";
    config.secret = kSecret;
    auto added = add_totp_config(client->client(), std::move(config));
    ASSERT_TRUE(added) << added.error().message();
    start_server();
  }

  std::vector<json> ask(const std::vector<std::string>& requests) {
    json steps = json::array();
    for (const auto& request : requests) {
      steps.push_back(sealed(request));
      steps.push_back(recv(kReplyWait));
    }
    return run_bridge_client(authenticated(std::move(steps)));
  }

  std::string public_key_;
};

TEST_F(BridgeTotpWithTheDaemon, AConfiguredAccountGivesOathtoolsCodeSignedAndAnotherGivesItsErrorText) {
  session_->unlock();
  // The code of this instant; a period boundary between the two readings shows as one retry.
  json reply;
  std::string theirs;
  for (int attempt = 0; attempt < 2 && (attempt == 0 || reply.value("code", "") != theirs); ++attempt) {
    const auto events = ask({pair_request("get_totp_code", "alice")});
    ASSERT_EQ(events.size(), 1u);
    reply = json::parse(events[0].value("opened", "{}"));
    theirs = oathtool_code(kSecret);
  }
  ASSERT_EQ(reply.value("type", ""), "totp_code") << reply.dump();
  EXPECT_EQ(reply.value("code", ""), theirs);
  const std::string signed_text = R"({"code":")" + theirs + "\"}";
  EXPECT_TRUE(openssl_verifies(public_key_, signed_text, reply.value("signature", ""))) << reply.dump();

  const auto others = ask({pair_request("get_totp_code", "bob"), pair_request("has_totp_config", "alice"),
                           pair_request("has_totp_config", "bob")});
  ASSERT_EQ(others.size(), 3u);
  EXPECT_EQ(others[0]["opened"], R"({"type":"error","message":"No TOTP config found for bob@example.com"})");
  EXPECT_EQ(others[1]["opened"], has_config_reply(true));
  EXPECT_EQ(others[2]["opened"], has_config_reply(false));
}

TEST_F(BridgeTotpWithTheDaemon, TheConfigurationCheckIsAnsweredWhileTheApplicationIsLocked) {
  ASSERT_FALSE(session_->is_unlocked());
  const auto answers = ask({pair_request("has_totp_config", "alice"), pair_request("has_totp_config", "bob")});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0]["opened"], has_config_reply(true));
  EXPECT_EQ(answers[1]["opened"], has_config_reply(false));
  EXPECT_TRUE(events_->events().empty()) << "the page was told of a lock";
  EXPECT_TRUE(window_->calls().empty());
}

}  // namespace
}  // namespace hollistern::app::testing
