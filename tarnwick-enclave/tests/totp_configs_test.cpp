// The TOTP accounts kept in the site metadata: the per-site limit, exact keys, the listing, codes
// at the storage clock's time, and persistence through the real (private) key store.
#include "storage/totp_configs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "enclave_testing/sample_answers.h"
#include "hollistern/json_codec.h"
#include "hollistern/testing/fake_clock.h"
#include "storage/keyring.h"
#include "storage/site_metadata.h"

namespace hollistern::enclave::storage {
namespace {

using std::chrono::seconds;

using enclave::testing::sample_answers;

// The RFC 6238 SHA-1 secret "12345678901234567890".
SecretBytes rfc_secret() {
  // The key is these twenty ASCII characters taken as raw bytes, with no Base32 decoding on the
  // way.
  const std::string text = "12345678901234567890";
  return SecretBytes(text.begin(), text.end());
}

// Every configuration built here shares one secret and one account name, so the tests tell entries
// apart by issuer, digits, period and algorithm.
TotpConfig config(std::string issuer = "Example", std::uint32_t digits = 6, std::uint64_t period = 30,
                  TotpAlgorithm algorithm = TotpAlgorithm::SHA1) {
  return {rfc_secret(), algorithm, digits, period, std::move(issuer), "alice@example.com"};
}

// The code, "none" without a configuration, or "error: " and the failure's text: one comparison
// covers all three outcomes.
std::string code_text(EnclaveStorage& storage, std::string_view site, std::string_view username) {
  // The result has two layers: the outer one tells failure from success, and the inner one is
  // empty when the site and username have no configuration.
  auto code = get_totp_code(storage, site, username);
  if (!code) return "error: " + code.error().message();
  return *code ? std::string((*code)->view()) : "none";
}

// Gives each test a key store without a site metadata entry and a storage holding passphrase data.
// Both matter because adding and removing an account also saves, and a save without passphrase
// data fails.
class TotpConfigs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The entry lives outside the fixture's storage object, so one left by an earlier test would
    // otherwise still be there.
    ASSERT_TRUE(remove_entry(entry::kSiteMetadata));
    configure(storage);
  }

  // Static and taking the target as an argument, so that a second storage can be given the same
  // answers. A failed ASSERT in here ends only this helper, not the test that called it.
  static void configure(EnclaveStorage& target) { ASSERT_TRUE(hold_passphrase_data(target, sample_answers())); }

  hollistern::testing::FakeClock clock;  // starts at 1796083200 s, on a step boundary of 30 s and of 60 s
  // Must stay below the clock: members are initialised in declaration order, and this one is
  // constructed from it. It goes on reading that clock, so advancing the clock changes the codes.
  EnclaveStorage storage{clock};
};

TEST_F(TotpConfigs, TenPerSiteAnEleventhIsRefusedAndReplacingAtTheLimitIsAllowed) {
  // Fills the site to its limit with user0 to user9.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(add_totp_config(storage, "example.com", "user" + std::to_string(i), config()));
  }
  auto refused = add_totp_config(storage, "example.com", "user10", config());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "TOTP limit per site reached (10)");
  // A refusal by the limit leaves memory untouched, unlike a failed save, after which the change
  // stays.
  EXPECT_FALSE(has_totp_config(storage, "example.com", "user10"));

  // user3 already exists, so the count stays at ten and the limit doesn't apply. Each field the
  // helper can vary differs from the old entry, so a partial replacement would show.
  ASSERT_TRUE(add_totp_config(storage, "example.com", "user3", config("Replaced", 8, 60, TotpAlgorithm::SHA512)));
  auto replaced = get_totp_config(storage, "example.com", "user3");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, config("Replaced", 8, 60, TotpAlgorithm::SHA512));
  EXPECT_EQ(get_site_metadata(storage, "example.com").value().totp_configs.size(), 10u);

  // The limit is per site, and the site text is a key of its own, never reduced to a domain.
  EXPECT_TRUE(add_totp_config(storage, "www.example.com", "user10", config()));
  EXPECT_TRUE(add_totp_config(storage, "Example.com", "user10", config()));
}

