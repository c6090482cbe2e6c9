// Password counters: reading, rotating and resetting per site and username, the overflow and site
// limits, and a counter that survives a restart through the real key store.
#include "storage/password_counter.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "enclave_testing/sample_answers.h"
#include "storage/lifecycle.h"
#include "storage/site_metadata.h"

namespace hollistern::enclave::storage {
namespace {

// Each test drives the counter calls on its own storage object, where a site maps to a record and
// the record maps usernames to counters. Reading leaves the records alone, rotating creates what
// is missing and returns the new value, and resetting returns 0. Some tests write to the records
// directly to reach a limit without thousands of calls. Rotation changes the records in memory,
// and the last test saves and loads them explicitly, each time after the answers are held.
constexpr std::uint32_t kMaxCounter = std::numeric_limits<std::uint32_t>::max();

// Turns a success or a failure into one text, so a single comparison covers both and a mismatch
// prints the error message.
std::string outcome(const Result<std::uint32_t>& r) { return r ? std::to_string(*r) : "error: " + r.error().message(); }

// Looks at the map directly, because reading a counter gives 0 both for a missing site and for a
// missing username.
bool has_record(EnclaveStorage& storage, const std::string& site) {
  return storage.site_metadata.lock()->contains(site);
}

TEST(PasswordCounter, RotateAndResetPerSiteAndUsername) {
  EnclaveStorage storage;
  EXPECT_EQ(get_password_counter(storage, "example.com", "alice"), 0U) << "no record";
  EXPECT_EQ(outcome(rotate_password_counter(storage, "example.com", "alice")), "1");
  EXPECT_EQ(outcome(rotate_password_counter(storage, "example.com", "alice")), "2");
  EXPECT_EQ(get_password_counter(storage, "example.com", "alice"), 2U);
  EXPECT_EQ(get_password_counter(storage, "example.com", "bob"), 0U) << "no counter for this username";

  // Keys are taken exactly as sent: other case, a URL of the host or a padded username are others.
  EXPECT_EQ(get_password_counter(storage, "Example.com", "alice"), 0U);
  EXPECT_EQ(get_password_counter(storage, "https://example.com", "alice"), 0U);
  EXPECT_EQ(get_password_counter(storage, "example.com", "alice "), 0U);
  // The other spelling starts at 1 in a record of its own, and the first one keeps its 2.
  EXPECT_EQ(outcome(rotate_password_counter(storage, "Example.com", "alice")), "1");
  EXPECT_EQ(get_password_counter(storage, "example.com", "alice"), 2U);

  EXPECT_EQ(reset_password_counter(storage, "example.com", "alice"), 0U);
  EXPECT_EQ(get_password_counter(storage, "example.com", "alice"), 0U);
  EXPECT_EQ(outcome(rotate_password_counter(storage, "example.com", "alice")), "1") << "counting starts again";

  // A reset on a site without a record creates none; on a site with one it stores 0 for the username.
  EXPECT_EQ(reset_password_counter(storage, "unknown.example", "alice"), 0U);
  EXPECT_FALSE(has_record(storage, "unknown.example"));
  EXPECT_EQ(reset_password_counter(storage, "example.com", "carol"), 0U);
  // at() throws if the username is absent, so this proves a stored 0, which the counter getter
  // could not tell from a missing entry.
  EXPECT_EQ(get_site_metadata(storage, "example.com").value().password_counters.at("carol"), 0U);

  // A new site's record is otherwise empty.
  ASSERT_TRUE(rotate_password_counter(storage, "fresh.example", "dave"));
  // Comparing the whole record shows that rotation filled in nothing but the counter.
  SiteMetadata expected;
  expected.password_counters["dave"] = 1;
  EXPECT_EQ(get_site_metadata(storage, "fresh.example").value(), expected);
}

TEST(PasswordCounter, RotationStopsAtTheLargestCounter) {
  EnclaveStorage storage;
  (*storage.site_metadata.lock())["Example.com/x"].password_counters["alice"] = kMaxCounter - 1;
  // The counter starts one below the limit, so this rotation reaches 4294967295 and succeeds. The
  // next would wrap to 0 and is refused instead.
  EXPECT_EQ(outcome(rotate_password_counter(storage, "Example.com/x", "alice")), std::to_string(kMaxCounter));
  EXPECT_EQ(outcome(rotate_password_counter(storage, "Example.com/x", "alice")),
            "error: Counter overflow for site: Example.com/x");
  EXPECT_EQ(get_password_counter(storage, "Example.com/x", "alice"), kMaxCounter) << "the stored value stays";
}

TEST(PasswordCounter, ANewSiteIsRefusedAtTheSiteLimit) {
  EnclaveStorage storage;
  // Indexing creates an empty record for each name. The condition stops one short of the limit:
  // with 500 sites allowed, it makes 499, "site0" to "site498".
  for (std::size_t i = 0; i + 1 < kMaxSites; ++i) (*storage.site_metadata.lock())["site" + std::to_string(i)];
  EXPECT_EQ(outcome(rotate_password_counter(storage, "last.example", "alice")), "1") << "the 500th record";
  EXPECT_EQ(outcome(rotate_password_counter(storage, "one-too-many.example", "alice")),
            "error: Site limit reached (500)");
  EXPECT_FALSE(has_record(storage, "one-too-many.example"));
  EXPECT_EQ(storage.site_metadata.lock()->size(), kMaxSites);
  // The limit counts new records only; "site7" was made by the loop, so rotating it adds none.
  EXPECT_EQ(outcome(rotate_password_counter(storage, "site7", "alice")), "1") << "existing records still rotate";
  EXPECT_EQ(reset_password_counter(storage, "one-too-many.example", "alice"), 0U);
}

TEST(PasswordCounter, ACounterSurvivesARestart) {
  const PassphraseData answers = enclave::testing::sample_answers();
  ASSERT_TRUE(clear_site_entries());  // nothing left from an earlier run
  {
    // The block ends this storage before the next one is made, so the counters read afterwards can
    // come only from the key store.
    EnclaveStorage storage;
    ASSERT_TRUE(hold_passphrase_data(storage, answers));
    ASSERT_TRUE(rotate_password_counter(storage, "example.com", "alice"));
    ASSERT_TRUE(rotate_password_counter(storage, "example.com", "alice"));
    ASSERT_TRUE(rotate_password_counter(storage, "example.com", "bob"));
    auto saved = save_site_metadata(storage);
    ASSERT_TRUE(saved) << saved.error().chain();
  }
  EnclaveStorage restarted;
  // The same answers are held again before loading, as they were before saving.
  ASSERT_TRUE(hold_passphrase_data(restarted, answers));
  auto loaded = load_site_metadata(restarted);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(get_password_counter(restarted, "example.com", "alice"), 2U);
  EXPECT_EQ(get_password_counter(restarted, "example.com", "bob"), 1U);
}

}  // namespace
}  // namespace hollistern::enclave::storage
