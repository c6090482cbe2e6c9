// The passkey commands against the real daemon: direct creation and signing, the listing orders and
// the eight keys of an entry, and a removal that also clears the active choices naming the passkey.
#include <gtest/gtest.h>

#include "app_testing/dispatch_daemon_support.h"
#include "app_testing/dispatch_test_support.h"
#include "dispatch/passkey_commands.h"

namespace hollistern::app::dispatch {
namespace {

using testing::CommandHarness;
using testing::outcome;
using testing::set_up_daemon;

// Each test gets its own harness and a daemon that is set up but holds no passkeys yet. The
// session is unlocked at once, because the passkey commands refuse a locked one.
class PasskeyCommandsWithTheDaemon : public ::testing::Test {
 protected:
  PasskeyCommandsWithTheDaemon() : harness(set_up_daemon(/*unlocked_once=*/false)) { harness.session().unlock(); }

  // The new credential's id as JSON, from a direct creation.
  std::string create(const std::string& rp_id, const std::string& user_name) {
    // The values are joined into the JSON without escaping, so names passed here must not hold
    // quotes or backslashes. The site and the rpId are the same text.
    const auto answer = harness.invoke("create_passkey", R"({"site":")" + rp_id + R"(","rpId":")" + rp_id +
                                                             R"(","userId":[1,2],"userName":")" + user_name +
                                                             R"(","userDisplayName":"","challenge":[]})");
    EXPECT_TRUE(answer) << outcome(answer);
    // gtest's ASSERT macros need a function that returns void, so a failure is recorded with
    // EXPECT and an empty array stands for the id. The caller's own checks then fail without a
    // crash.
    if (!answer) return "[]";
    const auto object = json::parse(answer->view());
    const json::Value* id = object ? object->find("credential_id") : nullptr;
    return id != nullptr ? testing::json_text(*id) : "[]";
  }

  // Gives each entry as "rp_id/username" in the order of the answer, for example "a.com/bob", so
  // that one comparison checks both content and order.
  std::vector<std::string> listed_pairs(const std::string& command, const std::string& body = "{}") {
    std::vector<std::string> pairs;
    const auto answer = harness.invoke(command, body);
    EXPECT_TRUE(answer) << outcome(answer);
    // A failed command is turned into a failed parse, so that the single check below covers both.
    const auto list = answer ? json::parse(answer->view()) : Result<json::Value>(fail("none"));
    if (!list) return pairs;
    for (const json::Value& entry : list->as_array()) {
      pairs.push_back(std::string(entry.find("rp_id")->as_string()) + "/" +
                      std::string(entry.find("username")->as_string()));
    }
    return pairs;
  }

  CommandHarness harness;
};

TEST_F(PasskeyCommandsWithTheDaemon, CreationAndSigningAnswerTheEnclaveClientsObjects) {
  const auto created = outcome(harness.invoke(
      "create_passkey",
      R"({"site":"example.com","rpId":"example.com","userId":[7],"userName":"alice","userDisplayName":"A",)"
      R"("challenge":[1],"version":null})"));
  EXPECT_TRUE(created.starts_with(R"(ok {"attestation_object":[)")) << created;
  // The comma before each key shows that it follows another member; attestation_object is the
  // first.
  for (const char* key : {R"(,"authenticator_data":[)", R"(,"credential_id":[)", R"(,"public_key":[)"}) {
    EXPECT_NE(created.find(key), std::string::npos) << key;
  }
  // The id is JSON text such as [1,2], so it goes into the next body without quotes.
  const std::string id = create("example.com", "bob");
  const auto signed_answer = outcome(harness.invoke(
      "sign_passkey_challenge", R"({"credentialId":)" + id + R"(,"rpId":"example.com","challenge":[1,2,3]})"));
  EXPECT_TRUE(signed_answer.starts_with(R"(ok {"authenticator_data":[)")) << signed_answer;
  // The first signature with a new passkey reports a counter of 1. The bracket ahead of it closes
  // the authenticator data.
  EXPECT_NE(signed_answer.find(R"(],"counter":1,"signature":[)"), std::string::npos) << signed_answer;
}