TEST_F(TotpConfigs, AddCreatesAnEmptySiteRecordEvenPastTheSiteLimit) {
  ASSERT_TRUE(add_totp_config(storage, "new.example", "alice", config()));
  // Comparing the whole record, not just the account, shows that the other fields of the created
  // record keep their defaults.
  SiteMetadata expected;
  expected.totp_configs["alice"] = config();
  EXPECT_EQ(get_site_metadata(storage, "new.example").value(), expected);

  // Starts at 1 because new.example already takes one place: 1 + (kMaxSites - 1) fills the store
  // exactly.
  for (std::size_t i = 1; i < kMaxSites; ++i) {
    ASSERT_TRUE(set_site_metadata(storage, "site" + std::to_string(i) + ".example", SiteMetadata{}));
  }
  // The site limit guards the other ways of creating records, not a TOTP account.
  EXPECT_FALSE(set_site_metadata(storage, "refused.example", SiteMetadata{}));
  EXPECT_TRUE(add_totp_config(storage, "one-more.example", "alice", config()));
  // The one extra record is one-more.example. The refused site left nothing behind.
  EXPECT_EQ(storage.site_metadata.lock()->size(), kMaxSites + 1);
}

TEST_F(TotpConfigs, ConfigurationsThatCanNeverGiveACodeAreRefusedAndStoreNothing) {
  struct Case {
    std::uint32_t digits;
    std::uint64_t period;
    std::string error;  // empty: stored
  };
  const std::vector<Case> cases = {
      {6, 0, "Invalid TOTP period: 0"},
      {5, 30, "Invalid TOTP digits: 5 (expected 6-8)"},
      {9, 30, "Invalid TOTP digits: 9 (expected 6-8)"},
      {0, 0, "Invalid TOTP digits: 0 (expected 6-8)"},  // digits first, as the code checks them
  };
  for (const auto& c : cases) {
    auto refused = add_totp_config(storage, "example.com", "alice", config("Example", c.digits, c.period));
    ASSERT_FALSE(refused) << c.digits << "/" << c.period;
    EXPECT_EQ(refused.error().message(), c.error);
    // The map itself is empty, so the check comes before a record for the site is created. It also
    // means each round starts from the same state.
    EXPECT_TRUE(storage.site_metadata.lock()->empty());
  }
}

TEST_F(TotpConfigs, LookupsAndRemovalCompareSiteAndUsernameExactly) {
  ASSERT_TRUE(add_totp_config(storage, "example.com", "alice", config()));
  struct Case {
    const char* site;
    const char* username;
    bool found;
  };
  // Case is not folded, spaces at either end are not trimmed, and a subdomain does not match its
  // parent, for the site or the username alike.
  const Case cases[] = {
      {"example.com", "alice", true},      {"EXAMPLE.com", "alice", false},  {"www.example.com", "alice", false},
      {"example.com", "Alice", false},     {"example.com", " alice", false}, {"example.com ", "alice", false},
      {"nowhere.example", "alice", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.site) + " / " + c.username);
    EXPECT_EQ(has_totp_config(storage, c.site, c.username), c.found);
    EXPECT_EQ(get_totp_config(storage, c.site, c.username).has_value(), c.found);
  }

  // Removing something that isn't there succeeds, whether the username or the whole site is
  // missing, and it creates no record for the unknown site.
  EXPECT_TRUE(remove_totp_config(storage, "example.com", "bob"));
  EXPECT_TRUE(remove_totp_config(storage, "nowhere.example", "alice"));
  EXPECT_EQ(storage.site_metadata.lock()->count("nowhere.example"), 0u);
  EXPECT_TRUE(has_totp_config(storage, "example.com", "alice"));

  ASSERT_TRUE(remove_totp_config(storage, "example.com", "alice"));
  EXPECT_FALSE(has_totp_config(storage, "example.com", "alice"));
  EXPECT_EQ(storage.site_metadata.lock()->count("example.com"), 1u);  // the record stays
}

TEST_F(TotpConfigs, ListingHasEveryAccountBySiteThenUsernameAndNoSecret) {
  EXPECT_TRUE(list_totp_accounts(storage).empty());
  // Added in the order zoe, mia, al, so the expected order can't come from insertion.
  ASSERT_TRUE(add_totp_config(storage, "b.example", "zoe", config("Bee", 8, 60, TotpAlgorithm::SHA256)));
  ASSERT_TRUE(add_totp_config(storage, "a.example", "mia", config("Ay")));
  ASSERT_TRUE(add_totp_config(storage, "b.example", "al", config("Bee")));

  const std::vector<TotpAccount> expected{
      {"a.example", "mia", "Ay", "alice@example.com", 6, 30, TotpAlgorithm::SHA1},
      {"b.example", "al", "Bee", "alice@example.com", 6, 30, TotpAlgorithm::SHA1},
      {"b.example", "zoe", "Bee", "alice@example.com", 8, 60, TotpAlgorithm::SHA256},
  };
  const std::vector<TotpAccount> accounts = list_totp_accounts(storage);
  EXPECT_EQ(accounts, expected);
  // Searches the serialised text for the field name, because that text would show a secret field
  // even if the comparison above did not cover it.
  EXPECT_EQ(json::to_json(accounts).find("secret"), std::string::npos);
}

