// The note commands against the real daemon: the note's size rules before the key's form, the key
// split at its first "#", and an empty note that leaves no note behind.
#include <gtest/gtest.h>

#include "app_testing/dispatch_daemon_support.h"
#include "app_testing/dispatch_test_support.h"
#include "dispatch/note_commands.h"

namespace hollistern::app::dispatch {
namespace {

using testing::CommandHarness;
using testing::outcome;
using testing::set_up_daemon;

std::string save(const std::string& key, const std::string& note) {
  return R"({"key":")" + key + R"(","note":)" + testing::json_text(note) + "}";
}

TEST(NoteCommandsWithTheDaemon, KeysSplitAtTheirFirstHashAndEmptyNotesAreRemoved) {
  CommandHarness harness(set_up_daemon(/*unlocked_once=*/false));
  harness.session().unlock();
  const auto stored = [&](std::string_view site, std::string_view username) {
    auto note = vault::with_enclave_client(
        *harness.app, [&](EnclaveClient& client) { return app::get_note(client, site, username); });
    EXPECT_TRUE(note) << testing::error_of(note);
    return note ? note->value_or("<none>") : "<error>";
  };

  EXPECT_EQ(outcome(harness.invoke("load_site_note", R"({"key":"example.com#alice"})")), "ok null");
  EXPECT_EQ(outcome(harness.invoke("save_site_note", save("example.com#alice", "first\nsecond"))), "ok null");
  EXPECT_EQ(outcome(harness.invoke("load_site_note", R"({"key":"example.com#alice"})")), R"(ok "first\nsecond")");

  EXPECT_EQ(outcome(harness.invoke("save_site_note", save("a.com#bob#2", "two hashes"))), "ok null");
  EXPECT_EQ(stored("a.com", "bob#2"), "two hashes");
  EXPECT_EQ(outcome(harness.invoke("save_site_note", save("#carol", "no site"))), "ok null");
  EXPECT_EQ(stored("", "carol"), "no site");
  EXPECT_EQ(outcome(harness.invoke("save_site_note", save("b.org#", "no username"))), "ok null");
  EXPECT_EQ(stored("b.org", ""), "no username");

  // The note's rules come before the key's form; nothing is stored on either failure.
  EXPECT_EQ(outcome(harness.invoke("save_site_note", save("no-hash", std::string(65, 'x')))),
            "error: Line 1 exceeds 64 characters");
  EXPECT_EQ(outcome(harness.invoke("save_site_note", save("no-hash", "fine"))),
            "error: Invalid note key format (expected site#username)");
  EXPECT_EQ(outcome(harness.invoke("load_site_note", R"({"key":"no-hash"})")),
            "error: Invalid note key format (expected site#username)");

  EXPECT_EQ(outcome(harness.invoke("save_site_note", save("example.com#alice", ""))), "ok null");
  EXPECT_EQ(outcome(harness.invoke("load_site_note", R"({"key":"example.com#alice"})")), "ok null");
}

}  // namespace
}  // namespace hollistern::app::dispatch