TEST_F(PasskeyCommandsWithTheDaemon, ListingsAreOrderedAndEntriesHaveTheirEightKeys) {
  EXPECT_EQ(outcome(harness.invoke("list_passkeys")), "ok []");
  // The passkeys are created as zed, mia, bob, the reverse of the expected listing, so an answer
  // in order of creation would fail below.
  const std::string zed = create("b.org", "zed");
  (void)create("a.com", "mia");
  (void)create("a.com", "bob");
  EXPECT_EQ(listed_pairs("list_passkeys"), (std::vector<std::string>{"a.com/bob", "a.com/mia", "b.org/zed"}));
  EXPECT_EQ(listed_pairs("get_passkeys_for_rp", R"({"rpId":"a.com"})"),
            (std::vector<std::string>{"a.com/bob", "a.com/mia"}));
  // The rpId is compared exactly: a capital letter makes it another one, and no match is an empty
  // list and not an error.
  EXPECT_EQ(outcome(harness.invoke("get_passkeys_for_rp", R"({"rpId":"A.com"})")), "ok []");

  const auto answer = harness.invoke("get_passkeys_for_rp", R"({"rpId":"b.org"})");
  ASSERT_TRUE(answer);
  const auto list = json::parse(answer->view());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->as_array().size(), 1u);
  std::vector<std::string> keys;
  // Collected as they stand in the answer, so this fixes the order of the keys as well as their
  // names.
  for (const json::Member& m : list->as_array()[0].as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"credential_id", "rp_id", "user_handle", "username", "version", "counter",
                                            "created_at", "last_used_at"}));
  EXPECT_EQ(testing::json_text(*list->as_array()[0].find("credential_id")), zed);
}

// Active choices are kept per rpId, while a removal names only the credential. The removal
// therefore has to clear the choice under each rpId that names it and leave the others alone.
TEST_F(PasskeyCommandsWithTheDaemon, ARemovedCredentialIsNoLongerAnyonesActiveChoice) {
  const std::string bob = create("a.com", "bob");
  const std::string mia = create("a.com", "mia");
  // Both spellings become separate choices of the same passkey, although it was created for
  // "a.com" only.
  for (const char* rp : {"a.com", "A.com"}) {
    EXPECT_EQ(outcome(harness.invoke("set_active_passkey_for_rp",
                                     std::string(R"({"rpId":")") + rp + R"(","credentialId":)" + bob + "}")),
              "ok null");
  }
  // Another passkey's choice, to show that the removal below does not clear everything.
  EXPECT_EQ(outcome(harness.invoke("set_active_passkey_for_rp", R"({"rpId":"b.org","credentialId":)" + mia + "}")),
            "ok null");
  EXPECT_EQ(outcome(harness.invoke("get_active_passkey_for_rp", R"({"rpId":"A.com"})")), "ok " + bob);

  EXPECT_EQ(outcome(harness.invoke("remove_passkey", R"({"credentialId":)" + bob + "}")), "ok null");
  EXPECT_EQ(outcome(harness.invoke("get_active_passkey_for_rp", R"({"rpId":"a.com"})")), "ok null");
  EXPECT_EQ(outcome(harness.invoke("get_active_passkey_for_rp", R"({"rpId":"A.com"})")), "ok null");
  EXPECT_EQ(outcome(harness.invoke("get_active_passkey_for_rp", R"({"rpId":"b.org"})")), "ok " + mia);
  EXPECT_EQ(listed_pairs("list_passkeys"), (std::vector<std::string>{"a.com/mia"}));

  // A removal the daemon refuses changes no choice.
  const auto refused = outcome(harness.invoke("remove_passkey", R"({"credentialId":)" + bob + "}"));
  // Both outcomes of removing it a second time are accepted; only the start of the error text is
  // fixed.
  if (refused != "ok null") {
    EXPECT_TRUE(refused.starts_with("error: Failed to remove passkey: ")) << refused;
  }
  // Whichever way the second removal went, the remaining choice must still be there.
  EXPECT_EQ(outcome(harness.invoke("get_active_passkey_for_rp", R"({"rpId":"b.org"})")), "ok " + mia);
}

}  // namespace
}  // namespace hollistern::app::dispatch
