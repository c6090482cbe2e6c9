/*
 * Exercises the key store against the same Secret Service that the secret-tool program reaches, so
 * entries are really stored, listed and removed. Tests write through one helper and read back
 * through another that turns every outcome into text. Each test keeps to service names of its own,
 * as several leave their entries behind and would otherwise disturb each other. The checks for
 * absence and the exact listings need a store that holds none of these entries at the start.
 */
#include "hollistern/keystore.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "hollistern/testing/support.h"

namespace hollistern::keystore {
namespace {

// The text read back, or a marker for "absent" or the error, so a mismatch shows what happened.
std::string read_text(std::string_view service, std::string_view account) {
  // The result has two layers: the outer one fails when the store could not answer, the inner one
  // is empty when there is no such entry.
  auto r = read(service, account);
  if (!r) return "error: " + r.error().chain();
  // An entry holding an empty text passes this check and gives "", so it stays distinct from a
  // missing one.
  if (!r->has_value()) return "(absent)";
  return std::string((*r)->view());
}

void must_write(std::string_view service, std::string_view account, std::string_view text) {
  auto w = write(service, account, text);
  // ASSERT leaves only this helper, not the calling test, which runs on with the failure recorded.
  ASSERT_TRUE(w) << w.error().chain();
}

// Over 8 KiB, with every printable ASCII character, so truncation or re-encoding would show.
std::string large_text() {
  std::string s;
  // Cycles through the 95 characters from blank to `~` until 20000 are reached. The result is the
  // same at every call, so tests can compare against a fresh one.
  for (int i = 0; s.size() < 20000; ++i) s += static_cast<char>(' ' + i % 95);
  return s;
}

TEST(Keystore, RoundTripsShortLargeNonAsciiAndEmptyTexts) {
  struct Case {
    std::string account;
    std::string text;
  };
  const Case cases[] = {
      {"short", "s3cret"},
      {"large", large_text()},
      {"non-ascii", "p\xC3\xA4sswort \xF0\x9F\x94\x91 \xE3\x83\x91\xE3\x82\xB9"},  // "pässwort 🔑 パス"
      {"json", R"({"k":"v","n":[1,2]})"},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    must_write("roundtrip", c.account, c.text);
    EXPECT_EQ(read_text("roundtrip", c.account), c.text) << c.account;
    auto e = exists("roundtrip", c.account);
    ASSERT_TRUE(e) << e.error().chain();
    // Must hold for the empty text too: existence is about the entry, not about its contents.
    EXPECT_TRUE(*e) << c.account;
  }
}

TEST(Keystore, WriteReplacesTheTextOfAnExistingEntry) {
  must_write("overwrite", "alice", "first");
  // Goes from short to long and back to short, so leftovers of a longer text would show.
  must_write("overwrite", "alice", large_text());
  EXPECT_EQ(read_text("overwrite", "alice"), large_text());
  must_write("overwrite", "alice", "third");
  EXPECT_EQ(read_text("overwrite", "alice"), "third");
}

TEST(Keystore, MissingEntriesAreAbsentNotErrors) {
  EXPECT_EQ(read_text("missing", "nobody"), "(absent)");
  auto e = exists("missing", "nobody");
  ASSERT_TRUE(e) << e.error().chain();
  EXPECT_FALSE(*e);
  // Removing what is not there succeeds with false, so callers need no check beforehand.
  auto r = remove("missing", "nobody");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(*r);
}

TEST(Keystore, RemoveDeletesAndSaysWhetherThereWasAnEntry) {
  must_write("remove", "alice", "gone soon");
  auto first = remove("remove", "alice");
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_TRUE(*first);
  EXPECT_EQ(read_text("remove", "alice"), "(absent)");
  // The fallback is the opposite of what is expected, so an error fails the test instead of
  // passing for "absent".
  EXPECT_FALSE(exists("remove", "alice").value_or(true));
  auto second = remove("remove", "alice");
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_FALSE(*second);
}

TEST(Keystore, AKeptProbeAsksAgainAtEveryCall) {
  // A probe can be made before its entry exists; it holds the names, not an answer.
  auto probe = EntryProbe::of("probe", "watched");
  ASSERT_TRUE(probe) << probe.error().chain();
  EXPECT_EQ(probe->exists(), Result<bool>(false));
  must_write("probe", "watched", "here");
  EXPECT_EQ(probe->exists(), Result<bool>(true));
  // Only the exact pair counts: the same account of another service, or a prefix, does not.
  auto other = EntryProbe::of("probe-other", "watched");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->exists(), Result<bool>(false));
  // Our own entry has to go first: otherwise a true answer further down could not be put down to
  // the foreign one.
  ASSERT_TRUE(remove("probe", "watched").value_or(false));
  EXPECT_EQ(probe->exists(), Result<bool>(false));

  // An entry written by another client without our schema name is not ours.
  const std::string foreign = "printf x | secret-tool store --label=foreign service probe account watched";
  ASSERT_EQ(testing::run_command({"sh", "-c", foreign}).status, 0);
  EXPECT_EQ(probe->exists(), Result<bool>(false));
  EXPECT_EQ(exists("probe", "watched"), Result<bool>(false));

