// The sync tracker's record, its operations, the bound on its saved size, and its place in the key
// store (the private keyring of the test environment).
#include "sync_tracker/sync_tracker.h"

#include <gtest/gtest.h>

#include <limits>

#include "host_testing/host_test_support.h"

namespace hollistern::host {
namespace {

using testing::FakeWallClock;

SyncTracker tracker_from(std::string_view text) {
  // ASSERT macros need a function that returns void, so a failed read is reported with EXPECT and
  // an empty tracker is returned for the test to go on with.
  auto tracker = read_sync_tracker_text(text);
  EXPECT_TRUE(tracker) << text << ": " << (tracker ? "" : tracker.error().message());
  return tracker ? *tracker : SyncTracker{};
}

std::string with_bitmap(std::string_view bitmap) {
  // The bitmap goes in as raw text, so a test can pass a malformed one. Spacing and member order
  // are those of the writer, which lets the result be compared directly with a written tracker.
  return R"({"config_dirty":false,"site_dirty_bitmap":)" + std::string(bitmap) +
         R"(,"deleted_sites":[],"last_sync":5,"sync_version":0})";
}

TEST(SyncTracker, ANewTrackerIsWrittenInItsFixedForm) {
  FakeWallClock clock;
  // The bitmap is written as a pair of its bytes and its length in bits, here no bytes and 0. The
  // time is the one the fake clock starts with.
  EXPECT_EQ(write_sync_tracker(sync_tracker_new(clock)),
            R"({"config_dirty":false,"site_dirty_bitmap":[[],0],"deleted_sites":[],"last_sync":1700000000,)"
            R"("sync_version":0})");
}

TEST(SyncTracker, MarksGrowTheBitmapMostSignificantBitFirst) {
  FakeWallClock clock;
  SyncTracker t = sync_tracker_new(clock);
  ASSERT_TRUE(mark_site_dirty(t, 0));
  EXPECT_EQ(t.site_dirty_bitmap.size(), 1u);
  EXPECT_EQ(dirty_site_count(t), 1u);

  t = sync_tracker_new(clock);
  // Index 9 makes the bitmap ten bits long, in two bytes. Index 3 then falls inside it, and
  // marking 9 a second time changes nothing, so the count is 2.
  ASSERT_TRUE(mark_site_dirty(t, 9));
  ASSERT_TRUE(mark_site_dirty(t, 3));
  ASSERT_TRUE(mark_site_dirty(t, 9));
  EXPECT_EQ(dirty_site_count(t), 2u);
  // Unlike dirty marks, deletions are a list: the same site and user name given twice are kept
  // twice.
  ASSERT_TRUE(mark_site_deleted(t, "example.com", "me"));
  ASSERT_TRUE(mark_site_deleted(t, "example.com", "me"));
  EXPECT_EQ(deleted_site_count(t), 2u);
  mark_config_dirty(t);
  // Bit 0 is the highest of its byte. Index 3 is 128 >> 3 = 16 in the first byte, and index 9 is
  // bit 1 of the second, 128 >> 1 = 64.
  EXPECT_EQ(write_sync_tracker(t),
            R"({"config_dirty":true,"site_dirty_bitmap":[[16,64],10],"deleted_sites":[["example.com","me"],)"
            R"(["example.com","me"]],"last_sync":1700000000,"sync_version":0})");

  clock.advance(std::chrono::seconds(42));
  clear_sync_state(t, clock);
  // Clearing sets the bits to zero but keeps the length of ten, empties the deletions, takes the
  // time from the clock and raises the version by one.
  EXPECT_EQ(write_sync_tracker(t),
            R"({"config_dirty":false,"site_dirty_bitmap":[[0,0],10],"deleted_sites":[],"last_sync":1700000042,)"
            R"("sync_version":1})");

  // The version is an unsigned 32-bit number and starts again at 0 after its highest value,
  // without an error.
  t.sync_version = std::numeric_limits<std::uint32_t>::max();
  clear_sync_state(t, clock);
  EXPECT_EQ(t.sync_version, 0u);
}

TEST(SyncTracker, BitmapsReadTheirBitsAndLength) {
  struct Case {
    std::string_view bitmap;
    std::uint64_t size;
    std::vector<std::uint64_t> set;
  };
  // The length is the smaller of the given count and the bits the bytes hold: one byte with a
  // count of 20 gives 8, and no bytes with a count of 5 give 0. With a count of 3, the byte 255
  // keeps its three highest bits.
  const Case cases[] = {
      {"[[128],1]", 1, {0}},       {"[[1],8]", 8, {7}},
      {"[[255],3]", 3, {0, 1, 2}}, {"[[255],20]", 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"[[0,0],100]", 16, {}},     {"[[0,64],10]", 10, {9}},
      {"[[],5]", 0, {}},
  };
  for (const Case& c : cases) {
    const SyncTracker t = tracker_from(with_bitmap(c.bitmap));
    EXPECT_EQ(t.site_dirty_bitmap.size(), c.size) << c.bitmap;
    // Together with the test of each listed bit below, an equal count means that no other bit is
    // set.
    EXPECT_EQ(dirty_site_count(t), c.set.size()) << c.bitmap;
    for (std::uint64_t i : c.set) EXPECT_TRUE(t.site_dirty_bitmap.test(i)) << c.bitmap << " bit " << i;
  }
  // Bits cut off by a smaller count are gone, also when the tracker is written again.
  EXPECT_EQ(write_sync_tracker(tracker_from(with_bitmap("[[255],3]"))), with_bitmap("[[224],3]"));

  const std::pair<std::string_view, std::string_view> refused[] = {
      {"[[255]]", "invalid length 1, expected a tuple of size 2"},
      {"[]", "invalid length 0, expected a tuple of size 2"},
      {"[[255],3,1]", "invalid length 3, expected a tuple of size 2"},
      {"{}", "invalid type: map, expected a tuple of size 2"},
      {"[[256],3]", "invalid value: integer `256`, expected u8"},
      {"[[1],-1]", "invalid value: integer `-1`, expected usize"},
  };
  for (const auto& [bitmap, error] : refused) {
    auto t = read_sync_tracker_text(with_bitmap(bitmap));
    // The error may be read only when there is no value, so a text accepted by mistake has to stop
    // the test here.
    ASSERT_FALSE(t) << bitmap;
    EXPECT_EQ(t.error().message(), error) << bitmap;
  }
  // An entry of the deleted sites is a pair as well, and one with a site but no user name is
  // refused with the same message as a short bitmap.
  EXPECT_EQ(read_sync_tracker_text(
                R"({"config_dirty":false,"site_dirty_bitmap":[[],0],"deleted_sites":[["a"]],"last_sync":5,)"
                R"("sync_version":0})")
                .error()
                .message(),
            "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(read_sync_tracker_text(R"({"config_dirty":false,"site_dirty_bitmap":[[],0],"deleted_sites":[],)"
                                   R"("last_sync":5})")
                .error()
                .message(),
            "missing field `sync_version`");
  EXPECT_FALSE(read_sync_tracker_text(with_bitmap("[[],0]") + " {}")) << "text after the value";
  // A tracker may also be an array of its five fields in written order, without names.
  EXPECT_TRUE(read_sync_tracker_text(R"([false,[[],0],[],5,0])"));
}

TEST(SyncTracker, AMarkThatWouldOutgrowTheSavedLimitChangesNothing) {
  FakeWallClock clock;
  SyncTracker t = sync_tracker_new(clock);
  // The written form serves as a snapshot: a refused mark must leave it identical, including the
  // length of the bitmap.
  const std::string before = write_sync_tracker(t);

  // An index whose bitmap could never be saved allocates nothing and leaves the tracker as it was.
  for (std::uint64_t index :
       {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max(), std::uint64_t{kMaxSavedTrackerSize} * 8}) {
    // For the highest index, adding one to get a length would overflow to 0. The last index needs
    // one byte more than the limit has characters, and a byte takes at least one digit when
    // written.
    auto marked = mark_site_dirty(t, index);
    ASSERT_FALSE(marked) << index;
    EXPECT_EQ(marked.error().message(), kTrackerFullText);
    EXPECT_EQ(write_sync_tracker(t), before);
  }

  // A tracker whose saved form is `short_by` bytes below the limit: a bitmap of bytes "1" (bit 7 of
  // each), topped up with a deleted site whose name has just the missing length.
  auto near_limit = [&](std::size_t short_by) {
    SyncTracker near = sync_tracker_new(clock);
    // Setting the bits directly goes round the limit check and is quick. The 200000 bytes each
    // have the value 1 and the length ends at 1600000 bits.
    for (std::uint64_t i = 7; i < 8 * 200'000; i += 8) near.site_dirty_bitmap.set(i);
    const std::size_t empty_pair = std::string_view(R"(["",""])").size();
    // The empty pair takes seven characters, and its name then fills the gap. The letters need no
    // escaping, so each adds exactly one byte to the saved form.
    const std::size_t missing = kMaxSavedTrackerSize - short_by - write_sync_tracker(near).size() - empty_pair;
    near.deleted_sites.push_back(DeletedSite{std::string(missing, 's'), ""});
    // Every case below depends on the exact distance from the limit, so the sum is checked against
    // the writer.
    EXPECT_EQ(write_sync_tracker(near).size(), kMaxSavedTrackerSize - short_by);
    return near;
  };
  struct Case {
    std::size_t short_by;
    std::uint64_t index;
    bool taken;
  };
  // The cases stand on both sides of an exact fit: going from "1" to "129" needs two more
  // characters, which one free byte cannot take and two can. A tracker of exactly the limit is
  // accepted.
  const Case cases[] = {
      {1, 8 * 100, false},  // byte 100 goes from "1" to "129"
      {2, 8 * 100, true},  // ... which fits exactly
      {1, 8 * 100 + 6, true},  // "1" to "3" keeps the width
      {1, 8 * 100 + 7, true},  // already set
      {1, 8 * 200'000 + 7, false},  // a new byte ",1"; the count 1600000 -> 1600008 keeps its width
      {2, 8 * 200'000 + 7, true},  {3, 8 * 200'001 + 7, false},  // ",0,1"
      {4, 8 * 200'001 + 7, true},
  };
  for (const Case& c : cases) {
    SyncTracker tried = near_limit(c.short_by);
    const SyncTracker base = tried;
    auto marked = mark_site_dirty(tried, c.index);
    EXPECT_EQ(marked.has_value(), c.taken) << c.short_by << " " << c.index;
    // The expected tracker is built from the copy made before the mark, without the limit check. A
    // refused mark is thus compared with the untouched tracker, and an accepted one must have
    // changed this bit alone.
    SyncTracker expected = base;
    if (c.taken) expected.site_dirty_bitmap.set(c.index);
    EXPECT_EQ(tried, expected) << c.short_by << " " << c.index;
    EXPECT_LE(write_sync_tracker(tried).size(), kMaxSavedTrackerSize);
  }

  SyncTracker sites = sync_tracker_new(clock);
  const std::string long_name(200'000, 'x');
  // Two names of 200000 characters fit under the limit and a third does not, so the refusal of
  // deletions is tested as well as that of marks.
  ASSERT_TRUE(mark_site_deleted(sites, long_name, "a"));
  ASSERT_TRUE(mark_site_deleted(sites, long_name, "b"));
  const std::string two = write_sync_tracker(sites);
  auto third = mark_site_deleted(sites, long_name, "c");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), kTrackerFullText);
  EXPECT_EQ(write_sync_tracker(sites), two);
}

TEST(SyncTracker, SavedTrackerIsLoadedAtTheNextStartAndUnreadableOnesGiveANewOne) {
  FakeWallClock clock;
  KeyStore& store = platform_key_store();
  const std::string user = "tracker-test";
  EXPECT_EQ(load_sync_tracker(store, user, clock), sync_tracker_new(clock)) << "nothing stored";

  SyncTracker t = sync_tracker_new(clock);
  ASSERT_TRUE(mark_site_dirty(t, 9));
  ASSERT_TRUE(mark_site_deleted(t, "a.com", "me"));
  ASSERT_TRUE(save_sync_tracker(store, user, t));
  // An hour later a new tracker would carry another time, so equality with the saved one shows
  // that it was really loaded.
  clock.advance(std::chrono::hours(1));
  EXPECT_EQ(load_sync_tracker(store, user, clock), t);

  for (std::string_view unreadable : {std::string_view("[[255]]"), std::string_view("not json")}) {
    // The text is stored as it is, past the writer, which could not produce such a record. Loading
    // then falls back to a new tracker with the current time instead of failing.
    ASSERT_TRUE(store_sync_tracker_blob(store, user, with_bitmap(unreadable)));
    EXPECT_EQ(load_sync_tracker(store, user, clock), sync_tracker_new(clock)) << unreadable;
  }
  ASSERT_TRUE(store_sync_tracker_blob(store, user, with_bitmap("[[255],3]")));
  EXPECT_EQ(dirty_site_count(load_sync_tracker(store, user, clock)), 3u);
}

}  // namespace
}  // namespace hollistern::host
