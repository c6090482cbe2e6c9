// The site-metadata store in memory: the site limit and what a whole-record replacement keeps.
#include "storage/site_metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace hollistern::enclave::storage {
namespace {

// Fills, reads and trims an EnclaveStorage through set_site_metadata, get_site_metadata and
// delete_site_metadata, and sends a plain map through the stored form and back. Setting and
// getting return results that can fail, so a set that later steps depend on is asserted first.
// Where a test must see the map itself rather than a getter's answer, it takes
// storage.site_metadata.lock().
TEST(SiteMetadataStore, RefusesANewSiteAtTheLimitButReplacesExistingOnes) {
  EnclaveStorage storage;
  for (std::size_t i = 0; i < kMaxSites; ++i) {
    ASSERT_TRUE(set_site_metadata(storage, "site" + std::to_string(i) + ".example", SiteMetadata{}));
  }
  // The loop used kMaxSites different names, so this is the first one past the limit.
  auto refused = set_site_metadata(storage, "one-more.example", SiteMetadata{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Site limit reached (500)");
  // Counted in the map itself: a refused set must leave no entry behind.
  EXPECT_EQ(storage.site_metadata.lock()->count("one-more.example"), 0u);

  SiteMetadata replacement;
  replacement.flags = 7;
  EXPECT_TRUE(set_site_metadata(storage, "site0.example", replacement));
  EXPECT_EQ(get_site_metadata(storage, "site0.example").value().flags, 7);

  // Deleting makes room for the name refused above, so the limit counts the records present, not
  // the sites ever added.
  delete_site_metadata(storage, "site1.example");
  EXPECT_TRUE(set_site_metadata(storage, "one-more.example", SiteMetadata{}));
}

TEST(SiteMetadataStore, ARecordFromTheApplicationKeepsTheStoredTotpAndCounters) {
  EnclaveStorage storage;
  SiteMetadata stored;
  stored.password_counters["alice"] = 4;
  stored.totp_configs["alice"] = TotpConfig{{1, 2, 3}, TotpAlgorithm::SHA1, 6, 30, "Example", "alice"};
  ASSERT_TRUE(set_site_metadata(storage, "example.com", stored));

  SiteMetadata from_page;  // the application's copy has neither map
  from_page.length_override = 16;
  from_page.usernames = {"alice"};
  // Replaces the whole record, yet the two maps missing from the new copy must be carried over
  // from the old one.
  ASSERT_TRUE(set_site_metadata(storage, "example.com", from_page));
  const SiteMetadata now = get_site_metadata(storage, "example.com").value();
  EXPECT_EQ(now.length_override, 16);
  EXPECT_EQ(now.password_counters.at("alice"), 4u);
  EXPECT_EQ(now.totp_configs.at("alice").issuer, "Example");
}

TEST(SiteMetadataStore, ASiteWithoutARecordIsAnErrorNotAnEmptyRecord) {
  EnclaveStorage storage;
  ASSERT_TRUE(set_site_metadata(storage, "empty.example", SiteMetadata{}));
  // A stored record whose rules are all empty is still found as such.
  EXPECT_EQ(get_site_metadata(storage, "empty.example").value(), SiteMetadata{});
  // Keys are compared as they stand: no reduction, no case folding.
  for (const char* missing : {"nowhere.example", "Empty.example", "empty.example#0", ""}) {
    auto found = get_site_metadata(storage, missing);
    ASSERT_FALSE(found) << missing;
    EXPECT_EQ(found.error().message(), std::string("No metadata found for site: ") + missing);
  }
  EXPECT_EQ(storage.site_metadata.lock()->size(), 1u) << "a look-up creates nothing";
}

TEST(SiteMetadataStore, StoredFormRoundTrips) {
  std::map<std::string, SiteMetadata> store;
  // Present but empty, which differs from not set; the comparison below fails if the stored form
  // merges the two.
  store["a.example"].allowed_symbols = "";
  store["b.example"].username_ids = {0, 3};
  store["b.example"].usernames = {"alice", "bob"};
  auto back = read_site_metadata_store(write_site_metadata_store(store));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, store);
}

}  // namespace
}  // namespace hollistern::enclave::storage
