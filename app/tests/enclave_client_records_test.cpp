// The command writer's lines byte for byte, and the records' conversions to and from the JSON values
// that the page exchanges with the application.
#include "enclave_client/command.h"
#include "enclave_client/records.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "app_testing/sample_answers.h"
#include "hollistern/json.h"

namespace hollistern::app {
namespace {

// A parse failure is recorded without ending the test: EXPECT_TRUE notes it with the parser's
// message, and the caller gets a default json::Value. A reader given that value is then checked by
// its own assertions, so text meant to be malformed can't go through this helper.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().message();
  return v ? std::move(*v) : json::Value();
}

// The sample answers with one author name, to show both forms of an absent and a present one.
PassphraseData sample_answers() {
  // The golden Setup line below spells these shared answers out (ISBN, pages 12 and 345, both
  // templates, length 18), so a change to them in the test support must be carried into that line
  // too.
  PassphraseData d = testing::set_up_answers();
  // Only the surname is set; the first name stays absent, which the Setup line expects as
  // "author_first":null.
  d.author_surname = "Orwell";
  return d;
}

// Whole strings are compared, so member order, spacing and escapes all count, and an expected line
// carries no line break at its end.
TEST(EnclaveCommandWriter, WritesGoldenLines) {
  // Absent optionals take two forms here: CreatePasskey and AddTotpConfig write null, while the
  // metadata in SetMetadata leaves the member out. Byte strings become arrays of numbers, so {0,
  // 255} gives [0,255] and an empty one gives []. The note keeps its UTF-8 bytes as they are but
  // escapes the quote, newline, backslash and tab. The values 255, 65535 and 4294967295 must come
  // out in full as unsigned numbers.
  const std::vector<std::pair<EnclaveCommand, std::string>> cases = {
      {command::IsConfigured{}, R"({"type":"IsConfigured"})"},
      {command::CreatePasskey{"example.com", "login.example.com", {0, 255}, "alice", std::nullopt},
       R"({"type":"CreatePasskey","site":"example.com","rp_id":"login.example.com","user_handle":[0,255],)"
       R"("username":"alice","version":null})"},
      {command::CreatePasskey{"example.com", "example.com", {}, "alice", 1},
       R"({"type":"CreatePasskey","site":"example.com","rp_id":"example.com","user_handle":[],"username":"alice",)"
       R"("version":1})"},
      {command::AddTotpConfig{"github.com", "alice", "JBSWY3DPEHPK3PXP", {}, {}, {}, {}, {}},
       R"({"type":"AddTotpConfig","site":"github.com","username":"alice","secret":"JBSWY3DPEHPK3PXP",)"
       R"("issuer":null,"account":null,"algorithm":null,"digits":null,"period":null})"},
      {command::AddTotpConfig{"github.com", "alice", "JBSW", "GitHub", "alice@x", "sha256", 8, 60},
       R"({"type":"AddTotpConfig","site":"github.com","username":"alice","secret":"JBSW","issuer":"GitHub",)"
       R"("account":"alice@x","algorithm":"sha256","digits":8,"period":60})"},
      {command::StoreVerificationImage{}, R"({"type":"StoreVerificationImage","image_data":[]})"},
      {command::RegisterKyberPublicKey{{0, 1, 255}}, R"({"type":"RegisterKyberPublicKey","pk":[0,1,255]})"},
      {command::SetMetadata{"a.com", {3, std::nullopt, std::nullopt, {0, 1}, {"a", "b"}}},
       R"({"type":"SetMetadata","site":"a.com","metadata":{"flags":3,"username_ids":[0,1],"usernames":["a","b"]}})"},
      {command::SetMetadata{"a.com", {0, 16, "!@", {}, {}}},
       R"({"type":"SetMetadata","site":"a.com","metadata":{"flags":0,"length_override":16,"allowed_symbols":"!@",)"
       R"("username_ids":[],"usernames":[]}})"},
      {command::Setup{sample_answers()},
       R"({"type":"Setup","data":{"isbn":"978-0-14-044913-6","page1":12,"page2":345,)"
       R"("template1":"{username} reads {site}","template2":"{site} knows {username}","default_username":"alice",)"
       R"("password_length":18,"author_first":null,"author_surname":"Orwell"}})"},
      {command::SetNote{"a.com", "bob", "na\xC3\xAFve \"q\"\n\\\t"},
       "{\"type\":\"SetNote\",\"site\":\"a.com\",\"username\":\"bob\",\"note\":\"na\xC3\xAFve \\\"q\\\"\\n\\\\\\t\"}"},
      {command::VerifyIdentity{"978", 65535, 0}, R"({"type":"VerifyIdentity","isbn":"978","page1":65535,"page2":0})"},
      {command::GeneratePasswordV2{"a.com", "bob", 4294967295U},
       R"({"type":"GeneratePasswordV2","site":"a.com","username":"bob","counter":4294967295})"},
      {command::RemoveUsername{255}, R"({"type":"RemoveUsername","id":255})"},
      {command::GetSyncDocuments{{"site_meta:a.com#0", "username_registry"}},
       R"({"type":"GetSyncDocuments","keys":["site_meta:a.com#0","username_registry"]})"},
      {command::GetSyncDocuments{}, R"({"type":"GetSyncDocuments","keys":[]})"},
      {command::ApplySyncDocuments{{{"0f8e", {1, 2}, 1700000000123, "node", 1, false}}},
       R"({"type":"ApplySyncDocuments","documents":[{"doc_uuid":"0f8e","encrypted_data":[1,2],)"
       R"("hlc_timestamp":1700000000123,"node_id":"node","version":1,"deleted":false}]})"},
      {command::SignChallenge{{7}, {8, 9}, "example.com"},
       R"({"type":"SignChallenge","credential_id":[7],"challenge":[8,9],"rp_id":"example.com"})"},
      {command::SyncSetAuthToken{"tok", "cred"},
       R"({"type":"SyncSetAuthToken","access_token":"tok","credential_id":"cred"})"},
      {command::SetSsoAssociation{"https://a.com", "google.com"},
       R"({"type":"SetSsoAssociation","origin":"https://a.com","provider":"google.com"})"},
  };
  for (const auto& [command, line] : cases) {
    // A mismatch doesn't stop the loop, and the failure prints both lines, which is enough to tell
    // the case.
    EXPECT_EQ(write_enclave_command_json(command), line);
  }
}

// Builds one command per index, each alternative value-initialized, so the alternatives must be
// default-constructible and copyable. Selecting by index rather than by type keeps element i of
// the result equal to alternative i of the variant.
template <std::size_t... I>
std::vector<EnclaveCommand> every_command(std::index_sequence<I...>) {
  return {EnclaveCommand(std::in_place_index<I>)...};
}

// Every command, as written, is one JSON object whose first member names the variant as the daemon
// expects it.
TEST(EnclaveCommandWriter, EveryVariantCarriesItsWireName) {
  // The order must be that of the alternatives in EnclaveCommand, because entry i is compared with
  // the command at index i. A new variant needs its name at the same position, not simply at the
  // end.
  constexpr std::string_view kNames[] = {
      "Setup",
      "RegisterKyberPublicKey",
      "IsConfigured",
      "Clear",
      "GetMetadata",
      "SetMetadata",
      "DeleteMetadata",
      "GetUsernameRegistry",
      "RegisterUsername",
      "GetSiteUsernames",
      "DeduplicateUsernames",
      "RemoveUsername",
      "RebuildUsernameRegistry",
      "AddTotpConfig",
      "GetTotpCode",
      "ListTotpAccounts",
      "RemoveTotpConfig",
      "ParseOtpauthUri",
      "ValidateTotpSetup",
      "HasTotpConfig",
      "GetVerificationFingerprint",
      "GetNote",
      "SetNote",
      "StoreVerificationImage",
      "LoadVerificationImage",
      "DeleteVerificationImage",
      "HasVerificationImage",
      "CreatePasskey",
      "SignChallenge",
      "ListPasskeys",
      "GetPasskeysForRp",
      "RemovePasskey",
      "GetSyncState",
      "GetSyncDocuments",
      "ApplySyncDocuments",
      "SyncSetAuthToken",
      "GetSyncAuthTokens",
      "ClearSyncAuthTokens",
      "SelfLoad",
      "VerifyIdentity",
      "GetPassphraseData",
      "UnlockSession",
      "UnlockSessionWithPin",
      "GeneratePasswordV2",
      "GetPasswordCounter",
      "RotatePasswordCounter",
      "ResetPasswordCounter",
      "GetSsoAssociation",
      "SetSsoAssociation",
      "ClearSsoAssociation",
  };
  // The index sequence takes its length from the variant itself, so an added alternative joins
  // this test without a change here.
  const auto commands = every_command(std::make_index_sequence<std::variant_size_v<EnclaveCommand>>{});
  // Fatal, because the loop indexes kNames by the number of commands and would read past the array
  // if a name were lacking.
  ASSERT_EQ(commands.size(), std::size(kNames));
  for (std::size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(kNames[i]);
    EXPECT_EQ(command_name(commands[i]), kNames[i]);
    // Parsing the written line back also shows that a command holding only default values still
    // gives valid JSON.
    const json::Value v = parsed(write_enclave_command_json(commands[i]));
    // These two checks are fatal because the lines after them take the object's front member,
    // which needs an object with at least one member.
    ASSERT_EQ(v.kind(), json::Kind::Object);
    ASSERT_FALSE(v.as_object().empty());
    // Looking at the front rather than searching by key pins the position: "type" has to be the
    // first member.
    EXPECT_EQ(v.as_object().front().key, "type");
    EXPECT_EQ(v.as_object().front().value, json::Value::string(std::string(kNames[i])));
  }
}

// With only the templates and ISBN given, the password length falls back to 18 and the author's
// first name stays absent.
TEST(EnclaveRecords, PageArgumentsReadWithDefaultsAndExactErrors) {
  auto minimal = passphrase_data_from_json(parsed(R"({"template1":"a","template2":"b","isbn":"1"})"));
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_EQ(minimal->password_length, 18);
  EXPECT_EQ(minimal->isbn, "1");
  EXPECT_FALSE(minimal->author_first);

  // The texts are all valid JSON, so the refusal comes from the record reader. The wording depends
  // on the fault: -1 is an integer outside u16 and gives "invalid value", while 1.5 is no integer
  // at all and gives "invalid type".
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"template1":"a"})", "missing field `template2`"},
      {R"("answers")", "invalid type: string \"answers\", expected struct PassphraseData"},
      {R"({"template1":"a","template2":"b","page2":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"template1":"a","template2":"b","page2":1.5})", "invalid type: floating point `1.5`, expected u16"},
  };
  for (const auto& [text, error] : refusals) {
    auto r = passphrase_data_from_json(parsed(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), error);
  }

