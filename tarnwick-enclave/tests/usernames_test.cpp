// The username registry: id assignment and its limit, the merge of duplicates over the site records,
// the rebuild from them, and the encrypted stored form in the real (private) key store.
#include "storage/usernames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enclave_testing/sample_answers.h"
#include "hollistern/testing/fake_clock.h"
#include "storage/keyring.h"
#include "storage/site_metadata.h"

namespace hollistern::enclave::storage {
namespace {

using enclave::testing::sample_answers;

// Drives the username registry, an in-memory map from small integer ids to names that sits behind
// a lock in the storage object, and checks how it stays in step with the site records that refer
// to those ids. Tests fill the map by registering names or by assigning it under the lock, run one
// registry operation, then compare the whole map, so an unwanted side effect shows up too. Saving
// goes through the real key store and needs passphrase data held first, whereas the in-memory
// operations run here without it.
SiteMetadata record_with_ids(Bytes ids, std::vector<std::string> usernames = {}) {
  SiteMetadata record;
  record.username_ids = std::move(ids);
  record.usernames = std::move(usernames);
  return record;
}

// GoogleTest builds a new fixture, and so an empty storage, for each test, but the key-store entry
// outlives it and has to be removed in SetUp.
class Usernames : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(remove_entry(entry::kUsernameRegistry)); }

  // A failed ASSERT in this helper returns from the helper only: the test is marked failed but
  // carries on.
  static void configure(EnclaveStorage& target) { ASSERT_TRUE(hold_passphrase_data(target, sample_answers())); }

  // Declared before storage, because members are initialised in order and storage is constructed
  // from the clock.
  hollistern::testing::FakeClock clock;
  EnclaveStorage storage{clock};
};

TEST_F(Usernames, ANewNameTakesTheLowestFreeIdAndNamesCompareExactly) {
  EXPECT_EQ(register_username(storage, "alice"), 0);
  EXPECT_EQ(register_username(storage, "Alice"), 1);
  EXPECT_EQ(register_username(storage, "alice "), 2);
  EXPECT_EQ(register_username(storage, "alice"), 0);  // an existing name keeps its id

  EXPECT_EQ(remove_username(storage, 1), "Alice");
  EXPECT_EQ(remove_username(storage, 1), std::nullopt);
  // Removing id 1 left a gap between 0 and 2, so carol gets 1 rather than 3.
  EXPECT_EQ(register_username(storage, "carol"), 1);
  EXPECT_EQ(username_registry(storage), (UsernameMap{{0, "alice"}, {1, "carol"}, {2, "alice "}}));
}

TEST_F(Usernames, TheSeventeenthNameIsRefusedAndChangesNothing) {
  for (int i = 0; i < 16; ++i) ASSERT_EQ(register_username(storage, "user" + std::to_string(i)), i);
  const UsernameMap full = username_registry(storage);

  auto refused = register_username(storage, "one too many");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Username registry full (max 16 unique usernames)");
  EXPECT_EQ(username_registry(storage), full);
  // A full registry still answers for a name it already holds, since that needs no new id.
  EXPECT_EQ(register_username(storage, "user7"), 7);
}

// The names fall into five groups: ids 0, 2 and 3 are alice, 1 and 4 are bob, 5 and 6 are the
// accented name, and 7 and 8 each stand alone.
TEST_F(Usernames, DeduplicateKeepsTheLowestIdOfEachTrimmedLowerCasedNameAndRemapsTheSites) {
  *storage.username_registry.lock() = {
      {0, " Alice"},          {1, "bob"},       {2, "alice"}, {3, "ALICE "},
      {4, "\u00A0Bob\u3000"},  // no-break space and ideographic space are white space
      {5, "\u00C4nne"},       {6, "\u00E4nne"},  // upper and lower A with diaeresis
      {7, "al ice"},          {8, "bob\u200B"},  // inner blanks and a zero-width space are kept
  };
  ASSERT_TRUE(set_site_metadata(storage, "a.com#2", record_with_ids({2, 3, 0, 1})));
  ASSERT_TRUE(set_site_metadata(storage, "b.com#4", record_with_ids({4})));
  ASSERT_TRUE(set_site_metadata(storage, "c.com#7", record_with_ids({7, 8})));

  // Ids 2, 3, 4 and 6 go, which gives 4 removed and 5 left.
  EXPECT_EQ(deduplicate_usernames(storage), (DeduplicationCounts{4, 5}));
  // Trimming and lower-casing serve the comparison only: the surviving entry keeps its spelling,
  // leading blank included.
  EXPECT_EQ(username_registry(storage),
            (UsernameMap{{0, " Alice"}, {1, "bob"}, {5, "\u00C4nne"}, {7, "al ice"}, {8, "bob\u200B"}}));
  // 2, 3 and 0 all map to 0, and the record then lists it once: {2, 3, 0, 1} becomes {0, 1}.
  EXPECT_EQ(get_site_metadata(storage, "a.com#2").value().username_ids, (Bytes{0, 1}));
  EXPECT_EQ(get_site_metadata(storage, "b.com#4").value().username_ids, (Bytes{1}));
  EXPECT_EQ(get_site_metadata(storage, "c.com#7").value().username_ids, (Bytes{7, 8}));

  EXPECT_EQ(deduplicate_usernames(storage), (DeduplicationCounts{0, 5}));
}

