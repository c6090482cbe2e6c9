// The enclave client against the real daemon: once a command's reply has been taken and dropped,
// the application's process holds none of the secrets the command sent or the reply carried; a
// burst of commands on the kept connection is answered in full.
#include "enclave_client/client.h"

#include <gtest/gtest.h>

#include <functional>

#include "app_testing/enclave_daemon_support.h"
#include "hollistern/testing/memory_search.h"

namespace hollistern::app {
namespace {

using hollistern::testing::base32_of;
using hollistern::testing::clear_text_of;
using hollistern::testing::found_in_memory;
using hollistern::testing::kDigits;
using hollistern::testing::kLetters;
using hollistern::testing::Needle;
using hollistern::testing::needle_of;
using hollistern::testing::SecretMaker;

// The secret text member of a reply of type R, as a needle.
template <class R>
std::optional<Needle> taken(const Result<EnclaveResponse>& reply, std::string name, SecretString R::*member) {
  // A failed command and a reply of another kind both give nullopt, so a caller needs just one
  // check. The needle is built while the caller's reply is still alive; after that nothing here
  // refers to the reply.
  if (!reply) return std::nullopt;
  const R* typed = std::get_if<R>(&*reply);
  if (typed == nullptr) return std::nullopt;
  return needle_of(std::move(name), (typed->*member).view());
}

TEST(EnclaveClientWithTheDaemon, NoSecretStaysInTheApplicationOnceAReplyIsDropped) {
  // A fatal failure inside the helper would return from the helper alone; this wrapper stops the
  // test as well, before it runs against keys left by an earlier one.
  ASSERT_NO_FATAL_FAILURE(testing::empty_key_store());
  EnclaveClient client = testing::client_for();
  auto started = start_enclave(client);
  ASSERT_TRUE(started) << started.error().chain();

  SecretMaker make;
  const Needle isbn = make.text("isbn", kDigits, 13);
  const Needle template1 = make.text("template1", kLetters, 20);
  const Needle template2 = make.text("template2", kLetters, 20);
  // Six words of 8 letters joined by five spaces, 6 * 8 + 5 = 53 characters, built up in masked
  // form.
  Needle pepper = make.text("pepper", kLetters, 8);
  for (int word = 1; word < 6; ++word) {
    // A needle keeps its bytes XORed with kMask, so the joining space has to be masked too or the
    // needle would not match the pepper that is sent.
    pepper.masked.push_back(' ' ^ hollistern::testing::kMask);
    const Needle more = make.text("", kLetters, 8);
    pepper.masked.insert(pepper.masked.end(), more.masked.begin(), more.masked.end());
  }
  // 20 bytes are 160 bits, which makes exactly 32 Base32 characters. The needle is that text, the
  // form in which the key is sent.
  const Needle totp_text = base32_of("TOTP key as Base32", make.bytes("", 20));
  const Needle note = make.text("note", kLetters, 40);
  const Needle access_token = make.text("access token", kLetters, 40);
  const Needle credential_id = make.text("portal credential id", kLetters, 24);
  // The daemon makes these two values, so they stay empty until their steps run. The steps hold
  // pointers to them and fill them in before the loop adds them to the search.
  Needle password{"password", {}};
  Needle code{"TOTP code", {}};

  struct Step {
    std::string command;
    std::function<bool()> send;  // sends the command; false when the reply is not the expected one
    std::vector<const Needle*> gone;  // from here on never in this process's memory
  };
  // `expected` serves only for its type; its value is not compared. The reply is local to the
  // lambda and so is destroyed before the caller searches memory.
  const auto done = [&](const EnclaveCommand& command, auto expected) {
    auto reply = client.send_command(command);
    return reply && std::holds_alternative<decltype(expected)>(*reply);
  };
  // The order matters: the code needs the TOTP entry added before it, and the note and tokens are
  // set before they are fetched. A step that only fetches lists no new needle, since what it
  // brings back is already being searched for.
  const std::vector<Step> steps = {
      {"Setup",
       [&] {
         PassphraseData data;
         data.isbn = clear_text_of(isbn);
         data.page1 = 12;
         data.page2 = 345;
         // Only the random part is a needle: the placeholder is a literal in this program and
         // would always be found.
         data.template1 = SecretString("{username}") + clear_text_of(template1);
         data.template2 = SecretString("{site}") + clear_text_of(template2);
         data.default_username = "alice";
         return done(command::Setup{std::move(data)}, response::SetupSuccess{});
       },
       {&isbn, &template1, &template2}},
      {"UnlockSession",
       [&] { return done(command::UnlockSession{clear_text_of(pepper)}, response::SessionUnlocked{}); },
       {&pepper}},
      {"GetPassphraseData", [&] { return done(command::GetPassphraseData{}, response::PassphraseDataResult{}); }, {}},
      {"GeneratePasswordV2",
       [&] {
         // The reply is a temporary that dies at the end of this statement; the masked needle is
         // all that outlives it.
         auto secret = taken(client.send_command(command::GeneratePasswordV2{"example.com", "alice", 1}), "password",
                             &response::PasswordV2::password);
         if (secret) password = std::move(*secret);
         return secret.has_value();
       },
       {&password}},
      {"AddTotpConfig",
       [&] {
         command::AddTotpConfig add;
         add.site = "example.com";
         add.username = "alice";
         add.secret = clear_text_of(totp_text);
         // Eight digits make a chance match elsewhere in memory far less likely than six would.
         add.digits = 8;
         return done(add, response::TotpConfigAdded{});
       },
       {&totp_text}},
      {"GetTotpCode",
       [&] {
         auto secret = taken(client.send_command(command::GetTotpCode{"example.com", "alice"}), "TOTP code",
                             &response::TotpCode::code);
         if (secret) code = std::move(*secret);
         return secret.has_value();
       },
       {&code}},
      {"SetNote",
       [&] {
         return done(command::SetNote{"example.com", "alice", clear_text_of(note)}, response::NoteSet{});
       },
       {&note}},
      {"GetNote",
       [&] {
         return done(command::GetNote{"example.com", "alice"}, response::NoteResult{});
       },
       {}},
      {"SyncSetAuthToken",
       [&] {
         return done(command::SyncSetAuthToken{clear_text_of(access_token), clear_text_of(credential_id)},
                     response::SyncAuthTokenSet{});
       },
       {&access_token, &credential_id}},
      {"GetSyncAuthTokens", [&] { return done(command::GetSyncAuthTokens{}, response::SyncAuthTokens{}); }, {}},
  };

  std::vector<const Needle*> gone;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    // Fatal, because later steps build on this one and a needle that was not filled in would make
    // the search meaningless.
    ASSERT_TRUE(step.send());
    // Needles accumulate, so a secret from Setup is searched for again after every later step,
    // which also catches copies that a later reply brings back.
    gone.insert(gone.end(), step.gone.begin(), step.gone.end());
    EXPECT_EQ(found_in_memory(gone), std::vector<std::string>{});
  }
}

// The daemon allows a connection a few requests a second; past them the client carries on, on a new
// connection, without the caller seeing a refusal.
TEST(EnclaveClientWithTheDaemon, ABurstOfCommandsIsAnsweredInFull) {
  ASSERT_NO_FATAL_FAILURE(testing::empty_key_store());
  EnclaveClient client = testing::client_for();
  auto started = start_enclave(client);
  ASSERT_TRUE(started) << started.error().chain();
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    auto reply = client.send_command(command::IsConfigured{});
    // Must be fatal: the next line dereferences the reply.
    ASSERT_TRUE(reply) << reply.error().chain();
    EXPECT_TRUE(std::holds_alternative<response::Configured>(*reply)) << response_name(*reply);
  }
}

}  // namespace
}  // namespace hollistern::app
