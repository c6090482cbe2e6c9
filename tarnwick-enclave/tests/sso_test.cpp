// The single-sign-on associations: the in-memory map and its encrypted stored form in the real
// (private) key store.
#include "storage/sso.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "enclave_testing/sample_answers.h"
#include "hollistern/testing/fake_clock.h"
#include "storage/keyring.h"

namespace hollistern::enclave::storage {
namespace {

using Associations = std::map<std::string, std::string>;

using enclave::testing::sample_answers;

// Exercises the map from a site's origin to its sign-on provider, first in memory and then through
// its entry in the key store. A save needs set-up data in the storage, which configure supplies; a
// load needs it for an encrypted value but not for plain JSON. SetUp removes the stored entry, so
// no test sees what another one saved. A load that succeeds replaces the map in memory, while one
// that fails leaves the map as it was.
class SsoAssociations : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(remove_entry(entry::kSsoAssociations)); }

  // Kept out of SetUp because two of the tests depend on a storage without set-up data.
  static void configure(EnclaveStorage& target) { ASSERT_TRUE(hold_passphrase_data(target, sample_answers())); }

  hollistern::testing::FakeClock clock;
  EnclaveStorage storage{clock};
};

TEST_F(SsoAssociations, SetReplacesClearRemovesAndOriginsCompareExactly) {
  set_sso_association(storage, "https://app.example.com", "google.com");
  set_sso_association(storage, "https://app.example.com", "github.com");
  set_sso_association(storage, "https://other.example.com", "google.com");
  EXPECT_EQ(get_sso_association(storage, "https://app.example.com"), "github.com");
  EXPECT_EQ(get_sso_association(storage, "https://APP.example.com"), std::nullopt);

  clear_sso_association(storage, "https://app.example.com");
  // Clearing an origin that was not set must do nothing; the other association is checked below.
  clear_sso_association(storage, "https://never-set.example.com");
  EXPECT_EQ(get_sso_association(storage, "https://app.example.com"), std::nullopt);
  EXPECT_EQ(get_sso_association(storage, "https://other.example.com"), "google.com");
}

TEST_F(SsoAssociations, SavedStoreIsEncryptedAndLoadsIntoAFreshStorage) {
  configure(storage);
  set_sso_association(storage, "https://app.example.com", "google.com");
  set_sso_association(storage, "https://b\u00FCro.example", "microsoft.com");
  ASSERT_TRUE(save_sso_associations(storage));

  auto stored = read_entry(entry::kSsoAssociations);
  ASSERT_TRUE(stored && *stored);
  ASSERT_FALSE((*stored)->empty());
  // Plain JSON would begin with a brace or a bracket, so these two checks catch a value stored
  // unencrypted.
  EXPECT_NE((*stored)->view().front(), '{');
  EXPECT_NE((*stored)->view().front(), '[');
  EXPECT_EQ((*stored)->view().find("google"), std::string_view::npos);

  EnclaveStorage fresh(clock);
  configure(fresh);
  ASSERT_TRUE(load_sso_associations(fresh));
  EXPECT_EQ(get_sso_association(fresh, "https://app.example.com"), "google.com");
  // Comparing the whole maps also covers the origin with a non-ASCII letter.
  EXPECT_EQ(*fresh.sso_associations.lock(), *storage.sso_associations.lock());
}

TEST_F(SsoAssociations, ASaveWithoutSetUpDataFailsAndWritesNothing) {
  set_sso_association(storage, "https://app.example.com", "google.com");
  auto saved = save_sso_associations(storage);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "No passphrase data configured");
  EXPECT_EQ(entry_exists(entry::kSsoAssociations), false);
  // The failed save leaves the association in memory untouched.
  EXPECT_EQ(get_sso_association(storage, "https://app.example.com"), "google.com");
}

TEST_F(SsoAssociations, LoadReadsPlainJsonAndKeepsMemoryWhenTheStoredValueIsUnreadable) {
  struct Case {
    const char* label;
    const char* stored;  // nullptr: no entry
    bool loads;
    Associations after;
  };
  const Associations before{{"https://held.example", "google.com"}};
  const Case cases[] = {
      {"plain JSON of an older version",
       R"({"https://a.example":"google.com"})",
       true,
       {{"https://a.example", "google.com"}}},
      {"no entry", nullptr, true, {}},
      {"a provider that is not text", R"({"https://a.example":7})", false, before},
      {"an encrypted value without set-up data", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0e", false, before},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts without an entry, so the null case really finds none.
    ASSERT_TRUE(remove_entry(entry::kSsoAssociations));
    if (c.stored) {
      ASSERT_TRUE(write_entry(entry::kSsoAssociations, c.stored));
    }
    *storage.sso_associations.lock() = before;
    EXPECT_EQ(load_sso_associations(storage).has_value(), c.loads);
    // With no entry the load succeeds and empties the map; both failing cases keep the held
    // association instead.
    EXPECT_EQ(*storage.sso_associations.lock(), c.after);
  }
}

}  // namespace
}  // namespace hollistern::enclave::storage
