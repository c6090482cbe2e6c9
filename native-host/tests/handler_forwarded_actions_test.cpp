// The arms for the desktop application: each writes its entry line and, with no application to
// reach, answers as when the application is not running; the local push trigger answers itself.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include "hollistern/testing/captured_stderr.h"
#include "support/host_test_support.h"

namespace hollistern::host {
namespace {

using hollistern::testing::CapturedStderr;
using testing::TestHost;

const std::string kNotRunning =
    R"({"success":false,"error":"Desktop app not running. Please start the Hollistern authenticator."})";

TEST(ForwardedActions, EachWritesItsEntryLineAndFailsWithoutTheApplication) {
  struct Case {
    Request request;
    std::string line;  // after "[PID {}] Handling "
  };
  const Case cases[] = {
      {request::GeneratePasswordIpc{"s", "u", 16, std::nullopt}, "GeneratePasswordIpc"},
      {request::UnlockSession{"123456"}, "UnlockSession"},
      {request::SubmitTotp{"071996", "s", "u"}, "SubmitTotp"},
      {request::GetSiteUsernamesIpc{"s", std::nullopt}, "GetSiteUsernamesIpc"},
      {request::GetSiteMetadataIpc{"s", "u"}, "GetSiteMetadataIpc"},
      {request::HasTotpConfig{"s", "u"}, "HasTotpConfig"},
      {request::GetTotpCode{"s", "u"}, "GetTotpCode"},
      {request::GetSsoCredentials{"google.com", "a.com"}, "GetSsoCredentials for provider: google.com"},
      {request::CreatePasskey{"s", "rp.example", "dQ==", "n", std::nullopt, "Yw==", 1}, "CreatePasskey for rp.example"},
      {request::SignPasskeyChallenge{"s", "rp.example", "aA==", std::nullopt}, "SignPasskeyChallenge for rp.example"},
      {request::GetPasskeysForRp{"rp.example"}, "GetPasskeysForRp for rp.example"},
      {request::GetActivePasskeyForRp{"rp.example"}, "GetActivePasskeyForRp for rp.example"},
      {request::SetActivePasskeyForRp{"rp.example", "aA=="}, "SetActivePasskeyForRp for rp.example"},
      {request::ShowAuthenticator{std::nullopt}, "ShowAuthenticator for site: None"},
      {request::ShowAuthenticator{"a\"b"}, R"(ShowAuthenticator for site: Some("a\"b"))"},
      {request::GetSigningPublicKey{}, "GetSigningPublicKey"},
  };
  TestHost host("forwarded");
  for (const Case& c : cases) {
    CapturedStderr captured;
    EXPECT_EQ(write_response(host.handle(c.request)), kNotRunning) << c.line;
    EXPECT_EQ(captured.text(), fmt::format("[PID {}] Handling {}\n", ::getpid(), c.line));
  }
}

TEST(ForwardedActions, TheLocalPushTriggerIsAcknowledgedAtOnce) {
  TestHost host("push");
  for (std::optional<std::string> location : {std::optional<std::string>(), std::optional<std::string>("Berlin")}) {
    CapturedStderr captured;
    EXPECT_EQ(write_response(host.handle(request::TriggerLocalPushRequest{"a.com", "me", "10.0.0.1", "Firefox",
                                                                          location})),
              R"({"success":true,"data":{"message":"Push approval flow initiated","status":"triggered"}})");
    EXPECT_EQ(captured.text(), fmt::format("[PID {}] Handling TriggerLocalPushRequest\n"
                                           "[Native Host] Triggering local push request for me@a.com from 10.0.0.1\n"
                                           "[Native Host] User agent: Firefox\n",
                                           ::getpid()));
  }
}

}  // namespace
}  // namespace hollistern::host
