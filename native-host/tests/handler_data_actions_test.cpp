// The extension's data actions in process, on the private keyring: what each stores, what it gives
// back, its failure texts and what it does to the sync tracker.
#include <gtest/gtest.h>

#include "hollistern/codec.h"
#include "hollistern/json.h"
#include "host_testing/host_test_support.h"

namespace hollistern::host {
namespace {

using testing::TestHost;

// Sends requests to a TestHost and compares the whole written reply, then looks behind it at the
// tracker in memory, the stored entries and the tracker loaded again from the key store. Each test
// has a user name of its own, which keeps its entries apart from those of the others. Within a
// test the order matters, as later replies depend on what earlier requests stored. Bad JSON handed
// to parsed marks the test as failed but lets it go on with an empty value.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

std::string reply(const Response& response) { return write_response(response); }

// Leaves out author_name, which is optional and comes back as null. The text must begin with its
// brace, since a test inserts a key at offset 1.
constexpr std::string_view kConfig =
    R"({"isbn":["9780306406157"],"pages":[7,123],"encrypted_passphrases":[[1,2,3]],"default_username":"me",)"
    R"("created_at":1,"modified_at":2})";

TEST(DataActions, ConfigIsStoredCanonicallyAndReturnedWithSortedKeys) {
  TestHost host("config-user");
  // Nothing stored is a success without data, not an error.
  EXPECT_EQ(reply(host.handle(request::RetrieveConfig{})), R"({"success":true})");

  // Offset 1 is just behind the opening brace, so the text starts {"eighth":{"x":1},"isbn":. The
  // unknown key is accepted and is gone from the reply below.
  const std::string with_extra = std::string(kConfig).insert(1, R"("eighth":{"x":1},)");
  EXPECT_EQ(reply(host.handle(request::StoreConfig{parsed(with_extra)})), R"({"success":true})");
  EXPECT_TRUE(host.state.tracker->config_dirty);
  EXPECT_EQ(reply(host.handle(request::RetrieveConfig{})),
            R"({"success":true,"data":{"author_name":null,"created_at":1,"default_username":"me",)"
            R"("encrypted_passphrases":[[1,2,3]],"isbn":["9780306406157"],"modified_at":2,"pages":[7,123]}})");

  // The array form of the seven values stores the same record.
  EXPECT_EQ(
      reply(host.handle(request::StoreConfig{parsed(R"([["9780306406157"],[4294967295],[[1,2,3]],"me","Ann",1,2])")})),
      R"({"success":true})");
  // Position alone assigns the array's values: isbn, pages, passphrases, default username, author,
  // created, modified. So "Ann" replaces the earlier null author. The page 4294967295 is the
  // largest value 32 bits hold.
  EXPECT_EQ(reply(host.handle(request::RetrieveConfig{})),
            R"({"success":true,"data":{"author_name":"Ann","created_at":1,"default_username":"me",)"
            R"("encrypted_passphrases":[[1,2,3]],"isbn":["9780306406157"],"modified_at":2,"pages":[4294967295]}})");
}

TEST(DataActions, AConfigOfTheWrongShapeIsRefusedAndNothingChanges) {
  TestHost host("config-refused");
  struct Case {
    std::string_view config;
    std::string_view error;
  };
  // 4294967296 is one above the 32-bit limit. The two rows with bad pages also lack later fields,
  // yet the error names the number, so a bad value is reported ahead of missing fields.
  const Case cases[] = {
      {R"({"pages":[],"encrypted_passphrases":[],"default_username":"","created_at":0,"modified_at":0})",
       "Invalid config format: missing field `isbn`"},
      {R"({"isbn":[],"pages":[4294967296]})",
       "Invalid config format: invalid value: integer `4294967296`, expected u32"},
      {R"({"isbn":[],"pages":[-1]})", "Invalid config format: invalid value: integer `-1`, expected u32"},
      {R"(42)", "Invalid config format: invalid type: integer `42`, expected struct ConfigData"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply(host.handle(request::StoreConfig{parsed(c.config)})),
              R"({"success":false,"error":")" + std::string(c.error) + "\"}");
  }
  EXPECT_FALSE(host.state.tracker->config_dirty);
  EXPECT_EQ(reply(host.handle(request::RetrieveConfig{})), R"({"success":true})");
}

TEST(DataActions, DeletingConfigMarksItDirtyEvenWhenNothingWasStored) {
  TestHost host("config-delete");
  EXPECT_EQ(reply(host.handle(request::DeleteConfig{})), R"({"success":true})");
  EXPECT_TRUE(host.state.tracker->config_dirty);
  // Reads the tracker from the key store instead of the host's memory, so a flag that was set but
  // not saved would fail.
  auto saved = load_sync_tracker(host.state.key_store, "config-delete", host.clock);
  EXPECT_TRUE(saved.config_dirty) << "the change was saved";
}

TEST(DataActions, SitesGoInAsStandardBase64AndComeBackAsBase64url) {
  TestHost host("sites-user");
  EXPECT_EQ(reply(host.handle(request::RetrieveSites{})), R"({"success":true})");
  // The sextets 62, 63 and 60 give the bytes FB FF. Both characters that differ between the two
  // alphabets occur, so the reply must turn + into - and / into _, and it drops the padding.
  EXPECT_EQ(reply(host.handle(request::StoreSites{"+/8="})), R"({"success":true})");
  auto stored = retrieve_chunked(host.state.key_store, "sites-user", kSitesKind);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->view(), "\xFB\xFF");
  EXPECT_EQ(reply(host.handle(request::RetrieveSites{})), R"({"success":true,"data":{"data":"-_8"}})");

