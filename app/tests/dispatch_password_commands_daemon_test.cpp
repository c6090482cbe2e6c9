// The site password and username registry commands against the real daemon: one password for one
// counter, rotation and reset of the counter, a counter kept across a metadata store, the registry's
// answers; and a daemon whose own session ended, which locks the application and tells the page.
#include "dispatch/password_commands.h"

#include <gtest/gtest.h>

#include "app_testing/vault_test_support.h"
#include "enclave_client/methods.h"

namespace hollistern::app::dispatch {
namespace {

using testing::CommandHarness;
using testing::outcome;

// Names the same pair as password_body, so the counter commands and the password command act on
// one counter.
constexpr char kAlice[] = R"({"site":"example.com","username":"alice"})";

// The counter is 64 bits wide here so that a body can carry 4294967296, one more than the command
// accepts.
std::string password_body(std::uint64_t counter) {
  return R"({"site":"example.com","username":"alice","counter":)" + std::to_string(counter) + "}";
}

// The first password is the reference: asked for again with counter 0 it must come back unchanged,
// with counter 1 it must differ, and after a reset it must return. A password therefore follows
// from the pair and the counter, not from the rotations made in between.
TEST(PasswordCommandsWithTheDaemon, OneCounterGivesOnePasswordAndRotationAnother) {
  CommandHarness harness(testing::started_daemon());
  testing::set_up_through_the_page(harness);

  EXPECT_EQ(outcome(harness.invoke("get_password_counter", kAlice)), "ok 0");
  const std::string first = outcome(harness.invoke("generate_password_v2", password_body(0)));
  ASSERT_TRUE(first.starts_with("ok \"")) << first;
  EXPECT_EQ(outcome(harness.invoke("generate_password_v2", password_body(0))), first);
  // 4294967295 is 2^32 - 1 and still gives a password; one more is refused as an invalid argument
  // and does not wrap round to counter 0.
  EXPECT_TRUE(outcome(harness.invoke("generate_password_v2", password_body(4294967295))).starts_with("ok \""));
  EXPECT_TRUE(outcome(harness.invoke("generate_password_v2", password_body(4294967296)))
                  .starts_with("error: invalid args `counter`"));

  // A rotation answers the new counter, here 0 + 1, and not a password, which is asked for
  // separately with that counter.
  EXPECT_EQ(outcome(harness.invoke("rotate_password", kAlice)), "ok 1");
  const std::string rotated = outcome(harness.invoke("generate_password_v2", password_body(1)));
  EXPECT_NE(rotated, first);
  // The counter now stands at 2, so the reset below has to go back to 0 and not just one step.
  EXPECT_EQ(outcome(harness.invoke("rotate_password", kAlice)), "ok 2");
  // Site texts reach the daemon as sent: another letter case is another pair.
  EXPECT_EQ(outcome(harness.invoke("get_password_counter", R"({"site":"Example.com","username":"alice"})")), "ok 0");

  EXPECT_EQ(outcome(harness.invoke("reset_password", kAlice)), "ok null");
  EXPECT_EQ(outcome(harness.invoke("get_password_counter", kAlice)), "ok 0");
  EXPECT_EQ(outcome(harness.invoke("generate_password_v2", password_body(0))), first);

  // Storing the site's rules keeps its counter.
  EXPECT_EQ(outcome(harness.invoke("rotate_password", kAlice)), "ok 1");
  {
    // The guard on the enclave client lives only in this block, so it is gone before the next
    // command is invoked.
    auto client = harness.enclave().lock();
    ASSERT_TRUE(client);
    SiteMetadata rules;
    rules.length_override = 24;
    rules.username_ids = {1};
    rules.usernames = {"alice"};
    // The rules set no counter, and the one rotated to 1 has to survive the store. A counter of 0
    // could not show this, since a lost counter would read 0 too.
    ASSERT_TRUE(set_site_metadata(client->client(), "example.com#1", rules));
  }
  EXPECT_EQ(outcome(harness.invoke("get_password_counter", kAlice)), "ok 1");
}

TEST(PasswordCommandsWithTheDaemon, ADaemonWhoseSessionEndedLocksTheApplication) {
  CommandHarness harness(testing::started_daemon());
  testing::set_up_through_the_page(harness);
  ASSERT_TRUE(outcome(harness.invoke("generate_password_v2", password_body(0))).starts_with("ok \""));
  // This goes straight to the daemon, so the application still counts itself unlocked and the next
  // command gets as far as the daemon.
  ASSERT_TRUE(testing::lock_daemon_session(harness.enclave().lock()->client()));

  EXPECT_EQ(outcome(harness.invoke("generate_password_v2", password_body(0))), "error: SESSION_LOCKED");
  EXPECT_FALSE(harness.session().is_unlocked());
  // The whole list is compared: exactly one event, with no payload.
  EXPECT_EQ(harness.events->events(), std::vector<std::string>{"session-locked null"});
  // Locked now, the application refuses before the daemon is asked again.
  EXPECT_EQ(outcome(harness.invoke("generate_password_v2", password_body(0))),
            "error: Session is locked. Please unlock first.");
}

TEST(UsernameCommandsWithTheDaemon, TheRegistryAnswersAsTheDaemonKeepsIt) {
  CommandHarness harness(testing::started_daemon());
  testing::set_up_through_the_page(harness);

  EXPECT_EQ(outcome(harness.invoke("get_username_registry")), R"(ok {"usernames":[]})");
  // The answer is "ok " followed by the id, so substr(3) leaves the bare id for the JSON below:
  // "ok 1" would give 1.
  const std::string alice = outcome(harness.invoke("register_username", R"({"username":"alice"})"));
  ASSERT_TRUE(alice.starts_with("ok ")) << alice;
  // Registering a known name answers its existing id and adds no entry, which is why the
  // deduplication below finds nothing to remove.
  EXPECT_EQ(outcome(harness.invoke("register_username", R"({"username":"alice"})")), alice);
  const std::string bob = outcome(harness.invoke("register_username", R"({"username":"bob"})"));
  EXPECT_NE(bob, alice);
  const std::string registry = outcome(harness.invoke("get_username_registry"));
  EXPECT_NE(registry.find("[" + alice.substr(3) + ",\"alice\"]"), std::string::npos) << registry;
  EXPECT_NE(registry.find("[" + bob.substr(3) + ",\"bob\"]"), std::string::npos) << registry;

  EXPECT_EQ(outcome(harness.invoke("deduplicate_usernames")), R"(ok {"duplicates_removed":0,"unique_usernames":2})");
  EXPECT_EQ(outcome(harness.invoke("remove_username", R"({"id":)" + bob.substr(3) + "}")), R"(ok "bob")");
  // An id without an entry answers null, not an error; a removal that finds one answers the name.
  EXPECT_EQ(outcome(harness.invoke("remove_username", R"({"id":250})")), "ok null");
  const std::string rebuilt = outcome(harness.invoke("rebuild_username_registry"));
  EXPECT_TRUE(rebuilt.starts_with(R"(ok {"usernames_added":)")) << rebuilt;
  EXPECT_EQ(outcome(harness.invoke("get_site_usernames", R"({"site":"nowhere.example"})")), "ok []");

  // Locked, the command still refuses 300 as an invalid argument, so the arguments are decoded
  // before the lock is checked. The prefix compared is exactly 25 characters long.
  harness.session().lock();
  EXPECT_EQ(outcome(harness.invoke("remove_username", R"({"id":300})")).substr(0, 25), "error: invalid args `id` ");
}

}  // namespace
}  // namespace hollistern::app::dispatch
