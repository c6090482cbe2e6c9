// The arms for the desktop application with no application to reach: each writes its lines and
// answers that the application is not running; the local push trigger answers itself.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include "hollistern/testing/captured_stderr.h"
#include "host_testing/host_test_support.h"

namespace hollistern::host {
namespace {

using hollistern::testing::CapturedStderr;
using testing::TestHost;

// Hands requests to a host in process and checks both things they produce, the reply and the
// complete text on standard error. This one failure reply is shared by all rows of the table, so a
// row differs from the next only in its request and its lines. The push trigger is tested apart,
// because it succeeds without the application. Each request gets a fresh capture, which keeps the
// lines of one out of the next one's comparison.
const std::string kNotRunning =
    R"({"success":false,"error":"Desktop app not running. Please start the Hollistern authenticator."})";

TEST(ForwardedActions, EachWritesItsLinesAndFailsWithoutTheApplication) {
  struct Case {
    Request request;
    std::string entry;  // after "[PID {}] Handling "
    std::string lines;  // what follows the entry line
  };
  // Must be a std::string: the rows append it with +, which two plain literals do not allow.
  // Neighbouring literals in a row join before that + applies.
  const std::string kGone = "[Native Host] Desktop app not running\n";
  // The passkey rows need valid base64, since decoding comes before the application is tried:
  // "dQ==", "Yw==" and "aA==" each hold one byte, hence the lengths of 1. An optional text is
  // logged as None or as Some("...") with inner quotes escaped, so a"b appears as Some("a\"b").
  // The PIN 123456 and the code 071996 are in the requests but not in the expected lines, so
  // logging either would fail its row.
  const Case cases[] = {
      {request::GeneratePasswordIpc{"s", "u", 16, std::nullopt}, "GeneratePasswordIpc",
       "[Native Host] Password request for site: s, username: u\n" + kGone},
      {request::UnlockSession{"123456"}, "UnlockSession", "[Native Host] Unlock session request\n" + kGone},
      {request::SubmitTotp{"071996", "s", "u"}, "SubmitTotp",
       "[Native Host] TOTP submission for site: s, username: u\n" + kGone},
      {request::GetSiteUsernamesIpc{"s", std::nullopt}, "GetSiteUsernamesIpc",
       "[Native Host] Getting usernames for site: s\n" + kGone},
      {request::GetSiteMetadataIpc{"s", "u"}, "GetSiteMetadataIpc",
       "[Native Host] Getting metadata for site: s / user: u\n" + kGone},
      {request::HasTotpConfig{"s", "u"}, "HasTotpConfig",
       "[Native Host] Checking TOTP config for site: s / user: u\n" + kGone},
      {request::GetTotpCode{"s", "u"}, "GetTotpCode",
       "[Native Host] Getting TOTP code for site: s / user: u\n" + kGone},
      // The SSO request writes nothing of its own.
      {request::GetSsoCredentials{"google.com", "a.com"}, "GetSsoCredentials for provider: google.com",
       "[Native Host] Getting SSO credentials for provider: google.com\n"},
      {request::CreatePasskey{"s", "rp.example", "dQ==", "n", std::nullopt, "Yw==", 1}, "CreatePasskey for rp.example",
       "[Native Host] Creating passkey for rp.example (user: n)\n"
       "[Native Host] Decoded user_id: 1 bytes, challenge: 1 bytes\n" +
           kGone},
      {request::SignPasskeyChallenge{"s", "rp.example", "aA==", "aA=="}, "SignPasskeyChallenge for rp.example",
       "[Native Host] Signing passkey challenge for rp.example\n"
       "[Native Host] client_data_hash (base64): aA==\n"
       "[Native Host] credential_id (base64): Some(\"aA==\")\n"
       "[Native Host] Decoded client_data_hash: 1 bytes, credential_id: 1 bytes\n" +
           kGone},
      {request::GetPasskeysForRp{"rp.example"}, "GetPasskeysForRp for rp.example",
       "[Native Host] Getting passkeys for rp.example\n" + kGone},
      {request::GetActivePasskeyForRp{"rp.example"}, "GetActivePasskeyForRp for rp.example",
       "[Native Host] Getting active passkey for rp.example\n" + kGone},
      {request::SetActivePasskeyForRp{"rp.example", "aA=="}, "SetActivePasskeyForRp for rp.example",
       "[Native Host] Setting active passkey for rp.example\n" + kGone},
      {request::ShowAuthenticator{std::nullopt}, "ShowAuthenticator for site: None",
       "[Native Host] Showing authenticator view for site: None\n" + kGone},
      {request::ShowAuthenticator{"a\"b"}, R"(ShowAuthenticator for site: Some("a\"b"))",
       "[Native Host] Showing authenticator view for site: Some(\"a\\\"b\")\n" + kGone},
      {request::GetSigningPublicKey{}, "GetSigningPublicKey", "[Native Host] Getting signing public key\n" + kGone},
  };
  // One host serves all rows, so a request that left something behind to alter the next reply or
  // its lines would show up here.
  TestHost host("forwarded");
  for (const Case& c : cases) {
    // The capture must start before the request is handled, as the entry line is written during
    // that call.
    CapturedStderr captured;
    // The SSO row gives this same reply even though its lines do not mention the missing
    // application.
    EXPECT_EQ(write_response(host.handle(c.request)), kNotRunning) << c.entry;
    // The host runs inside the test process, so its process number is the test's own. The
    // comparison covers the whole text: an extra, missing or reordered line fails.
    EXPECT_EQ(captured.text(), fmt::format("[PID {}] Handling {}\n", ::getpid(), c.entry) + c.lines);
  }
}

TEST(ForwardedActions, TheLocalPushTriggerIsAcknowledgedAtOnce) {
  TestHost host("push");
  // Runs once without a location and once with one. The expected reply and lines are the same both
  // times, so the location is neither returned nor logged.
  for (std::optional<std::string> location : {std::optional<std::string>(), std::optional<std::string>("Berlin")}) {
    CapturedStderr captured;
    // No application is there to take the request, yet the answer is a success. It says that the
    // flow was triggered, not that anyone approved it.
    EXPECT_EQ(
        write_response(host.handle(request::TriggerLocalPushRequest{"a.com", "me", "10.0.0.1", "Firefox", location})),
        R"({"success":true,"data":{"message":"Push approval flow initiated","status":"triggered"}})");
    // The user name and the site are joined with @ in this line. No line about a missing
    // application follows, unlike in the table above.
    EXPECT_EQ(captured.text(), fmt::format("[PID {}] Handling TriggerLocalPushRequest\n"
                                           "[Native Host] Triggering local push request for me@a.com from 10.0.0.1\n"
                                           "[Native Host] User agent: Firefox\n",
                                           ::getpid()));
  }
}

}  // namespace
}  // namespace hollistern::host