TEST_F(Usernames, SiteUsernamesAreTheSortedNamesOfTheSitesIds) {
  *storage.username_registry.lock() = {{0, "zed"}, {1, "amy"}, {2, "bob"}};
  ASSERT_TRUE(set_site_metadata(storage, "a.com", record_with_ids({0})));
  ASSERT_TRUE(set_site_metadata(storage, "a.com#0", record_with_ids({0})));
  ASSERT_TRUE(set_site_metadata(storage, "a.com#1", record_with_ids({1, 9})));  // 9 is not registered
  ASSERT_TRUE(set_site_metadata(storage, "a.com.evil#2", record_with_ids({2})));
  ASSERT_TRUE(set_site_metadata(storage, "b.com#2", record_with_ids({2})));

  // The order is by name, not id: amy has id 1 and zed id 0. Two records hold id 0 but zed appears
  // once, the unregistered 9 is skipped, and a.com.evil does not match merely because it starts
  // with a.com.
  EXPECT_EQ(site_usernames(storage, "a.com"), (std::vector<std::string>{"amy", "zed"}));
  EXPECT_EQ(site_usernames(storage, "unknown.org"), std::vector<std::string>{});
}

TEST_F(Usernames, RebuildAddsTheSiteRecordsNamesItLacksOrNoneWhenTheyDoNotFit) {
  *storage.username_registry.lock() = {{1, "amy"}};
  ASSERT_TRUE(set_site_metadata(storage, "a.com#1", record_with_ids({1}, {"amy", "bob"})));
  ASSERT_TRUE(set_site_metadata(storage, "b.com#0", record_with_ids({0}, {"carol", "bob"})));

  // bob is in both records but counts once. Id 1 is held by amy, so the two new names get 0 and 2.
  EXPECT_EQ(rebuild_username_registry(storage), 2u);
  EXPECT_EQ(username_registry(storage), (UsernameMap{{0, "bob"}, {1, "amy"}, {2, "carol"}}));
  EXPECT_EQ(rebuild_username_registry(storage), 0u);

  // Ids 0 to 2 are taken, so thirteen more names fill all 16 places and leave none for dave.
  for (int i = 3; i < 16; ++i) ASSERT_TRUE(register_username(storage, "user" + std::to_string(i)));
  ASSERT_TRUE(set_site_metadata(storage, "c.com#0", record_with_ids({}, {"dave"})));
  const UsernameMap full = username_registry(storage);
  auto refused = rebuild_username_registry(storage);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kUsernameRegistryFull);
  EXPECT_EQ(username_registry(storage), full);
}

TEST_F(Usernames, SavedRegistryIsEncryptedAndLoadsIntoAFreshStorage) {
  configure(storage);
  for (const char* name : {"alice", "Alice", "b\u00F6b"}) ASSERT_TRUE(register_username(storage, name));
  // Leaves a gap at id 0, so a load that renumbered the names would be noticed below.
  ASSERT_TRUE(remove_username(storage, 0));
  ASSERT_TRUE(save_username_registry(storage));

  auto stored = read_entry(entry::kUsernameRegistry);
  // Two checks: the read itself succeeded, and it found an entry.
  ASSERT_TRUE(stored && *stored);
  ASSERT_FALSE((*stored)->empty());
  // Plain JSON would begin with one of these two brackets.
  EXPECT_NE((*stored)->view().front(), '{');
  EXPECT_NE((*stored)->view().front(), '[');
  EXPECT_EQ((*stored)->view().find("Alice"), std::string_view::npos);

  // Shares no memory with the first storage; it is given the same sample answers, and the names
  // can reach it only through the key store.
  EnclaveStorage fresh(clock);
  configure(fresh);
  ASSERT_TRUE(load_username_registry(fresh));
  EXPECT_EQ(username_registry(fresh), username_registry(storage));
  EXPECT_EQ(register_username(fresh, "Alice"), 1);
  EXPECT_EQ(register_username(fresh, "new"), 0);
}

TEST_F(Usernames, ASaveWithoutSetUpDataFailsAndWritesNothing) {
  ASSERT_TRUE(register_username(storage, "alice"));
  auto saved = save_username_registry(storage);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "No passphrase data configured");
  // SetUp removed the entry, so its absence here shows that the failed save wrote nothing.
  EXPECT_EQ(entry_exists(entry::kUsernameRegistry), false);
  EXPECT_EQ(username_registry(storage), (UsernameMap{{0, "alice"}}));
}

TEST_F(Usernames, LoadReadsPlainJsonAndKeepsMemoryWhenTheStoredValueIsUnreadable) {
  struct Case {
    const char* label;
    const char* stored;  // nullptr: no entry
    bool loads;
    UsernameMap after;
  };
  // Id 3 occurs in none of the stored values, so the result tells whether memory was kept or
  // replaced.
  const UsernameMap before{{3, "held"}};
  // A missing entry is a successful load that empties the map, while a value that cannot be read
  // fails and leaves the map alone.
  const Case cases[] = {
      {"plain JSON of an older version", R"({"usernames":[[0,"alice"],[5,"bob"]]})", true, {{0, "alice"}, {5, "bob"}}},
      {"no entry", nullptr, true, {}},
      {"not JSON", "{\"usernames\":", false, before},
      {"an encrypted value without set-up data", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e", false, before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case wrote; otherwise the case without an entry would load the
    // plain JSON before it.
    ASSERT_TRUE(remove_entry(entry::kUsernameRegistry));
    if (c.stored) {
      ASSERT_TRUE(write_entry(entry::kUsernameRegistry, c.stored));
    }
    *storage.username_registry.lock() = before;
    EXPECT_EQ(load_username_registry(storage).has_value(), c.loads);
    EXPECT_EQ(username_registry(storage), c.after);
  }
}

}  // namespace
}  // namespace hollistern::enclave::storage