  // Padding is required on the way in though replies carry none, so a retrieved text cannot be
  // stored again as it stands.
  EXPECT_EQ(reply(host.handle(request::StoreSites{"AAE"})),
            R"({"success":false,"error":"Invalid base64 data: Invalid padding"})");

  std::string big;
  // The pattern repeats every 251 bytes, a prime, so pieces cut at other lengths start with
  // different bytes and a swapped piece would show.
  for (std::size_t i = 0; i < 150000; ++i) big += static_cast<char>(i % 251);
  const std::string big_b64 = codec::base64_encode(crypto::bytes_of(big));
  EXPECT_EQ(reply(host.handle(request::StoreSites{big_b64})), R"({"success":true})");
  // The round trip would also pass with the value in a single entry, so the chunk's own entry is
  // looked up.
  EXPECT_TRUE(testing::entry_exists(chunk_account("sites-user", kSitesKind, 1)));
  auto back = host.handle(request::RetrieveSites{});
  ASSERT_TRUE(back.data);
  // The expected text is converted by hand from the standard form. 150000 bytes divide evenly by
  // three, so this size has no padding to strip; other sizes would.
  std::string url = big_b64;
  while (!url.empty() && url.back() == '=') url.pop_back();
  for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
  EXPECT_EQ(back.data->find("data")->as_string(), url);
}

TEST(DataActions, DeletingSitesClearsTheDirtyBitsAndKeepsTheirNumber) {
  TestHost host("sites-delete");
  EXPECT_EQ(reply(host.handle(request::MarkSiteDirty{5})), R"({"success":true})");
  EXPECT_EQ(reply(host.handle(request::DeleteSites{})), R"({"success":true})");
  // Marking site 5 grew the bitmap to six places, 0 to 5. Deletion clears the bits without
  // shrinking it.
  EXPECT_EQ(host.state.tracker->site_dirty_bitmap.size(), 6u);
  EXPECT_EQ(dirty_site_count(*host.state.tracker), 0u);
  EXPECT_EQ(load_sync_tracker(host.state.key_store, "sites-delete", host.clock), *host.state.tracker);
}

TEST(DataActions, PurgeReportsWhatItDeletedAndStartsANewTracker) {
  TestHost host("purge-user");
  ASSERT_EQ(reply(host.handle(request::StoreConfig{parsed(kConfig)})), R"({"success":true})");
  ASSERT_EQ(reply(host.handle(request::MarkSiteDeleted{"a.com", "me"})), R"({"success":true})");
  ASSERT_EQ(reply(host.handle(request::ClearSyncFlags{})), R"({"success":true})");
  // The version has to leave zero before the purge, or the zero expected afterwards would prove
  // nothing.
  ASSERT_EQ(host.state.tracker->sync_version, 1u);

  // sites_deleted is true although this test stored no sites, so having nothing to delete is no
  // error.
  EXPECT_EQ(reply(host.handle(request::PurgeAll{})),
            R"({"success":true,"data":{"config_deleted":true,"errors":[],"sites_deleted":true,)"
            R"("sync_tracker_deleted":true}})");
  // The version falls from 1 to 0, which marks a new tracker. The dirty flags alone could not show
  // it, as ClearSyncFlags had already run.
  EXPECT_EQ(reply(host.handle(request::GetSyncMetadata{})),
            R"({"success":true,"data":{"config_dirty":false,"deleted_site_count":0,"dirty_site_count":0,)"
            R"("last_sync":1700000000,"sync_version":0}})");
  EXPECT_EQ(reply(host.handle(request::RetrieveSyncTracker{})), R"({"success":true})")
      << "the new tracker is not saved until an action saves it";
  EXPECT_EQ(reply(host.handle(request::RetrieveConfig{})), R"({"success":true})");
}

}  // namespace
}  // namespace hollistern::host
