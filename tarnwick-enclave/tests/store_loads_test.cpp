// The store loads of each moment against the real (private) key store: what a moment rebuilds, and
// that a store which cannot be read does not keep the later ones from loading.
#include "storage/store_loads.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "enclave_testing/sample_answers.h"
#include "hollistern/testing/fake_clock.h"
#include "storage/keyring.h"
#include "storage/lifecycle.h"
#include "storage/site_metadata.h"
#include "storage/sso.h"
#include "storage/usernames.h"

namespace hollistern::enclave::storage {
namespace {

using UsernameMap = std::map<std::uint8_t, std::string>;

class StoreLoads : public ::testing::Test {
 protected:
  // The stored state of an earlier run: one site naming two usernames, one SSO association, and
  // no username registry.
  void SetUp() override {
    EnclaveStorage scratch;
    ASSERT_TRUE(clear_all(scratch));
    EnclaveStorage earlier(clock);
    ASSERT_TRUE(hold_passphrase_data(earlier, testing::sample_answers()));
    SiteMetadata site;
    site.usernames = {"alice", "bob"};
    ASSERT_TRUE(set_site_metadata(earlier, "example.com", site));
    ASSERT_TRUE(save_site_metadata(earlier));
    set_sso_association(earlier, "https://a.example", "github");
    ASSERT_TRUE(save_sso_associations(earlier));
    ASSERT_TRUE(hold_passphrase_data(storage, testing::sample_answers()));
  }

  hollistern::testing::FakeClock clock;
  EnclaveStorage storage{clock};
};

TEST_F(StoreLoads, StartUpFillsAnEmptyRegistryFromTheSitesAndSavesIt) {
  load_stores(storage, StoreLoad::AtStartup);
  EXPECT_EQ(username_registry(storage), (UsernameMap{{0, "alice"}, {1, "bob"}}));
  EXPECT_EQ(get_sso_association(storage, "https://a.example"), "github");

  EnclaveStorage later(clock);
  ASSERT_TRUE(hold_passphrase_data(later, testing::sample_answers()));
  ASSERT_TRUE(load_username_registry(later));
  EXPECT_EQ(username_registry(later), username_registry(storage)) << "the rebuilt registry was not saved";

  // An unlock reads the stores but rebuilds nothing.
  EnclaveStorage unlocked(clock);
  ASSERT_TRUE(hold_passphrase_data(unlocked, testing::sample_answers()));
  ASSERT_TRUE(remove_entry(entry::kUsernameRegistry));
  load_stores(unlocked, StoreLoad::AfterUnlock);
  auto site = get_site_metadata(unlocked, "example.com");
  ASSERT_TRUE(site) << site.error().message();
  EXPECT_EQ(site->usernames, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_TRUE(username_registry(unlocked).empty());
}

TEST_F(StoreLoads, SetUpRebuildsARegistryThatCannotBeRead) {
  ASSERT_TRUE(write_entry(entry::kUsernameRegistry, "not a registry"));
  load_stores(storage, StoreLoad::AfterSetup);
  EXPECT_EQ(username_registry(storage), (UsernameMap{{0, "alice"}, {1, "bob"}}));
  EnclaveStorage later(clock);
  ASSERT_TRUE(hold_passphrase_data(later, testing::sample_answers()));
  EXPECT_TRUE(load_username_registry(later)) << "the rebuilt registry was not saved";
}

TEST_F(StoreLoads, AStoreThatCannotBeReadLeavesTheLaterOnesLoading) {
  ASSERT_TRUE(write_entry(entry::kSiteMetadata, "not site metadata"));
  for (StoreLoad moment :
       {StoreLoad::AtStartup, StoreLoad::AfterSetup, StoreLoad::AfterSelfLoad, StoreLoad::AfterUnlock}) {
    EnclaveStorage fresh(clock);
    ASSERT_TRUE(hold_passphrase_data(fresh, testing::sample_answers()));
    load_stores(fresh, moment);
    EXPECT_EQ(get_sso_association(fresh, "https://a.example"), "github") << static_cast<int>(moment);
  }
}

}  // namespace
}  // namespace hollistern::enclave::storage
