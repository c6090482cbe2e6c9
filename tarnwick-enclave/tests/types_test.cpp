// The daemon's protocol types: reply lines byte for byte, every request read from hand-written
// lines, the exact refusal texts of the request reader, the records' readers and the handshake lines.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "types/command.h"
#include "types/handshake.h"
#include "types/records.h"
#include "types/response.h"

namespace hollistern::enclave {
namespace {

// Answers of their own: their values stand in the golden lines below.
PassphraseData sample_answers() {
  // Filled by position in the order isbn, page1, page2, template1, template2, default_username,
  // password_length. The set-up reply line and the first request line spell these values out, so a
  // change here has to be made in both.
  return {"978-0-14-044913-6", 12, 345, "{username} at {site}", "{site} for {username}", "alice", 20};
}

// Shared by the SyncDocuments reply and the ApplySyncDocuments request. The reply line lists the
// members in declared order and the request line lists them backwards, so one record checks both
// the fixed order of writing and the free order of reading.
SyncDocument sample_document() {
  return {"6f1c2d3e-4a5b-5c6d-8e7f-0123456789ab", {1, 0, 255}, 1735300000123, "node-a", 1, false};
}

// ---- Reply lines ---------------------------------------------------------------------------------

struct GoldenReply {
  // Printed when a comparison fails, to tell which row of the table went wrong.
  const char* label;
  EnclaveResponse reply;
  // A view is enough here because the expected lines are string literals, which outlive the table.
  std::string_view line;
};

// Compares whole strings, so renaming or reordering a member, adding a space or changing how a
// null is written fails here even if the result is still equivalent JSON.
TEST(ResponseLines, AreCompactTypeFirstInDeclaredOrder) {
  // The two password counters are given as bob then alice, yet the expected line has alice first.
  // Members of a map come out in key order, whatever the order of insertion, which keeps the line
  // reproducible.
  const SiteMetadata full{3,
                          24,
                          "!#",
                          {0, 3},
                          {"alice", "bob"},
                          {{"alice", {{1, 2}, TotpAlgorithm::SHA256, 6, 30, "Example", "alice@example.org"}}},
                          {{"bob", 0}, {"alice", 2}}};

  const GoldenReply cases[] = {
      {"unit", response::SessionLocked{}, R"({"type":"SessionLocked"})"},
      {"line feed and quote escaped", response::Error{"Failed to get metadata: line one\nsaid \"no\"\\"},
       R"({"type":"Error","message":"Failed to get metadata: line one\nsaid \"no\"\\"})"},
      {"other control characters escaped", response::PasswordV2{SecretString("a\tb\r\x01", 5)},
       R"({"type":"PasswordV2","password":"a\tb\r\u0001"})"},
      {"new site metadata: every member, absent ones null", response::Metadata{SiteMetadata{}},
       R"({"type":"Metadata","metadata":{"flags":0,"length_override":null,"allowed_symbols":null,)"
       R"("username_ids":[],"usernames":[],"totp_configs":{},"password_counters":{}}})"},
      {"full site metadata", response::Metadata{full},
       R"({"type":"Metadata","metadata":{"flags":3,"length_override":24,"allowed_symbols":"!#",)"
       R"("username_ids":[0,3],"usernames":["alice","bob"],"totp_configs":{"alice":{"secret":[1,2],)"
       R"("algorithm":"SHA256","digits":6,"period":30,"issuer":"Example","account":"alice@example.org"}},)"
       R"("password_counters":{"alice":2,"bob":0}}})"},
      {"byte string as numbers", response::VerificationImage{{0, 127, 255}},
       R"({"type":"VerificationImage","image_data":[0,127,255]})"},
      {"sync documents",
       response::SyncDocuments{{sample_document(), {"00000000-0000-5000-8000-000000000000", {}, 0, "", 1, true}}},
       R"({"type":"SyncDocuments","documents":[{"doc_uuid":"6f1c2d3e-4a5b-5c6d-8e7f-0123456789ab",)"
       R"("encrypted_data":[1,0,255],"hlc_timestamp":1735300000123,"node_id":"node-a","version":1,"deleted":false},)"
       R"({"doc_uuid":"00000000-0000-5000-8000-000000000000","encrypted_data":[],"hlc_timestamp":0,)"
       R"("node_id":"","version":1,"deleted":true}]})"},
      {"registry pairs in id order", response::Registry{{{{3, "bob"}, {0, "alice"}}}},
       R"({"type":"Registry","registry":{"usernames":[[0,"alice"],[3,"bob"]]}})"},
      {"storage tier as its name", response::StorageTierInfo{StorageTier::OsKeychain, "OS keychain"},
       R"({"type":"StorageTierInfo","tier":"OsKeychain","description":"OS keychain"})"},
      {"TOTP listing without secret",
       response::TotpAccounts{{{"github.com", "alice", "GitHub", "alice@example.org", 8, 60, TotpAlgorithm::SHA512}}},
       R"({"type":"TotpAccounts","accounts":[{"site":"github.com","username":"alice","issuer":"GitHub",)"
       R"("account":"alice@example.org","digits":8,"period":60,"algorithm":"SHA512"}]})"},
      {"passkey listing", response::RpPasskeys{{{{9, 8}, "example.org", {7}, "alice", 1, 4, 100, 200}}},
       R"({"type":"RpPasskeys","passkeys":[{"credential_id":[9,8],"rp_id":"example.org","user_handle":[7],)"
       R"("username":"alice","version":1,"counter":4,"created_at":100,"last_used_at":200}]})"},
      {"signature", response::SignatureGenerated{{48, 69}, {1}, 4294967295u},
       R"({"type":"SignatureGenerated","signature":[48,69],"authenticator_data":[1],"counter":4294967295})"},
      {"counts are 64-bit", response::DeduplicationComplete{18446744073709551615u, 0},
       R"({"type":"DeduplicationComplete","duplicates_removed":18446744073709551615,"unique_usernames":0})"},
      {"absent optional texts are null", response::SyncAuthTokens{std::nullopt, "cred-1"},
       R"({"type":"SyncAuthTokens","access_token":null,"credential_id":"cred-1"})"},
      {"present optional text", response::NoteResult{"Türcode 4711"}, R"({"type":"NoteResult","note":"Türcode 4711"})"},
      {"set-up answers: seven members", response::PassphraseDataResult{sample_answers()},
       R"({"type":"PassphraseDataResult","data":{"isbn":"978-0-14-044913-6","page1":12,"page2":345,)"
       R"("template1":"{username} at {site}","template2":"{site} for {username}","default_username":"alice",)"
       R"("password_length":20}})"},
  };
  // The checks in this loop do not abort, so one run reports each row that differs.
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_response(c.reply), c.line) << c.label;
  }
}

