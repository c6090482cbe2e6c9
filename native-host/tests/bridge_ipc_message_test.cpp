// Checks the host's message writer: the golden compact text of every one of the 18 messages, with the
// two kinds of absent optional (left out, written as null) and texts escaped as JSON requires.
#include "bridge/ipc_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hollistern::host {
namespace {

namespace m = ipc_message;

// Pairs a message with the exact text write_ipc_message must give for it. Both tests compare whole
// strings, so key order, spacing and escapes all count. The first table has one row for each
// alternative of the IpcMessage variant, in the variant's order, while the second picks messages
// freely to fill their optional fields.
struct Golden {
  IpcMessage message;
  std::string text;
};

TEST(IpcMessageWriter, WritesTheGoldenCompactTextOfEveryMessage) {
  // Empty braces leave an optional unset. For url and origin_etld the key then disappears, while
  // user_display_name and site stay with null. Byte fields become arrays of numbers, so {0, 255}
  // gives [0,255] and an empty user_id gives [].
  const std::vector<Golden> cases = {
      {m::Auth{"0a1b"}, R"({"type":"auth","token":"0a1b"})"},
      {m::TotpEstablished{"s", "123456", "a.org", "u", 300},
       R"({"type":"totp_established","session_id":"s","totp_code":"123456","site":"a.org","username":"u","expires_in":300})"},
      {m::Ping{}, R"({"type":"ping"})"},
      {m::PasswordRequest{"s", "a.org", "u", {}},
       R"({"type":"password_request","session_id":"s","site":"a.org","username":"u"})"},
      {m::UnlockWithPin{"s", "012345"}, R"({"type":"unlock_with_pin","session_id":"s","pin":"012345"})"},
      {m::TotpSubmitted{"s", "1", "a", "u"},
       R"({"type":"totp_submitted","session_id":"s","totp_code":"1","site":"a","username":"u"})"},
      {m::GetSiteUsernames{"a.org", {}}, R"({"type":"get_site_usernames","site":"a.org"})"},
      {m::GetSiteMetadata{"a", "u"}, R"({"type":"get_site_metadata","site":"a","username":"u"})"},
      {m::HasTotpConfig{"a", "u"}, R"({"type":"has_totp_config","site":"a","username":"u"})"},
      {m::GetTotpCode{"a", "u"}, R"({"type":"get_totp_code","site":"a","username":"u"})"},
      {m::SsoCredentialsRequest{"s", "p.com", {}},
       R"({"type":"sso_credentials_request","session_id":"s","provider_etld":"p.com"})"},
      {m::CreatePasskey{"a", "a.org", {}, "u", {}, {0, 255}, 255},
       R"({"type":"create_passkey","site":"a","rp_id":"a.org","user_id":[],"user_name":"u","user_display_name":null,"challenge":[0,255],"version":255})"},
      {m::SignPasskeyChallenge{{1, 2}, "a.org", {3}},
       R"({"type":"sign_passkey_challenge","credential_id":[1,2],"rp_id":"a.org","client_data_hash":[3]})"},
      {m::GetPasskeysForRp{"a.org"}, R"({"type":"get_passkeys_for_rp","rp_id":"a.org"})"},
      {m::GetActivePasskeyForRp{"a.org"}, R"({"type":"get_active_passkey_for_rp","rp_id":"a.org"})"},
      {m::SetActivePasskeyForRp{"a.org", {7}},
       R"({"type":"set_active_passkey_for_rp","rp_id":"a.org","credential_id":[7]})"},
      {m::ShowAuthenticator{}, R"({"type":"show_authenticator","site":null})"},
      {m::GetSigningPublicKey{}, R"({"type":"get_signing_public_key"})"},
  };
  // A new alternative in the variant fails here until it gets a row.
  ASSERT_EQ(cases.size(), std::variant_size_v<IpcMessage>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The count alone could be met by a repeated row. With each index equal to its position as
    // well, every alternative occurs exactly once.
    EXPECT_EQ(cases[i].message.index(), i) << "the table follows declaration order";
    EXPECT_EQ(write_ipc_message(cases[i].message), cases[i].text);
  }
}

TEST(IpcMessageWriter, WritesPresentOptionalsAndEscapesTexts) {
  const std::vector<Golden> cases = {
      {m::PasswordRequest{"s", "a", "u", "https://a.org/?q=\"x\""},
       R"({"type":"password_request","session_id":"s","site":"a","username":"u","url":"https://a.org/?q=\"x\""})"},
      {m::GetSiteUsernames{"a", "u"}, R"({"type":"get_site_usernames","site":"a","url":"u"})"},
      {m::SsoCredentialsRequest{"s", "p", "o"},
       R"({"type":"sso_credentials_request","session_id":"s","provider_etld":"p","origin_etld":"o"})"},
      {m::SsoCredentialsRequest{"s", "p", ""},
       R"({"type":"sso_credentials_request","session_id":"s","provider_etld":"p","origin_etld":""})"},
      {m::CreatePasskey{"a", "r", {1}, "u", "Ada Lovelace", {2}, 0},
       R"({"type":"create_passkey","site":"a","rp_id":"r","user_id":[1],"user_name":"u","user_display_name":"Ada Lovelace","challenge":[2],"version":0})"},
      {m::ShowAuthenticator{"a.org"}, R"({"type":"show_authenticator","site":"a.org"})"},
      {m::Auth{"t\\\n\x01é/"}, "{\"type\":\"auth\",\"token\":\"t\\\\\\n\\u0001é/\"}"},
  };
  // The index is not checked here, since SsoCredentialsRequest occurs twice and the rows leave
  // gaps.
  for (const Golden& c : cases) EXPECT_EQ(write_ipc_message(c.message), c.text);
}

}  // namespace
}  // namespace hollistern::host
