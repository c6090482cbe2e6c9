// The sync actions in process, on the private keyring: every change is saved before the reply, a
// stored tracker becomes the one in memory, a mark past the size limit is refused, and the stored
// tracker is read at the first action that needs it, once.
#include <gtest/gtest.h>

#include "hollistern/json.h"
#include "host_testing/host_test_support.h"

namespace hollistern::host {
namespace {

using testing::TestHost;

// Requests go to an in-process TestHost and the exact reply text is compared, so key order and
// spacing count as much as the values. After a change, saved() loads the tracker again from the
// key store, and equality with host.state.tracker shows that the two copies agree. The last test
// puts a counting store beneath the host to pin down when the stored tracker is loaded.
std::string reply(const Response& response) { return write_response(response); }

SyncTracker saved(TestHost& host) { return load_sync_tracker(host.state.key_store, host.state.user_name, host.clock); }

TEST(SyncActions, MarksAreSavedBeforeTheReply) {
  TestHost host("marks");
  EXPECT_EQ(reply(host.handle(request::MarkSiteDirty{9})), R"({"success":true})");
  EXPECT_EQ(reply(host.handle(request::MarkSiteDirty{3})), R"({"success":true})");
  EXPECT_EQ(reply(host.handle(request::MarkSiteDeleted{"a.com", "me"})), R"({"success":true})");
  EXPECT_EQ(reply(host.handle(request::MarkConfigDirty{})), R"({"success":true})");
  EXPECT_EQ(saved(host), *host.state.tracker);
  // Bits run from the high end of each byte: site 3 is 16 (0x10) in the first byte and site 9 is
  // 64 (0x40) in the second. The 10 is the length in bits, the highest marked index plus one.
  EXPECT_EQ(write_sync_tracker(saved(host)),
            R"({"config_dirty":true,"site_dirty_bitmap":[[16,64],10],"deleted_sites":[["a.com","me"]],)"
            R"("last_sync":1700000000,"sync_version":0})");
  // The dirty count is the number of set bits, 2, not the bitmap's length of 10.
  EXPECT_EQ(reply(host.handle(request::GetSyncMetadata{})),
            R"({"success":true,"data":{"config_dirty":true,"deleted_site_count":1,"dirty_site_count":2,)"
            R"("last_sync":1700000000,"sync_version":0}})");

  // Moving the clock makes the next last_sync differ from 1700000000, so the new stamp must come
  // from the clear.
  host.clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(reply(host.handle(request::ClearSyncFlags{})), R"({"success":true})");
  // Clearing zeroes the bits but keeps the length of 10, and raises sync_version by one.
  EXPECT_EQ(write_sync_tracker(saved(host)),
            R"({"config_dirty":false,"site_dirty_bitmap":[[0,0],10],"deleted_sites":[],"last_sync":1700000005,)"
            R"("sync_version":1})");
}

TEST(SyncActions, AMarkPastTheLimitIsRefusedAndNothingIsSaved) {
  TestHost host("full");
  ASSERT_EQ(reply(host.handle(request::MarkSiteDirty{2})), R"({"success":true})");
  // Index 2^63 would need about 2^60 bytes of bitmap, far over the limit of 524288 bytes (4194304
  // bits).
  EXPECT_EQ(reply(host.handle(request::MarkSiteDirty{std::uint64_t{1} << 63})),
            R"j({"success":false,"error":"Sync tracker full (at most 524288 bytes)"})j");
  // The length 3 comes from the mark on site 2; a refused mark must not have grown the bitmap
  // before failing.
  EXPECT_EQ(host.state.tracker->site_dirty_bitmap.size(), 3u);
  EXPECT_EQ(saved(host), *host.state.tracker);
}

TEST(SyncActions, AStoredTrackerBecomesTheTrackerInMemory) {
  TestHost host("stored");
  auto value =
      json::parse(R"({"sync_version":7,"last_sync":99,"deleted_sites":[["b.com","you"]],"site_dirty_bitmap":[[255],3],)"
                  R"("config_dirty":true,"extra":1})");
  ASSERT_TRUE(value);
  EXPECT_EQ(reply(host.handle(request::StoreSyncTracker{*value})), R"({"success":true})");
  // The byte 255 has eight bits set, but the stated length is 3, so three sites are counted.
  EXPECT_EQ(reply(host.handle(request::GetSyncMetadata{})),
            R"({"success":true,"data":{"config_dirty":true,"deleted_site_count":1,"dirty_site_count":3,)"
            R"("last_sync":99,"sync_version":7}})");
  // Bits beyond the length are cleared, which turns 255 into 224 (binary 11100000), and the
  // unknown key "extra" is dropped.
  EXPECT_EQ(reply(host.handle(request::RetrieveSyncTracker{})),
            R"({"success":true,"data":{"config_dirty":true,"deleted_sites":[["b.com","you"]],"last_sync":99,)"
            R"("site_dirty_bitmap":[[224],3],"sync_version":7}})");
  EXPECT_EQ(saved(host), *host.state.tracker);

  EXPECT_EQ(reply(host.handle(request::StoreSyncTracker{json::Value::unsigned_integer(42)})),
            R"({"success":false,"error":"Invalid sync tracker format: invalid type: integer `42`, expected struct )"
            R"(SyncTracker"})");
  EXPECT_EQ(host.state.tracker->sync_version, 7u) << "a refused value changes nothing";
}