// Every reply, default-built, is one line headed by its own name; the unit replies are the name alone.
TEST(ResponseLines, EveryVariantIsOneLineHeadedByItsName) {
  // Counts the replies without members; the total is checked after the loop over all alternatives.
  std::size_t units = 0;
  // The index of a variant alternative must be a compile-time constant, so a plain loop cannot be
  // used. The lambda takes the indices 0 to N-1 as a template pack, and the comma fold runs the
  // inner lambda once per index, in ascending order.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (
        [&] {
          const EnclaveResponse reply(std::in_place_index<I>);
          const SecretString line = serialize_response(reply);
          // For SessionLocked this gives {"type":"SessionLocked" without the closing brace. The
          // closing quote is part of it, so a name that merely begins with another name does not
          // pass as a match.
          const std::string head = std::string(R"({"type":")") + std::string(kResponseNames[I]) + "\"";
          // Ties the order of kResponseNames to the order of the variant's alternatives; moving an
          // entry in just one of them fails here.
          EXPECT_EQ(response_name(reply), kResponseNames[I]);
          EXPECT_TRUE(line.starts_with(head)) << line;
          EXPECT_EQ(line.find('\n'), std::string::npos) << line;
          // A reply with members goes on with a comma after the head, so equality with head plus
          // the brace picks out the unit replies.
          if (line == head + "}") ++units;
        }(),
        ...);
  }
  (std::make_index_sequence<std::variant_size_v<EnclaveResponse>>{});
  // Together the two numbers fix the size of the protocol at 51 replies, 16 without members and 35
  // with. Adding or removing a reply means updating one of them, and giving a unit reply its first
  // member moves one from the first count to the second.
  EXPECT_EQ(units, 16u);
  EXPECT_EQ(kResponseNames.size() - units, 35u);
}

// ---- Request lines -------------------------------------------------------------------------------

struct CommandCase {
  // The raw request text as it would arrive, written by hand and not by a serializer, so that
  // reading is tested independently of any writer.
  std::string_view line;
  // Compared as a whole with the command read, so a member stored in the wrong place is noticed as
  // long as the values in the row differ.
  EnclaveCommand expected;
};