TEST_F(TotpConfigs, CodesAreThoseOfOathtoolAtTheClockTime) {
  ASSERT_TRUE(add_totp_config(storage, "example.com", "alice", config("Example", 8, 30)));
  ASSERT_TRUE(add_totp_config(storage, "example.com", "bob", config("Example", 6, 60)));
  // Expected values from oathtool --totp=sha1 -d {digits} -s {period} -N @{time} over the same key.
  struct Step {
    // Advances add up: the rows stand at 0, 29 and 30 seconds after the start. At the last one
    // alice's counter goes from 59869440 to 59869441, while bob's 60-second counter is still
    // 29934720.
    seconds advance;  // from the previous row
    const char* alice;
    const char* bob;
  };
  const Step steps[] = {
      {seconds(0), "67058078", "096982"},  // 1796083200; bob's code keeps its leading zero
      {seconds(29), "67058078", "096982"},  // the same 30 s step
      {seconds(1), "70060429", "096982"},  // alice's next step, still bob's first
  };
  for (const Step& step : steps) {
    clock.advance(step.advance);
    SCOPED_TRACE(clock.unix_millis() / 1000);
    EXPECT_EQ(code_text(storage, "example.com", "alice"), step.alice);
    EXPECT_EQ(code_text(storage, "example.com", "bob"), step.bob);
  }
  // The site has a record but no carol, which is an empty result and not an error.
  EXPECT_EQ(code_text(storage, "example.com", "carol"), "none");
}

TEST_F(TotpConfigs, AConfigurationThatCannotMakeCodesFailsWithBothContexts) {
  // Such configurations can still arrive in a stored record written elsewhere.
  ASSERT_TRUE(add_totp_config(storage, "example.com", "carol", config()));
  // Writes straight into the map to get past the checks made on adding. at() throws for an unknown
  // site, so carol's account had to create the record first. The temporary from lock() ends with
  // the statement, so it isn't held during the next call.
  storage.site_metadata.lock()->at("example.com").totp_configs["alice"] = config("Example", 9);
  EXPECT_EQ(code_text(storage, "example.com", "alice"),
            "error: Failed to generate TOTP: Invalid TOTP secret: Invalid TOTP digits: 9 (expected 6-8)");

  // Six digits are valid, so the check goes on to the period.
  storage.site_metadata.lock()->at("example.com").totp_configs["bob"] = config("Example", 6, 0);
  EXPECT_EQ(code_text(storage, "example.com", "bob"),
            "error: Failed to generate TOTP: Invalid TOTP secret: Invalid TOTP period: 0");
}

TEST_F(TotpConfigs, AddAndRemoveSaveSoAConfigurationOutlivesARestart) {
  ASSERT_TRUE(add_totp_config(storage, "example.com", "alice", config("Example", 8, 30)));
  ASSERT_TRUE(add_totp_config(storage, "example.com", "bob", config()));
  ASSERT_TRUE(remove_totp_config(storage, "example.com", "bob"));

  // Two checks again: the read worked, and an entry was found.
  auto stored = read_entry(entry::kSiteMetadata);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->view().find("alice"), std::string_view::npos);  // encrypted, not plain JSON

  // Shares only the clock with the first storage, so any account found in it after loading came
  // from the key store.
  EnclaveStorage restarted(clock);
  configure(restarted);
  ASSERT_TRUE(load_site_metadata(restarted));
  auto loaded = get_totp_config(restarted, "example.com", "alice");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, config("Example", 8, 30));
  EXPECT_FALSE(has_totp_config(restarted, "example.com", "bob"));
  // The clock has not moved, so this is the code for the start time with eight digits and 30
  // seconds, which depends on secret, digits and period all surviving.
  EXPECT_EQ(code_text(restarted, "example.com", "alice"), "67058078");
}

TEST_F(TotpConfigs, AFailedSaveIsReportedAndTheChangeStaysInMemory) {
  // Never given passphrase data, so the change itself works and only the save after it fails.
  EnclaveStorage unconfigured(clock);
  auto added = add_totp_config(unconfigured, "example.com", "alice", config());
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "No passphrase data configured");
  EXPECT_TRUE(has_totp_config(unconfigured, "example.com", "alice"));

  // Removal follows the same rule: the account is gone from memory although the caller gets an
  // error.
  auto removed = remove_totp_config(unconfigured, "example.com", "alice");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "No passphrase data configured");
  EXPECT_FALSE(has_totp_config(unconfigured, "example.com", "alice"));
  // Neither failed save wrote an entry in place of the one SetUp removed.
  EXPECT_EQ(entry_exists(entry::kSiteMetadata), false);
}

}  // namespace
}  // namespace hollistern::enclave::storage