  // The name is checked when the probe is made, so a bad one fails here and not at a later
  // exists().
  auto invalid = EntryProbe::of("bad\xFF", "watched");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "Invalid key-store entry name");
}

TEST(Keystore, ServiceAndAccountNameSeparateEntries) {
  // The last pair would collide with the first if the names were joined into one attribute.
  const std::pair<std::string, std::string> entries[] = {
      {"svc-a", "alice"}, {"svc-b", "alice"}, {"svc-a", "bob"}, {"svc-a/alice", ""}, {"svc-a", "/alice"}};
  // All entries are written before the first is read, and each text names its own pair, so a
  // collision would show as the text of a later entry.
  for (const auto& [service, account] : entries) must_write(service, account, service + "|" + account);
  for (const auto& [service, account] : entries) {
    EXPECT_EQ(read_text(service, account), service + "|" + account);
  }
  ASSERT_TRUE(remove("svc-a", "alice").value_or(false));
  EXPECT_EQ(read_text("svc-a", "alice"), "(absent)");
  EXPECT_EQ(read_text("svc-b", "alice"), "svc-b|alice");
  EXPECT_EQ(read_text("svc-a", "bob"), "svc-a|bob");
}

TEST(Keystore, AccountsListsOneServiceOnly) {
  for (const char* account : {"zeta", "alpha", "passkey::01"}) must_write("svc-list", account, "x");
  must_write("svc-list-other", "beta", "x");
  // Shares the first eight characters with the listed service, so matching by prefix would let
  // "gamma" in.
  must_write("svc-list/", "gamma", "x");
  auto listed = accounts("svc-list");
  ASSERT_TRUE(listed) << listed.error().chain();
  // Written as zeta, alpha, passkey::01 but expected in sorted order.
  EXPECT_EQ(*listed, (std::vector<std::string>{"alpha", "passkey::01", "zeta"}));
  auto none = accounts("svc-list-empty");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Run with GLib's slice allocator off (see the build), the leak checker sees each block a call keeps
// of the Secret Service's answers: reads that each kept their answer showed as one leak per read.
TEST(Keystore, RepeatedCallsAnswerAlikeAndKeepNothingOfTheAnswers) {
  must_write("repeat", "alice", "first text");
  must_write("repeat", "bob", "second text");
  auto probe = EntryProbe::of("repeat", "alice");
  ASSERT_TRUE(probe) << probe.error().chain();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(read_text("repeat", "alice"), "first text");
    EXPECT_EQ(read_text("repeat", "carol"), "(absent)");
    // An error becomes an empty list, which then differs from the two names.
    EXPECT_EQ(accounts("repeat").value_or(std::vector<std::string>{}), (std::vector<std::string>{"alice", "bob"}));
    EXPECT_TRUE(exists("repeat", "bob").value_or(false));
    EXPECT_TRUE(probe->exists().value_or(false));
  }
}

TEST(Keystore, EntriesCarryTheSharedSchemaAndLabel) {
  // Another client sees the entry under the documented attributes, schema name and label.
  must_write("Schema Check", "carol", "visible");
  auto lookup = testing::run_command({"secret-tool", "lookup", "service", "Schema Check", "account", "carol"});
  ASSERT_EQ(lookup.status, 0);
  EXPECT_EQ(lookup.out, "visible");
  auto search = testing::run_command({"secret-tool", "search", "--all", "service", "Schema Check", "account", "carol"});
  ASSERT_EQ(search.status, 0);
  EXPECT_NE(search.out.find("label = Hollistern: Schema Check/carol"), std::string::npos) << search.out;
  // The line breaks on both sides make this match the whole line, not the start of a longer schema
  // name.
  EXPECT_NE(search.out.find("\nschema = com.hollistern.Secret\n"), std::string::npos) << search.out;
}

TEST(Keystore, RefusesNamesThatAreNotUtf8Text) {
  using namespace std::string_view_literals;
  // The `sv` suffix keeps the length, so the NUL stays inside the name; a plain pointer would end
  // at "bad", a valid name. The first pair has a bad service, the second a bad account.
  for (auto [service, account] : {std::pair{"bad\0name"sv, "alice"sv}, std::pair{"svc"sv, "\xFF"sv}}) {
    auto w = write(service, account, "x");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "Invalid key-store entry name");
    auto r = read(service, account);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid key-store entry name");
  }
}

TEST(Keystore, ConcurrentCallsFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  // One slot for each thread, sized before any starts, so they can write without a lock. The main
  // thread reads them after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string account = "worker-" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        const std::string text = account + " round " + std::to_string(round);
        if (auto w = write("threads", account, text); !w) {
          failures[t] = w.error().chain();
          return;
        }
        if (std::string got = read_text("threads", account); got != text) {
          failures[t] = "read back " + got;
          return;
        }
      }
      // Reached only when all rounds went well; a thread that returned early keeps its first
      // failure and leaves its entry in the store.
      if (auto r = remove("threads", account); !r || !*r) failures[t] = "remove failed";
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

}  // namespace
}  // namespace hollistern::keystore