// Reads each line of the table and compares the command, then checks that the table reached each
// alternative of EnclaveCommand. The lines vary the order of members, put the type tag second, add
// unknown members and surround an object with white space, all of which the reader accepts.
TEST(ReadCommand, ReadsEveryVariant) {
  PassphraseData answers = sample_answers();
  // Leaves both optionals and both maps at their defaults. It is the expected record for the
  // SetMetadata line that omits those four members.
  SiteMetadata rules;
  rules.flags = 1;
  rules.username_ids = {0, 2};
  rules.usernames = {"alice", "bob"};
  // Copied before the two optionals are set, so that rules keeps them absent for its own row.
  SiteMetadata limited = rules;
  limited.length_override = 16;
  limited.allowed_symbols = "";

  // The expected commands are filled in the order the structs declare, which can differ from the
  // JSON text. CreatePasskey, for example, has username before user_handle in the struct but after
  // it in the line. Several numbers sit at the top of their range: id 255, page 65535, counter
  // 4294967295 and period 18446744073709551615.
  const CommandCase cases[] = {
      // The application's author names are not part of the daemon's record and are skipped.
      {R"({"type":"Setup","data":{"isbn":"978-0-14-044913-6","page1":12,"page2":345,"template1":"{username} at {site}",)"
       R"("template2":"{site} for {username}","default_username":"alice","password_length":20,"author_first":"Leo",)"
       R"("author_surname":null}})",
       command::Setup{answers}},
      {R"({"type":"IsConfigured"})", command::IsConfigured{}},
      {R"({"type":"Clear","unknown":[1,{"x":null}]})", command::Clear{}},
      {R"({"site":"github.com","type":"GetMetadata"})", command::GetMetadata{"github.com"}},
      // The application leaves out absent optionals and the two maps.
      {R"({"type":"SetMetadata","site":"github.com#0","metadata":{"flags":1,"username_ids":[0,2],"usernames":["alice","bob"]}})",
       command::SetMetadata{"github.com#0", rules}},
      {R"({"type":"SetMetadata","site":"a.org","metadata":{"flags":1,"length_override":16,"allowed_symbols":"",)"
       R"("username_ids":[0,2],"usernames":["alice","bob"],"totp_configs":{},"password_counters":{}}})",
       command::SetMetadata{"a.org", limited}},
      {R"({"type":"DeleteMetadata","site":"a.org"})", command::DeleteMetadata{"a.org"}},
      {R"({"type":"GetUsernameRegistry"})", command::GetUsernameRegistry{}},
      {R"({"type":"RegisterUsername","username":"Zoë"})", command::RegisterUsername{"Zoë"}},
      {R"({"type":"GetSiteUsernames","site":"a.org"})", command::GetSiteUsernames{"a.org"}},
      {R"({"type":"DeduplicateUsernames"})", command::DeduplicateUsernames{}},
      {R"({"type":"RemoveUsername","id":255})", command::RemoveUsername{255}},
      {R"({"type":"RebuildUsernameRegistry"})", command::RebuildUsernameRegistry{}},
      {R"({"type":"GetVerificationFingerprint"})", command::GetVerificationFingerprint{}},
      {R"({"type":"UnlockSession","pepper":"one two three four five six"})",
       command::UnlockSession{"one two three four five six"}},
      {R"({"type":"UnlockSessionWithPin","pin":"012345"})", command::UnlockSessionWithPin{"012345"}},
      {R"({"type":"LockSession"})", command::LockSession{}},
      {R"({"type":"GeneratePasswordV2","site":"a.org","username":"alice","counter":4294967295})",
       command::GeneratePasswordV2{"a.org", "alice", 4294967295u}},
      {R"({"type":"GetPasswordCounter","username":"alice","site":"a.org"})",
       command::GetPasswordCounter{"a.org", "alice"}},
      {R"({"type":"RotatePasswordCounter","site":"a.org","username":"alice"})",
       command::RotatePasswordCounter{"a.org", "alice"}},
      {R"({"type":"ResetPasswordCounter","site":"a.org","username":"alice"})",
       command::ResetPasswordCounter{"a.org", "alice"}},
      {R"({"type":"GetSsoAssociation","origin":"https://a.org"})", command::GetSsoAssociation{"https://a.org"}},
      {R"({"type":"SetSsoAssociation","origin":"https://a.org","provider":"google"})",
       command::SetSsoAssociation{"https://a.org", "google"}},
      {R"({"type":"ClearSsoAssociation","origin":"https://a.org"})", command::ClearSsoAssociation{"https://a.org"}},
      {R"({"type":"GetStorageTier"})", command::GetStorageTier{}},
      // Optional members given as null and left out both read as absent.
      {R"({"type":"AddTotpConfig","site":"a.org","username":"alice","secret":"JBSWY3DPEHPK3PXP","issuer":null,)"
       R"("account":null,"algorithm":null,"digits":null,"period":null})",
       command::AddTotpConfig{"a.org", "alice", "JBSWY3DPEHPK3PXP", {}, {}, {}, {}, {}}},
      {R"({"type":"AddTotpConfig","site":"a.org","username":"alice","secret":"JBSWY3DP","algorithm":"SHA256",)"
       R"("digits":8,"period":18446744073709551615,"issuer":"Ex","account":"a@x"})",
       command::AddTotpConfig{"a.org", "alice", "JBSWY3DP", "SHA256", 8u, 18446744073709551615u, "Ex", "a@x"}},
      {R"({"type":"AddTotpConfig","site":"a.org","username":"alice","secret":"JBSWY3DP"})",
       command::AddTotpConfig{"a.org", "alice", "JBSWY3DP", {}, {}, {}, {}, {}}},
      {R"({"type":"GetTotpCode","site":"a.org","username":"alice"})", command::GetTotpCode{"a.org", "alice"}},
      {R"({"type":"ListTotpAccounts"})", command::ListTotpAccounts{}},
      {R"({"type":"RemoveTotpConfig","site":"a.org","username":"alice"})", command::RemoveTotpConfig{"a.org", "alice"}},
      {R"({"type":"ParseOtpauthUri","uri":"otpauth://totp/Ex:a?secret=JBSWY3DP"})",
       command::ParseOtpauthUri{"otpauth://totp/Ex:a?secret=JBSWY3DP"}},
      {R"({"type":"ValidateTotpSetup","site":"a.org","username":"alice","test_code":"123456"})",
       command::ValidateTotpSetup{"a.org", "alice", "123456"}},
      {R"({"type":"HasTotpConfig","site":"a.org","username":"alice"})", command::HasTotpConfig{"a.org", "alice"}},
      {R"({"type":"CreatePasskey","site":"a.org","rp_id":"a.org","user_handle":[0,255],"username":"alice","version":null})",
       command::CreatePasskey{"a.org", "a.org", "alice", {0, 255}, {}}},
      {R"({"type":"CreatePasskey","site":"a.org","rp_id":"a.org","user_handle":[],"username":"alice","version":2})",
       command::CreatePasskey{"a.org", "a.org", "alice", {}, std::uint8_t{2}}},
      {R"({"type":"SignChallenge","credential_id":[1,2,3],"challenge":[4,5],"rp_id":"a.org"})",
       command::SignChallenge{{1, 2, 3}, {4, 5}, "a.org"}},
      {R"({"type":"ListPasskeys"})", command::ListPasskeys{}},
      {R"({"type":"RemovePasskey","credential_id":[1,2,3]})", command::RemovePasskey{{1, 2, 3}}},
      {R"({"type":"GetPasskeysForRp","rp_id":"a.org"})", command::GetPasskeysForRp{"a.org"}},
      {R"({"type":"GetNote","site":"a.org","username":"alice"})", command::GetNote{"a.org", "alice"}},
      {R"({"type":"SetNote","site":"a.org","username":"alice","note":"line one\nline \"two\""})",
       command::SetNote{"a.org", "alice", "line one\nline \"two\""}},
      {R"({"type":"DeleteNote","site":"a.org","username":"alice"})", command::DeleteNote{"a.org", "alice"}},
      {R"({"type":"DeleteSiteNotes","site":"a.org"})", command::DeleteSiteNotes{"a.org"}},
      {R"({"type":"StoreVerificationImage","image_data":[255,216,255]})",
       command::StoreVerificationImage{{255, 216, 255}}},
      {R"({"type":"LoadVerificationImage"})", command::LoadVerificationImage{}},
      {R"({"type":"DeleteVerificationImage"})", command::DeleteVerificationImage{}},
      {R"({"type":"HasVerificationImage"})", command::HasVerificationImage{}},
      {R"({"type":"GetSyncState"})", command::GetSyncState{}},
      {R"({"type":"GetSyncDocuments","keys":["site_meta:a.org#0","username_registry"]})",
       command::GetSyncDocuments{{"site_meta:a.org#0", "username_registry"}}},
      {R"({"type":"ApplySyncDocuments","documents":[{"deleted":false,"version":1,"node_id":"node-a",)"
       R"("hlc_timestamp":1735300000123,"encrypted_data":[1,0,255],"doc_uuid":"6f1c2d3e-4a5b-5c6d-8e7f-0123456789ab"}]})",
       command::ApplySyncDocuments{{sample_document()}}},
      {R"({"type":"SyncSetAuthToken","access_token":"tok","credential_id":"cred"})",
       command::SyncSetAuthToken{"tok", "cred"}},
      {R"({"type":"GetSyncAuthTokens"})", command::GetSyncAuthTokens{}},
      {R"({"type":"ClearSyncAuthTokens"})", command::ClearSyncAuthTokens{}},
      {R"({"type":"RegisterKyberPublicKey","pk":[7,7,7]})", command::RegisterKyberPublicKey{{7, 7, 7}}},
      {R"({"type":"SelfLoad"})", command::SelfLoad{}},
      {R"({"type":"HasStoredConfig"})", command::HasStoredConfig{}},
      {R"({"type":"VerifyIdentity","isbn":"978-0-14-044913-6","page1":0,"page2":65535})",
       command::VerifyIdentity{"978-0-14-044913-6", 0, 65535}},
      {" \t{\"type\":\"GetPassphraseData\"}\r\n", command::GetPassphraseData{}},
  };

  // One flag per alternative, indexed like the variant itself. Commands with several lines, such
  // as AddTotpConfig with three, just set the same flag again.
  std::vector<bool> covered(std::variant_size_v<EnclaveCommand>, false);
  for (const auto& c : cases) {
    auto cmd = read_command(c.line);
    // Has to abort on failure, because the next lines dereference the result. The message carries
    // the line and the reader's own error text.
    ASSERT_TRUE(cmd) << c.line << ": " << cmd.error().message();
    EXPECT_EQ(*cmd, c.expected) << c.line;
    // The expected index selects the name, so this also proves that kCommandNames is in the same
    // order as the variant.
    EXPECT_EQ(command_name(*cmd), kCommandNames[c.expected.index()]);
    covered[c.expected.index()] = true;
  }
  // A command added to the variant without a line in the table fails here and is named in the
  // output.
  for (std::size_t i = 0; i < covered.size(); ++i) EXPECT_TRUE(covered[i]) << "no line for " << kCommandNames[i];
}