TEST(SyncActions, RetrieveGivesWhatTheKeyStoreHolds) {
  TestHost host("retrieve");
  // With nothing stored the reply is a success without a data field, not an error.
  EXPECT_EQ(reply(host.handle(request::RetrieveSyncTracker{})), R"({"success":true})");
  // An array comes back as well, so this action does not demand a tracker's shape. The text is
  // parsed and written again, which puts "a" before "b".
  ASSERT_TRUE(store_sync_tracker_blob(host.state.key_store, "retrieve", "[1, {\"b\":2,\"a\":1}]"));
  EXPECT_EQ(reply(host.handle(request::RetrieveSyncTracker{})), R"({"success":true,"data":[1,{"a":1,"b":2}]})");
  // The first {} is complete JSON by itself, so the failure comes from the text that follows it.
  ASSERT_TRUE(store_sync_tracker_blob(host.state.key_store, "retrieve", "{} {}"));
  const Response parse_failure = host.handle(request::RetrieveSyncTracker{});
  ASSERT_TRUE(parse_failure.error);
  EXPECT_TRUE(parse_failure.error->starts_with("Failed to parse sync tracker: trailing characters at line 1 column"))
      << *parse_failure.error;
}

// The key store beneath, with its reads counted.
class CountingStore final : public KeyStore {
 public:
  Result<std::optional<SecretBuffer>> read(std::string_view account) override {
    // Counted before forwarding, so a read that fails or finds nothing counts too.
    ++reads;
    return platform_key_store().read(account);
  }
  Status write(std::string_view account, std::string_view text) override {
    return platform_key_store().write(account, text);
  }
  Result<bool> remove(std::string_view account) override { return platform_key_store().remove(account); }
  int reads = 0;
};

TEST(SyncActions, TheStoredTrackerIsReadAtItsFirstUseOnly) {
  CountingStore store;
  TestHost host("lazy", "/nonexistent/hollistern_sessions.json", store);
  SyncTracker stored = sync_tracker_new(host.clock);
  // A version of 41 tells the stored tracker from a fresh one, which the first test shows at 0.
  stored.sync_version = 41;
  ASSERT_TRUE(save_sync_tracker(store, "lazy", stored));
  host.state.tracker.reset();  // as start-up leaves it
  // Saving the tracker above may itself have read the store, so counting starts here.
  store.reads = 0;

  (void)host.handle(request::GetSession{"none", "none"});  // answered from the session store alone
  EXPECT_EQ(store.reads, 0) << "a message without the tracker read the key store";
  EXPECT_EQ(reply(host.handle(request::MarkConfigDirty{})), R"({"success":true})");
  EXPECT_EQ(host.state.tracker->sync_version, 41u);
  // Loading may take more than one read, so the count is kept as a baseline instead of being fixed
  // at a number.
  const int after_first = store.reads;
  EXPECT_GT(after_first, 0);
  EXPECT_EQ(reply(host.handle(request::MarkSiteDirty{2})), R"({"success":true})");
  EXPECT_EQ(store.reads, after_first) << "the tracker was read again";
  // saved() reads through the counting store as well, so it has to come after the counts are
  // compared.
  EXPECT_EQ(saved(host), *host.state.tracker);
}

}  // namespace
}  // namespace hollistern::host