  // A record may also come as an array, its elements taken in field order: flags 2, no length
  // override for the null, symbols "-_", ids [4] and names ["eve"].
  auto positional = site_metadata_from_json(parsed(R"([2,null,"-_",[4],["eve"]])"));
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(*positional, (SiteMetadata{2, std::nullopt, "-_", {4}, {"eve"}}));
  // A value that is neither object nor array is refused, with its kind and value in the message.
  auto wrong_kind = site_metadata_from_json(parsed("true"));
  ASSERT_FALSE(wrong_kind);
  EXPECT_EQ(wrong_kind.error().message(), "invalid type: boolean `true`, expected struct SiteMetadata");
}

// What the writers produce, the readers take back unchanged.
TEST(EnclaveRecords, WrittenRecordsReadBack) {
  // The second record has the highest 8-bit flags value and a length override of 0, which must
  // come back as a present zero and not as an absent value.
  for (const SiteMetadata& m :
       {SiteMetadata{3, std::nullopt, std::nullopt, {0, 1}, {"a", "b"}}, SiteMetadata{255, 0, "", {}, {}}}) {
    auto back = site_metadata_from_json(parsed(json::to_json(m)));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
  }
  json::Writer w;
  write_passphrase_data(w, sample_answers());
  auto answers = passphrase_data_from_json(parsed(w.text()));
  ASSERT_TRUE(answers) << answers.error().message();
  EXPECT_EQ(*answers, sample_answers());

  // Between them the two documents cover filled and empty data and both states of the deleted
  // flag.
  const std::vector<SyncDocument> documents = {{"a", {0, 255}, 1, "n1", 1, true}, {"b", {}, 2, "n2", 1, false}};
  json::Writer entry;
  // write_sync_documents_entry writes just the "documents" member, so the caller has to open and
  // close the object around it.
  entry.begin_object();
  write_sync_documents_entry(entry, documents);
  entry.end_object();
  EXPECT_EQ(entry.text(), R"({"documents":[{"doc_uuid":"a","encrypted_data":[0,255],"hlc_timestamp":1,"node_id":"n1",)"
                          R"("version":1,"deleted":true},{"doc_uuid":"b","encrypted_data":[],"hlc_timestamp":2,)"
                          R"("node_id":"n2","version":1,"deleted":false}]})");
  const json::Value object = parsed(entry.text());
  // The kind is checked before the lookup, so a failed parse ends at the null check below. The
  // pointer refers into object, which must outlive its use.
  const json::Value* list = object.kind() == json::Kind::Object ? object.find("documents") : nullptr;
  ASSERT_NE(list, nullptr);
  // The reader takes the array alone, not the object that holds it.
  auto documents_back = read_sync_document_list_content(*list);
  ASSERT_TRUE(documents_back) << documents_back.error().message();
  EXPECT_EQ(*documents_back, documents);
}