// Calls the tag lookup directly, without a surrounding JSON object. The result is the position of
// the name in the command list, counted from 0.
TEST(ReadCommand, TagMatchesExactly) {
  auto setup = read_cmd_tag("Setup");
  ASSERT_TRUE(setup);
  EXPECT_EQ(*setup, 0u);
  auto last = read_cmd_tag("GetPassphraseData");
  ASSERT_TRUE(last);
  // Index 54 belongs to the 55th command. Inserting a command anywhere before it shifts this
  // number.
  EXPECT_EQ(*last, 54u);
  // Names are compared with case. The text ends without a line and column here, since the lookup
  // sees just the name; through read_command the same kind of refusal gets a position appended.
  auto lower = read_cmd_tag("setup");
  ASSERT_FALSE(lower);
  EXPECT_TRUE(
      lower.error().message().starts_with("unknown variant `setup`, expected one of `Setup`, `IsConfigured`, "));
}

// Builds the list that an unknown-variant refusal must quote, in the form `Setup`, `IsConfigured`
// and so on. Taking it from kCommandNames means a new command does not require editing the
// expected texts.
std::string every_command_name() {
  std::string list;
  for (std::string_view name : kCommandNames) {
    // The separator goes in front of each name but the first, so the list has no trailing comma.
    if (!list.empty()) list += ", ";
    list += "`" + std::string(name) + "`";
  }
  return list;
}

