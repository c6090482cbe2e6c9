// The two ends of the daemon protocol are written apart (the application's records differ from the
// daemon's), so this checks them against each other: every command the application writes reads back
// in the daemon as the intended value, and every reply the daemon writes reads in the application, in
// the object form and in the array form.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app_testing/sample_answers.h"
#include "enclave_client/command.h"
#include "enclave_client/response.h"
#include "hollistern/json.h"
#include "types/command.h"
#include "types/response.h"

namespace {

namespace a = hollistern::app;
namespace d = hollistern::enclave;
namespace json = hollistern::json;

// ---- Commands ----------------------------------------------------------------------------------

struct CommandCase {
  // The value handed to the application's writer. Its index is also what the coverage check
  // counts.
  a::EnclaveCommand sent;
  // The value the daemon must read from that text, written in the daemon's own types. Fields may
  // stand in another order here or be absent, so a row cannot simply repeat the first initializer.
  d::EnclaveCommand read;
};

// The application's sample answers with texts that need escaping, another length and the author
// names, which the daemon does not keep.
a::PassphraseData app_answers() {
  // Starts from the shared sample, so the fields not assigned below, such as isbn, page1 and
  // page2, keep the sample's values.
  a::PassphraseData p = a::testing::set_up_answers();
  // The quotation marks must be escaped inside a JSON string; the next template adds a line break,
  // which must be escaped too, and a letter outside ASCII.
  p.template1 = "{username} met \"{site}\"";
  p.template2 = "line\nbreak {site} {username} ü";
  p.default_username = "ada";
  p.password_length = 24;
  // The names are filled in so that the command carries members the daemon has no field for.
  // Reading it must still succeed, with the remaining answers intact.
  p.author_first = "Fyodor";
  p.author_surname = "Dostoevsky";
  return p;
}

// The same answers as the daemon keeps them.
d::PassphraseData daemon_answers() {
  // Taken from app_answers() so that a change to a sample answer reaches both sides at once. Only
  // the choice of fields and their order is stated separately here.
  const a::PassphraseData sent = app_answers();
  // The initializer is positional and has to follow the field order of the daemon's record. page1
  // and page2 are neighbours, as are the two templates, so swapping a pair could still compile and
  // would then show up as a failed comparison.
  return {sent.isbn,           sent.page1, sent.page2, sent.template1, sent.template2, sent.default_username,
          sent.password_length};
}

// Builds the records that need several fields first, then the table. A new application command
// needs a row here, or the count at the end of the command test falls short.
std::vector<CommandCase> command_cases() {
  a::SiteMetadata app_meta{
      .flags = 3, .length_override = 20, .allowed_symbols = "!#", .username_ids = {0, 7}, .usernames = {"ada", "bob"}};
  // The daemon's record also has maps for TOTP configurations and password counters. They stay
  // empty here, because the application's record has nothing to fill them from.
  d::SiteMetadata daemon_meta;
  daemon_meta.flags = 3;
  daemon_meta.length_override = 20;
  daemon_meta.allowed_symbols = "!#";
  daemon_meta.username_ids = {0, 7};
  daemon_meta.usernames = {"ada", "bob"};
  // The bytes include both ends of their range, 0 and 255, and deleted is true so that the flag is
  // seen to travel; a reader that dropped it would leave a value that no longer matches.
  a::SyncDocument app_doc{.doc_uuid = "3f2504e0-4f89-51d3-9a0c-0305e82c3301",
                          .encrypted_data = {0, 1, 255},
                          .hlc_timestamp = 1767000000000,
                          .node_id = "node-a",
                          .version = 1,
                          .deleted = true};
  d::SyncDocument daemon_doc;
  daemon_doc.doc_uuid = app_doc.doc_uuid;
  daemon_doc.encrypted_data = app_doc.encrypted_data;
  daemon_doc.hlc_timestamp = app_doc.hlc_timestamp;
  daemon_doc.node_id = app_doc.node_id;
  daemon_doc.version = 1;
  daemon_doc.deleted = true;

  namespace ac = a::command;
  namespace dc = d::command;
  return {
      {ac::Setup{app_answers()}, dc::Setup{daemon_answers()}},
      {ac::RegisterKyberPublicKey{{1, 2, 3}}, dc::RegisterKyberPublicKey{{1, 2, 3}}},
      {ac::IsConfigured{}, dc::IsConfigured{}},
      {ac::Clear{}, dc::Clear{}},
      {ac::GetMetadata{"example.com#0"}, dc::GetMetadata{"example.com#0"}},
      {ac::SetMetadata{"example.com#0", app_meta}, dc::SetMetadata{"example.com#0", daemon_meta}},
      {ac::SetMetadata{"bare.org", a::SiteMetadata{}}, dc::SetMetadata{"bare.org", d::SiteMetadata{}}},
      {ac::DeleteMetadata{"example.com"}, dc::DeleteMetadata{"example.com"}},
      {ac::GetUsernameRegistry{}, dc::GetUsernameRegistry{}},
      {ac::RegisterUsername{"ada@example.com"}, dc::RegisterUsername{"ada@example.com"}},
      {ac::GetSiteUsernames{"example.com"}, dc::GetSiteUsernames{"example.com"}},
      {ac::DeduplicateUsernames{}, dc::DeduplicateUsernames{}},
      {ac::RemoveUsername{255}, dc::RemoveUsername{255}},
      {ac::RebuildUsernameRegistry{}, dc::RebuildUsernameRegistry{}},
      {ac::AddTotpConfig{"example.com", "ada", "JBSWY3DPEHPK3PXP", "Example", "ada@example.com", "SHA256", 8, 60},
       dc::AddTotpConfig{"example.com", "ada", "JBSWY3DPEHPK3PXP", "SHA256", 8, 60, "Example", "ada@example.com"}},
      {ac::AddTotpConfig{"example.com", "ada", "JBSWY3DPEHPK3PXP", {}, {}, {}, {}, {}},
       dc::AddTotpConfig{"example.com", "ada", "JBSWY3DPEHPK3PXP", {}, {}, {}, {}, {}}},
      {ac::GetTotpCode{"example.com", "ada"}, dc::GetTotpCode{"example.com", "ada"}},
      {ac::ListTotpAccounts{}, dc::ListTotpAccounts{}},
      {ac::RemoveTotpConfig{"example.com", "ada"}, dc::RemoveTotpConfig{"example.com", "ada"}},
      {ac::ParseOtpauthUri{"otpauth://totp/Ex:ada?secret=JBSWY3DP"},
       dc::ParseOtpauthUri{"otpauth://totp/Ex:ada?secret=JBSWY3DP"}},
      {ac::ValidateTotpSetup{"example.com", "ada", "123456"}, dc::ValidateTotpSetup{"example.com", "ada", "123456"}},
      {ac::HasTotpConfig{"example.com", "ada"}, dc::HasTotpConfig{"example.com", "ada"}},
      {ac::GetVerificationFingerprint{}, dc::GetVerificationFingerprint{}},
      {ac::GetNote{"example.com", "Ada"}, dc::GetNote{"example.com", "Ada"}},
      {ac::SetNote{"example.com", "Ada", "two\nlines"}, dc::SetNote{"example.com", "Ada", "two\nlines"}},
      {ac::StoreVerificationImage{{0x89, 'P', 'N', 'G', 0, 255}},
       dc::StoreVerificationImage{{0x89, 'P', 'N', 'G', 0, 255}}},
      {ac::LoadVerificationImage{}, dc::LoadVerificationImage{}},
      {ac::DeleteVerificationImage{}, dc::DeleteVerificationImage{}},
      {ac::HasVerificationImage{}, dc::HasVerificationImage{}},
      {ac::CreatePasskey{"example.com", "login.example.com", {9, 8}, "ada", 2},
       dc::CreatePasskey{"example.com", "login.example.com", "ada", {9, 8}, 2}},
      {ac::CreatePasskey{"example.com", "example.com", {}, "ada", {}},
       dc::CreatePasskey{"example.com", "example.com", "ada", {}, {}}},
      {ac::SignChallenge{{1, 2}, {3, 4, 5}, "example.com"}, dc::SignChallenge{{1, 2}, {3, 4, 5}, "example.com"}},
      {ac::ListPasskeys{}, dc::ListPasskeys{}},
      {ac::GetPasskeysForRp{"example.com"}, dc::GetPasskeysForRp{"example.com"}},
      {ac::RemovePasskey{{7}}, dc::RemovePasskey{{7}}},
      {ac::GetSyncState{}, dc::GetSyncState{}},
      {ac::GetSyncDocuments{{"site_meta:example.com#0", "username_registry"}},
       dc::GetSyncDocuments{{"site_meta:example.com#0", "username_registry"}}},
      {ac::ApplySyncDocuments{{app_doc, app_doc}}, dc::ApplySyncDocuments{{daemon_doc, daemon_doc}}},
      {ac::SyncSetAuthToken{"token", "cred"}, dc::SyncSetAuthToken{"token", "cred"}},
      {ac::GetSyncAuthTokens{}, dc::GetSyncAuthTokens{}},
      {ac::ClearSyncAuthTokens{}, dc::ClearSyncAuthTokens{}},
      {ac::SelfLoad{}, dc::SelfLoad{}},
      {ac::VerifyIdentity{"978-0-14-044913-6", 0, 65535}, dc::VerifyIdentity{"978-0-14-044913-6", 0, 65535}},
      {ac::GetPassphraseData{}, dc::GetPassphraseData{}},
      {ac::UnlockSession{"one two three four five six"}, dc::UnlockSession{"one two three four five six"}},
      {ac::UnlockSessionWithPin{"012345"}, dc::UnlockSessionWithPin{"012345"}},
      {ac::GeneratePasswordV2{"example.com", "ada", 4294967295u},
       dc::GeneratePasswordV2{"example.com", "ada", 4294967295u}},
      {ac::GetPasswordCounter{"example.com", "ada"}, dc::GetPasswordCounter{"example.com", "ada"}},
      {ac::RotatePasswordCounter{"example.com", "ada"}, dc::RotatePasswordCounter{"example.com", "ada"}},
      {ac::ResetPasswordCounter{"example.com", "ada"}, dc::ResetPasswordCounter{"example.com", "ada"}},
      {ac::GetSsoAssociation{"https://app.example.com"}, dc::GetSsoAssociation{"https://app.example.com"}},
      {ac::SetSsoAssociation{"https://app.example.com", "google.com"},
       dc::SetSsoAssociation{"https://app.example.com", "google.com"}},
      {ac::ClearSsoAssociation{"https://app.example.com"}, dc::ClearSsoAssociation{"https://app.example.com"}},
  };
}

TEST(EnclaveProtocolCompat, EveryApplicationCommandReadsInTheDaemonAsSent) {
  // Holds distinct variant indexes, so several rows for one command count once: the two
  // SetMetadata rows add a single entry. The size therefore equals the number of alternatives only
  // when each has a row. It counts the application's commands, so a command that only the daemon
  // knows would not be noticed here.
  std::set<std::size_t> covered;
  for (const CommandCase& c : command_cases()) {
    // Copied out of the writer's temporary result, because the text is used again in the failure
    // messages below.
    const std::string line(a::write_enclave_command_json(c.sent).view());
    auto read = d::read_command(line);
    // Stops the test before the result is dereferenced, and prints the text with the daemon's
    // error so that the failing row can be found.
    ASSERT_TRUE(read) << line << "\n" << read.error().message();
    EXPECT_EQ(*read, c.read) << line;
    // Each side has its own function from command to name, and the two must give the same name for
    // the same command. Equal values alone would not show that.
    EXPECT_EQ(d::command_name(*read), a::command_name(c.sent));
    // Reached only after the row has been read, so a command that fails to parse is never counted
    // as covered.
    covered.insert(c.sent.index());
  }
  // Each variant the application can send is exercised at least once.
  EXPECT_EQ(covered.size(), std::variant_size_v<a::EnclaveCommand>);
}

// ---- Replies -----------------------------------------------------------------------------------

struct ReplyCase {
  // The value the daemon serializes; the coverage count of the reply test uses its index.
  d::EnclaveResponse written;
  // The value the application must get from both the object and the array form of that text.
  a::EnclaveResponse read;
};

// Same arrangement as the command table with the direction turned round. The two sides differ in
// more places here: members the application drops, another field order, and one list it keeps as
// plain JSON.
std::vector<ReplyCase> reply_cases() {
  d::SiteMetadata daemon_meta;
  daemon_meta.flags = 1;
  daemon_meta.username_ids = {2};
  daemon_meta.usernames = {"ada"};
  // With both maps filled, the reply can carry members that the application's record lacks. The
  // row then shows that such extra data does not disturb the fields it does read.
  daemon_meta.totp_configs["ada"] = d::TotpConfig{{1, 2}, d::TotpAlgorithm::SHA512, 8, 30, "Ex", "ada"};
  daemon_meta.password_counters["ada"] = 4;  // the application's copy has neither map
  // The daemon's length_override and allowed_symbols were left unset above, so both are expected
  // to be empty here.
  a::SiteMetadata app_meta{
      .flags = 1, .length_override = {}, .allowed_symbols = {}, .username_ids = {2}, .usernames = {"ada"}};

  d::UsernameRegistry daemon_registry;
  daemon_registry.usernames = {{0, "ada"}, {15, "bob"}};

  d::PasskeyAccount daemon_passkey{{1, 2, 3}, "example.com", {4, 5}, "ada", 1, 7, 1700000000, 1700000100};
  a::PasskeyAccount app_passkey{{1, 2, 3}, "example.com", {4, 5}, "ada", 1, 7, 1700000000, 1700000100};
  // PasskeysList is expected as JSON values, while RpPasskeys is expected as typed accounts. This
  // literal therefore repeats the fields of daemon_passkey as members, under the names and in the
  // order that the daemon's record has; a change to that record's fields has to be repeated in it.
  json::Value passkey_value =
      *json::parse(R"({"credential_id":[1,2,3],"rp_id":"example.com","user_handle":[4,5],"username":"ada","version":1,)"
                   R"("counter":7,"created_at":1700000000,"last_used_at":1700000100})");

  d::SyncDocument daemon_doc;
  daemon_doc.doc_uuid = "3f2504e0-4f89-51d3-9a0c-0305e82c3301";
  daemon_doc.encrypted_data = {0, 128, 255};
  // This is 2^64 - 1. A reader that went through a double would round it to 2^64, so an equal
  // result shows that the number stays an integer all the way.
  daemon_doc.hlc_timestamp = 18446744073709551615u;
  daemon_doc.node_id = "node-b";
  daemon_doc.version = 1;
  // deleted is false here although daemon_doc never assigns it, so this relies on the daemon's
  // default. Together with the command table, both values of the flag are covered.
  a::SyncDocument app_doc{.doc_uuid = daemon_doc.doc_uuid,
                          .encrypted_data = {0, 128, 255},
                          .hlc_timestamp = 18446744073709551615u,
                          .node_id = "node-b",
                          .version = 1,
                          .deleted = false};

  namespace dr = d::response;
  namespace ar = a::response;
  // Some replies have a row with a value and one without, such as UsernameRemoved, NoteResult and
  // SsoAssociation, because the missing value must come back as missing and not as an empty text.
  // In TotpAccounts the algorithm comes last for the daemon but before 6 and 30 for the
  // application, so the arguments of that row cannot be copied across.
  return {
      {dr::SetupSuccess{}, ar::SetupSuccess{}},
      {dr::Configured{true}, ar::Configured{true}},
      {dr::ClearSuccess{}, ar::ClearSuccess{}},
      {dr::Metadata{daemon_meta}, ar::Metadata{app_meta}},
      {dr::MetadataSet{}, ar::MetadataSet{}},
      {dr::Registry{daemon_registry}, ar::Registry{{{0, "ada"}, {15, "bob"}}}},
      {dr::UsernameId{15}, ar::UsernameId{15}},
      {dr::SiteUsernames{{"ada", "bob"}}, ar::SiteUsernames{{"ada", "bob"}}},
      {dr::DeduplicationComplete{2, 5}, ar::DeduplicationComplete{2, 5}},
      {dr::UsernameRemoved{"ada"}, ar::UsernameRemoved{"ada"}},
      {dr::UsernameRemoved{}, ar::UsernameRemoved{}},
      {dr::RegistryRebuilt{1, 16}, ar::RegistryRebuilt{1, 16}},
      {dr::TotpConfigAdded{}, ar::TotpConfigAdded{}},
      {dr::TotpCode{"012345"}, ar::TotpCode{"012345"}},
      {dr::TotpAccounts{{d::TotpAccount{"example.com", "ada", "Ex", "ada@ex", 6, 30, d::TotpAlgorithm::SHA256}}},
       ar::TotpAccounts{{a::TotpAccount{"example.com", "ada", "Ex", "ada@ex", a::TotpAlgorithm::SHA256, 6, 30}}}},
      {dr::TotpConfigRemoved{}, ar::TotpConfigRemoved{}},
      {dr::TotpConfigParsed{d::TotpConfig{{0, 255}, d::TotpAlgorithm::SHA1, 7, 45, "Ex", ""}},
       ar::TotpConfigParsed{a::TotpConfig{{0, 255}, a::TotpAlgorithm::SHA1, 7, 45, "Ex", ""}}},
      {dr::TotpValidation{false}, ar::TotpValidation{false}},
      {dr::HasTotp{true}, ar::HasTotp{true}},
      {dr::PasskeyCreated{{1}, {2, 3}, {4}, {}}, ar::PasskeyCreated{{1}, {2, 3}, {4}, {}}},
      {dr::SignatureGenerated{{0x30, 0x44}, {5, 6}, 4294967295u},
       ar::SignatureGenerated{{0x30, 0x44}, {5, 6}, 4294967295u}},
      {dr::PasskeysList{{daemon_passkey}}, ar::PasskeysList{{passkey_value}}},
      {dr::PasskeyRemoved{}, ar::PasskeyRemoved{}},
      {dr::RpPasskeys{{daemon_passkey, daemon_passkey}}, ar::RpPasskeys{{app_passkey, app_passkey}}},
      {dr::VerificationFingerprint{"AB12-CD34-EF56-7890"}, ar::VerificationFingerprint{"AB12-CD34-EF56-7890"}},
      {dr::NoteResult{"a \"quoted\"\nnote"}, ar::NoteResult{"a \"quoted\"\nnote"}},
      {dr::NoteResult{}, ar::NoteResult{}},
      {dr::NoteSet{}, ar::NoteSet{}},
      {dr::NoteDeleted{}, ar::NoteDeleted{}},
      {dr::VerificationImageStored{}, ar::VerificationImageStored{}},
      {dr::VerificationImage{{0xff, 0xd8, 0xff, 0}}, ar::VerificationImage{{0xff, 0xd8, 0xff, 0}}},
      {dr::NoVerificationImage{}, ar::NoVerificationImage{}},
      {dr::VerificationImageDeleted{}, ar::VerificationImageDeleted{}},
      {dr::VerificationImagePresent{true}, ar::VerificationImagePresent{true}},
      {dr::SyncState{"node-b", 42}, ar::SyncState{"node-b", 42}},
      {dr::SyncDocuments{{daemon_doc}}, ar::SyncDocuments{{app_doc}}},
      {dr::SyncApplied{3, 1}, ar::SyncApplied{3, 1}},
      {dr::SyncAuthTokenSet{}, ar::SyncAuthTokenSet{}},
      {dr::SyncAuthTokens{"token", {}}, ar::SyncAuthTokens{"token", {}}},
      {dr::SyncAuthTokensCleared{}, ar::SyncAuthTokensCleared{}},
      {dr::IsLoaded{true}, ar::IsLoaded{true}},
      {dr::IdentityVerified{false}, ar::IdentityVerified{false}},
      {dr::PassphraseDataResult{daemon_answers()},
       [] {
         // A lambda called on the spot, since the expected value needs two fields cleared and a
         // row of the table holds a single expression.
         a::PassphraseData p = app_answers();
         p.author_first.reset();  // the daemon never returns the author names
         p.author_surname.reset();
         return ar::PassphraseDataResult{p};
       }()},
      {dr::KyberKeyRegistered{std::vector<std::uint8_t>(1088, 0xab)},
       ar::KyberKeyRegistered{std::vector<std::uint8_t>(1088, 0xab)}},
      {dr::SessionExpired{}, ar::SessionExpired{}},
      {dr::SessionUnlocked{d::StorageTier::Tpm2}, ar::SessionUnlocked{a::StorageTier::Tpm2}},
      {dr::SessionLocked{}, ar::SessionLocked{}},
      {dr::StorageTierInfo{d::StorageTier::OsKeychain, "OS Keychain"},
       ar::StorageTierInfo{a::StorageTier::OsKeychain, "OS Keychain"}},
      {dr::PasswordV2{"p@ss\"word\\"}, ar::PasswordV2{"p@ss\"word\\"}},
      {dr::PasswordCounter{0}, ar::PasswordCounter{0}},
      {dr::SsoAssociation{"google.com"}, ar::SsoAssociation{"google.com"}},
      {dr::SsoAssociation{}, ar::SsoAssociation{}},
      {dr::SsoAssociationSet{}, ar::SsoAssociationSet{}},
      {dr::Error{"Failed to get metadata: line\nbreak \"quoted\""},
       ar::Error{"Failed to get metadata: line\nbreak \"quoted\""}},
  };
}

// The same reply in the array form: the tag, then the members in their written order.
std::string as_array_form(const std::string& object_line) {
  // Turns {"type":"T","a":1,"b":2} into ["T",1,2], and a reply without members into ["T"]. Only
  // the outermost object changes; objects nested inside it keep their keys. The line has to be
  // valid JSON with an object at the top, because the result is used without a check.
  json::Value object = *json::parse(object_line);
  json::Array elements;
  // The tag lands in front only because the daemon writes "type" as the first member, which the
  // test checks before it calls this. The values are moved out, so the parsed object is not used
  // again afterwards.
  for (json::Member& m : object.as_object()) elements.push_back(std::move(m.value));
  return std::string(json::write(json::Value::array(std::move(elements))).view());
}

TEST(EnclaveProtocolCompat, EveryDaemonReplyReadsInTheApplicationInBothForms) {
  // Counts the daemon's reply variants here, the side that writes, so a reply added to the daemon
  // needs a row in the table.
  std::set<std::size_t> covered;
  for (const ReplyCase& c : reply_cases()) {
    const std::string line(d::serialize_response(c.written).view());
    // The replies are separated by line breaks, so one inside a reply would cut it in two. The
    // rows whose texts contain a line break show that it is written as an escape.
    ASSERT_EQ(line.find('\n'), std::string::npos) << line;
    // Both the array form and the name check below depend on this prefix. It is nine characters
    // long, so the tag starts at index 9.
    EXPECT_TRUE(line.starts_with(R"({"type":")")) << line;

    // The object form is parsed with a line break at its end and the array form without one, so
    // the parser has to accept both.
    auto object_form = a::parse_enclave_response(line + "\n");
    ASSERT_TRUE(object_form) << line << "\n" << object_form.error().message();
    EXPECT_EQ(*object_form, c.read) << line;

    const std::string array_line = as_array_form(line);
    auto array_form = a::parse_enclave_response(array_line);
    ASSERT_TRUE(array_form) << array_line << "\n" << array_form.error().message();
    // The expected value is the same as for the object form: the members are matched by position
    // here, so a different order on the two sides would show up in this comparison.
    EXPECT_EQ(*array_form, c.read) << array_line;

    // Cuts the tag out of the text itself: it runs from index 9 to the next quotation mark. A tag
    // of four letters has its closing mark at 13, and 13 - 9 gives the length 4. The application's
    // name for the reply must equal what the daemon really wrote.
    EXPECT_EQ(a::response_name(*object_form), line.substr(9, line.find('"', 9) - 9));
    covered.insert(c.written.index());
  }
  EXPECT_EQ(covered.size(), std::variant_size_v<d::EnclaveResponse>);
}

}  // namespace