TEST(EnclaveRecords, ValuesForThePage) {
  // Absent optionals are left out of the page's JSON, not written as null.
  EXPECT_EQ(json::to_json(SiteMetadata{3, std::nullopt, std::nullopt, {0, 1}, {"a"}}),
            R"({"flags":3,"username_ids":[0,1],"usernames":["a"]})");
  // Presence decides, not the value: a length override of 0 is still written.
  EXPECT_EQ(json::to_json(SiteMetadata{3, 0, "", {}, {}}),
            R"({"flags":3,"length_override":0,"allowed_symbols":"","username_ids":[],"usernames":[]})");
  EXPECT_EQ(json::to_json(PasskeyAccount{{1, 2}, "example.com", {0, 255}, "alice", 1, 7, 1700000000, 1700000100}),
            R"({"credential_id":[1,2],"rp_id":"example.com","user_handle":[0,255],"username":"alice","version":1,)"
            R"("counter":7,"created_at":1700000000,"last_used_at":1700000100})");
  EXPECT_EQ(totp_algorithm_to_json(TotpAlgorithm::SHA256), json::Value::string("SHA256"));
  // Display texts differ from the enumerator names, as SoftwareOnly shows by giving "Software", so
  // they can't be derived from them.
  EXPECT_EQ(storage_tier_display(StorageTier::Tpm2), "TPM2");
  EXPECT_EQ(storage_tier_display(StorageTier::OsKeychain), "OS Keychain");
  EXPECT_EQ(storage_tier_display(StorageTier::SoftwareOnly), "Software");
}

}  // namespace
}  // namespace hollistern::app