struct Rejection {
  const char* label;
  std::string_view line;
  // Owns its text, unlike the line above it. Two rows join every_command_name() with other text at
  // run time, and a view of that temporary would dangle once the table is built.
  std::string message;
};

// Pins the exact wording, so a change of phrase in the reader counts as a failure even when the
// line is still refused.
TEST(ReadCommand, RefusesWithTheReadersText) {
  // Faults in the JSON syntax, the outer shape or the type tag end with a position; faults in a
  // command's members do not. Columns count from 1: in {"type":"Clear",} the name ends at column
  // 15, the comma is 16 and the brace that reveals the mistake is 17. A cut line reports its
  // length, 27 for the GetNote row and 0 for the empty one. A repeated type is reported at the end
  // of the second key, column 22.
  const Rejection cases[] = {
      {"syntax error", R"({"type":"Clear",})", "trailing comma at line 1 column 17"},
      {"cut short", R"({"type":"GetNote","site":"a)", "EOF while parsing a string at line 1 column 27"},
      {"empty line", "", "EOF while parsing a value at line 1 column 0"},
      {"text after the object", R"({"type":"Clear"} {"type":"Clear"})", "trailing characters at line 1 column 18"},
      {"not an object", R"("Clear")",
       "invalid type: string \"Clear\", expected internally tagged enum EnclaveCommand at line 1 column 7"},
      {"array form refused", R"(["Clear"])",
       "invalid type: sequence, expected internally tagged enum EnclaveCommand at line 1 column 1"},
      {"no type", R"({"site":"a.org"})", "missing field `type` at line 1 column 16"},
      {"type twice", R"({"type":"Clear","type":"Clear"})", "duplicate field `type` at line 1 column 22"},
      {"type of another kind", R"({"type":7})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 9"},
      {"unknown type", R"({"type":"Clr"})",
       "unknown variant `Clr`, expected one of " + every_command_name() + " at line 1 column 13"},
      {"case differs", R"({"type":"clear"})",
       "unknown variant `clear`, expected one of " + every_command_name() + " at line 1 column 15"},
      {"missing required member", R"({"type":"GetNote","username":"alice"})", "missing field `site`"},
      {"missing member of a nested record",
       R"({"type":"SetMetadata","site":"a.org","metadata":{"username_ids":[],"usernames":[]}})",
       "missing field `flags`"},
      {"repeated member", R"({"type":"GetNote","site":"a.org","site":"a.org","username":"alice"})",
       "duplicate field `site`"},
      {"byte above 255", R"({"type":"RemovePasskey","credential_id":[1,256]})",
       "invalid value: integer `256`, expected u8"},
      {"negative byte", R"({"type":"RemovePasskey","credential_id":[-1]})", "invalid value: integer `-1`, expected u8"},
      {"bytes as text", R"({"type":"RemovePasskey","credential_id":"AQI="})",
       "invalid type: string \"AQI=\", expected a sequence"},
      {"u8 out of range", R"({"type":"RemoveUsername","id":300})", "invalid value: integer `300`, expected u8"},
      {"u16 out of range", R"({"type":"VerifyIdentity","isbn":"x","page1":65536,"page2":1})",
       "invalid value: integer `65536`, expected u16"},
      {"fraction for an integer", R"({"type":"GeneratePasswordV2","site":"a","username":"b","counter":7.0})",
       "invalid type: floating point `7.0`, expected u32"},
      {"null for a required text", R"({"type":"GetTotpCode","site":null,"username":"b"})",
       "invalid type: null, expected a string"},
      {"wrong kind for an optional", R"({"type":"AddTotpConfig","site":"a","username":"b","secret":"c","digits":"6"})",
       "invalid type: string \"6\", expected u32"},
      {"nested record of the wrong kind", R"({"type":"Setup","data":"x"})",
       "invalid type: string \"x\", expected struct PassphraseData"},
      {"short array form of a record", R"({"type":"Setup","data":["isbn",1,2]})",
       "invalid length 3, expected struct PassphraseData with 7 elements"},
  };
  for (const auto& c : cases) {
    auto cmd = read_command(c.line);
    // Aborts if the line was accepted, because there would be no error to read on the next line.
    ASSERT_FALSE(cmd) << c.label;
    EXPECT_EQ(cmd.error().message(), c.message) << c.label;
  }
}

// ---- Records ------------------------------------------------------------------------------------

TEST(Records, SiteMetadataDefaultsAndEnumerationForms) {
  // Leaves out length_override, allowed_symbols and password_counters, adds an unknown member and
  // gives the algorithm as an object with one member. The value under the name may be null, as for
  // SHA512, or an empty object, as for SHA1.
  auto read = json::from_json_text<SiteMetadata>(
      R"({"usernames":["a"],"flags":2,"username_ids":[5],"extra":{"x":1},)"
      R"("totp_configs":{"a":{"secret":[1],"algorithm":{"SHA512":null},"digits":6,"period":30,"issuer":"","account":""},)"
      R"("b":{"secret":[],"algorithm":{"SHA1":{}},"digits":6,"period":30,"issuer":"","account":""}}})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->flags, 2);
  EXPECT_FALSE(read->length_override);
  // An absent map reads as an empty one and is no error, in contrast to usernames, whose absence
  // is refused below.
  EXPECT_TRUE(read->password_counters.empty());
  EXPECT_EQ(read->totp_configs.at("a").algorithm, TotpAlgorithm::SHA512);
  EXPECT_EQ(read->totp_configs.at("b").algorithm, TotpAlgorithm::SHA1);

  // What the daemon writes reads back as the same record.
  auto again = json::from_json_text<SiteMetadata>(write_site_metadata(*read));
  ASSERT_TRUE(again);
  // Compares records and not texts: the rewritten text differs from the input, since the unknown
  // member is gone and the members follow the declared order.
  EXPECT_EQ(*again, *read);

  // flags, username_ids and usernames are required. An algorithm object must hold exactly one
  // name, so SHA1 together with SHA256 is refused. A record given as an array is judged by its
  // length: four elements where seven are expected.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"flags":0,"username_ids":[]})", "missing field `usernames`"},
      {R"({"flags":0,"username_ids":[],"usernames":[],"totp_configs":[]})", "invalid type: sequence, expected a map"},
      {R"({"flags":0,"username_ids":[],"usernames":[],"totp_configs":{"a":{"secret":[],"algorithm":"sha1",)"
       R"("digits":6,"period":30,"issuer":"","account":""}}})",
       "unknown variant `sha1`, expected one of `SHA1`, `SHA256`, `SHA512`"},
      {R"({"flags":0,"username_ids":[],"usernames":[],"totp_configs":{"a":{"secret":[],"algorithm":{"SHA1":null,"SHA256":null},)"
       R"("digits":6,"period":30,"issuer":"","account":""}}})",
       "invalid value: map, expected map with a single key"},
      {R"([0,null,null,[]])", "invalid length 4, expected struct SiteMetadata with 7 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct SiteMetadata"},
  };
  // The input text serves as the label, since these rows have none of their own.
  for (const auto& [text, message] : refusals) {
    auto r = json::from_json_text<SiteMetadata>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

// Covers the same enumeration forms as the TOTP algorithm, here with the value standing alone as
// the whole document.
TEST(Records, StorageTierReadsAsNameOrOneMemberObject) {
  for (std::string_view text : {R"("OsKeychain")", R"({"OsKeychain":null})", R"({"OsKeychain":{}})"}) {
    auto tier = json::from_json_text<StorageTier>(text);
    ASSERT_TRUE(tier) << text << ": " << tier.error().message();
    EXPECT_EQ(*tier, StorageTier::OsKeychain) << text;
  }
  // An empty object gets the same text as one with too many names, because both break the
  // single-key rule. A number under a valid name fails on the value: null and {} pass for a unit,
  // 1 does not.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"("tpm2")", "unknown variant `tpm2`, expected one of `Tpm2`, `OsKeychain`, `SoftwareOnly`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Tpm2":1})", "invalid type: integer `1`, expected unit"},
      {R"(0)", "invalid type: integer `0`, expected string or map"},
  };
  for (const auto& [text, message] : refusals) {
    auto r = json::from_json_text<StorageTier>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

// Checks the written text, then reads it back and compares, so an error made alike in writer and
// reader would still show in the literal text.
TEST(Records, PasskeyCredentialRoundTripsThroughItsText) {
  // site and rp_id differ on purpose, as do the four numbers, so that swapping two members of the
  // same type cannot go unnoticed.
  const PasskeyCredential credential{{1, 2}, {4, 0, 255}, "a.org", "login.a.org", {9}, "alice", 2, 7, 1000, 2000};
  const SecretString text = write_passkey_credential(credential);
  EXPECT_EQ(text,
            R"({"credential_id":[1,2],"public_key":[4,0,255],"site":"a.org","rp_id":"login.a.org","user_handle":[9],)"
            R"("username":"alice","version":2,"counter":7,"created_at":1000,"last_used_at":2000})");
  // The added line feed shows that white space after the object is accepted, while the extra
  // letter further down is not.
  auto read = read_passkey_credential(text + "\n");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, credential);
  // The copy is made by a named function; it must equal its source in every member that the
  // comparison covers.
  EXPECT_EQ(clone_passkey_credential(credential), credential);

  // Eight members are absent and the refusal names site, the first of them in declared order.
  auto incomplete = read_passkey_credential(R"({"credential_id":[1],"public_key":[]})");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().message(), "missing field `site`");
  auto trailing = read_passkey_credential(text + "x");
  ASSERT_FALSE(trailing);
  // Checks just the start of the message, because the column depends on the length of the
  // credential text.
  EXPECT_TRUE(trailing.error().message().starts_with("trailing characters at line 1 column "));
}

// The registry is a map in memory but a list of [id, name] pairs in JSON, so reading has to deal
// with repeated ids and with pairs of the wrong length.
TEST(Records, UsernameRegistryPairs) {
  // Given as 2 then 0 and written as 0 then 2: the pairs follow the ids and not the order of
  // insertion.
  EXPECT_EQ(write_username_registry({{2, "bob"}, {0, "alice"}}), R"({"usernames":[[0,"alice"],[2,"bob"]]})");
  EXPECT_EQ(write_username_registry({}), R"({"usernames":[]})");

  // Id 1 occurs twice. The second pair replaces the first without an error, so the result has two
  // entries, with 1 mapped to "second". This differs from a repeated member name in an object,
  // which the command reader refuses.
  auto later_wins = json::from_json_text<UsernameRegistry>(R"({"usernames":[[1,"first"],[0,"a"],[1,"second"]]})");
  ASSERT_TRUE(later_wins);
  EXPECT_EQ(later_wins->usernames, (std::map<std::uint8_t, std::string>{{0, "a"}, {1, "second"}}));

  // The wording depends on which way the pair is wrong: one element is too short for a tuple of
  // size 2, three elements are reported against the 2 expected. An id must fit in a byte, so 256
  // is refused.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {R"({"usernames":[[1]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"usernames":[[1,"a","b"]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"usernames":[1]})", "invalid type: integer `1`, expected a tuple of size 2"},
      {R"({"usernames":[[256,"a"]]})", "invalid value: integer `256`, expected u8"},
      {R"({})", "missing field `usernames`"},
  };
  for (const auto& [text, message] : refusals) {
    auto r = json::from_json_text<UsernameRegistry>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
}

// ---- Handshake lines -----------------------------------------------------------------------------

TEST(Handshake, DaemonLines) {
  // The expected line shows 64 hex digits, two for each of the 32 bytes.
  std::array<std::uint8_t, kHandshakeNonceLength> nonce{};
  // The bytes rise from 0xA0 to 0xBF, so a swapped, skipped or reversed byte changes the text. The
  // sum is an integer wider than a byte and needs the cast; 0xA0 + 31 is 191 and still fits.
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
  EXPECT_EQ(write_handshake_challenge(nonce),
            R"({"ipc":"challenge","nonce":"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"})");
  std::array<std::uint8_t, kHandshakeHmacLength> hmac{};
  // The other bytes stay zero. The expected text shows that each of them is still written as two
  // digits and that the last byte ends the string.
  hmac.back() = 0xFF;
  EXPECT_EQ(
      write_handshake_authenticated(hmac),
      R"({"ipc":"authenticated","server_hmac":"00000000000000000000000000000000000000000000000000000000000000ff"})");
  EXPECT_EQ(write_handshake_rejected(), R"({"ipc":"rejected"})");
}

// Checks accepted answers by value and refused ones by message. The ipc member is not needed for
// acceptance: just the first line carries it, and the other accepted lines do without.
TEST(Handshake, ReadsTheAnswer) {
  // The expected answers list the hmac bytes, the app nonce bytes and the pid, in that order. Hex
  // digits may mix cases, so "0aFF" becomes 0x0A, 0xFF. White space around the object, unknown
  // members and any order of members are accepted.
  const std::pair<std::string_view, HandshakeAnswer> accepted[] = {
      {"{\"ipc\":\"response\",\"hmac\":\"0aFF\",\"app_nonce\":\"\",\"client_pid\":4242}\n", {{0x0A, 0xFF}, {}, 4242}},
      {R"( {"client_pid":4294967297,"app_nonce":"01","extra":1,"hmac":"02"} )", {{0x02}, {0x01}, 1}},
      // A pid that is not a non-negative integer claims 0, which the caller check refuses.
      {R"({"hmac":"","app_nonce":"","client_pid":-5})", {{}, {}, 0}},
      {R"({"hmac":"","app_nonce":"","client_pid":"42"})", {{}, {}, 0}},
      {R"({"hmac":"","app_nonce":"","client_pid":42.0})", {{}, {}, 0}},
      {R"({"hmac":"","app_nonce":""})", {{}, {}, 0}},
  };
  for (const auto& [line, expected] : accepted) {
    auto answer = read_handshake_answer(line);
    // Must abort on failure, since the answer is dereferenced next.
    ASSERT_TRUE(answer) << line << ": " << answer.error().chain();
    EXPECT_EQ(*answer, expected) << line;
  }

  // The rows follow the order of the checks. The text must first parse as a whole, and a repeated
  // hmac or client_pid already fails there. Then hmac must be present as a string and be valid
  // hex, and after it app_nonce likewise. A member of the wrong kind, such as [0] or null, counts
  // as missing. Hex fails on an odd number of digits, as in "abc", as well as on a foreign letter.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"hmac":"00")", "Invalid handshake response JSON"},
      {R"({"hmac":"00","app_nonce":""} x)", "Invalid handshake response JSON"},
      {R"({"hmac":"00","hmac":"00","app_nonce":""})", "Invalid handshake response JSON"},
      {R"({"hmac":"00","app_nonce":"","client_pid":1,"client_pid":1})", "Invalid handshake response JSON"},
      {R"(["00",""])", "Missing hmac field in handshake response"},
      {R"({"app_nonce":""})", "Missing hmac field in handshake response"},
      {R"({"hmac":[0],"app_nonce":""})", "Missing hmac field in handshake response"},
      {R"({"hmac":"abc","app_nonce":""})", "Invalid hex in HMAC response"},
      {R"({"hmac":"zz","app_nonce":""})", "Invalid hex in HMAC response"},
      {R"({"hmac":"00"})", "Missing app_nonce field in handshake response"},
      {R"({"hmac":"00","app_nonce":null})", "Missing app_nonce field in handshake response"},
      {R"({"hmac":"00","app_nonce":"0g"})", "Invalid hex in app_nonce"},
  };
  for (const auto& [line, message] : refused) {
    auto answer = read_handshake_answer(line);
    ASSERT_FALSE(answer) << line;
    // The text names the stage that failed, so these comparisons also pin the order in which the
    // fields are checked.
    EXPECT_EQ(answer.error().message(), message) << line;
  }
}

}  // namespace
}  // namespace hollistern::enclave
