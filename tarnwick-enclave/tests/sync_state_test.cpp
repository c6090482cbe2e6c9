// The sync state in the private key store: the start-up load and its stored forms, the hybrid
// logical clock (same millisecond, a wall clock behind, received values ahead, the top of the
// range), what survives a restart, and the portal tokens, including a pair of writes cut short.
#include "storage/sync_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hollistern/codec.h"
#include "hollistern/testing/fake_clock.h"
#include "hollistern/testing/support.h"
#include "storage/keyring.h"

namespace hollistern::enclave::storage {
namespace {

using namespace std::chrono_literals;

// The largest 64-bit value, 18446744073709551615. One more would wrap to 0, which is why the clock
// tests probe the values right below it.
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
// The key store outlives a single test, so the fixture removes these before each one. An entry
// written by a test but absent from this list would leak into the next test.
const char* const kSyncEntries[] = {entry::kSyncNodeId,      entry::kSyncLastHlc,     entry::kSyncKeyHlc,
                                    entry::kSyncDocVersions, entry::kSyncAccessToken, entry::kSyncCredentialId};

// The entry's text, or nothing when it is missing.
std::optional<std::string> entry_text(std::string_view name) {
  // The result has two layers: the outer one is a failed read, the inner one a missing entry. A
  // failed read also returns nothing, but by then the expectation has marked the test as failed.
  auto value = read_entry(name);
  EXPECT_TRUE(value) << value.error().chain();
  if (!value || !*value) return std::nullopt;
  return std::string((*value)->view());
}

// Copies the secret into a plain string so that it can be compared. A missing token stays distinct
// from an empty one.
std::optional<std::string> text_of(const std::optional<SecretBuffer>& token) {
  if (!token) return std::nullopt;
  return std::string(token->view());
}

// Nothing as the text means the entry must be absent, so any earlier value is removed. A failed
// ASSERT leaves only this helper; the calling test goes on.
void put_entry(std::string_view name, const std::optional<std::string>& text) {
  if (text) {
    ASSERT_TRUE(write_entry(name, *text));
  } else {
    ASSERT_TRUE(remove_entry(name));
  }
}

class SyncState : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kSyncEntries) ASSERT_TRUE(remove_entry(name));
  }

  // The guard returned by lock() is a temporary that ends with the statement, so no lock is held
  // when the test makes its next call on storage.
  std::uint64_t last_hlc() { return storage.sync.lock()->last_hlc; }
  void set_last_hlc(std::uint64_t value) { storage.sync.lock()->last_hlc = value; }

  // Must stay declared above storage: members are built in declaration order, and storage takes a
  // reference to or reads this clock in its constructor.
  hollistern::testing::FakeClock clock;
  EnclaveStorage storage{clock};
};

TEST(SyncStoredForms, ClockValuesAndTheMapReadStrictlyAndTheMapWritesCompactly) {
  // One leading plus is accepted; spaces, a minus or a second plus are not. A number one above the
  // top reads as 0 rather than being clamped, so a refused text gives the same result as a stored
  // "0".
  const std::vector<std::pair<std::string, std::uint64_t>> last = {{"42", 42},
                                                                   {"+42", 42},
                                                                   {"0", 0},
                                                                   {"18446744073709551615", kTop},
                                                                   {"18446744073709551616", 0},
                                                                   {"abc", 0},
                                                                   {"", 0},
                                                                   {"+", 0},
                                                                   {"++1", 0},
                                                                   {"-1", 0},
                                                                   {" 42", 0},
                                                                   {"42 ", 0}};
  for (const auto& [text, value] : last) EXPECT_EQ(read_last_hlc(text), value) << text;

  using Clocks = std::map<std::string, std::uint64_t>;
  // The map orders keys by unsigned byte, so the two-byte key starting with C3 comes after "c".
  // The expected text below depends on that order.
  const Clocks clocks{{"a\"b", 1}, {"c", kTop}, {"\xC3\xA9", 0}};
  const std::string written = write_doc_clocks(clocks);
  // The quote is escaped, the non-ASCII key stays as raw UTF-8, and the top value is written as a
  // full integer. A detour through a double would round it and break the round trip.
  EXPECT_EQ(written, "{\"a\\\"b\":1,\"c\":18446744073709551615,\"\xC3\xA9\":0}");
  EXPECT_EQ(read_doc_clocks(written), clocks);
  EXPECT_EQ(write_doc_clocks({}), "{}");
  EXPECT_EQ(read_doc_clocks(" {\"x\":7} \n"), (Clocks{{"x", 7}}));
  // One bad value refuses the whole map, and so does text after the closing brace, while the
  // surrounding white space above is fine.
  for (const char* refused : {"[1]", "{\"a\":-1}", "{\"a\":1.5}", "{\"a\":\"1\"}", "{\"a\":1} x", "", "null"}) {
    EXPECT_TRUE(read_doc_clocks(refused).empty()) << refused;
  }
}

TEST_F(SyncState, AFreshInstallationHasAStoredHexNodeIdAndClockZero) {
  ASSERT_TRUE(load_sync_state(storage));
  const SyncStateReport report = sync_state(storage);
  EXPECT_EQ(report.last_hlc, 0u);
  ASSERT_EQ(report.node_id.size(), kSyncNodeIdLength);
  EXPECT_EQ(codec::hex_encode(codec::hex_decode(report.node_id).value()), report.node_id);  // lower-case hex
  // The load itself stores the new id, so the next start finds the same one.
  EXPECT_EQ(entry_text(entry::kSyncNodeId), report.node_id);
  EXPECT_TRUE(storage.sync.lock()->doc_clocks.empty());
}

TEST_F(SyncState, AStoredNodeIdIsKeptOnlyWhenItIsThirtyTwoCharacters) {
  const std::string e_acute = "\xC3\xA9";  // one character, two bytes
  std::string sixteen_wide, thirty_two_wide;
  for (int i = 0; i < 16; ++i) sixteen_wide += e_acute;
  for (int i = 0; i < 32; ++i) thirty_two_wide += e_acute;
  struct Case {
    std::string stored;
    bool kept;
  };
  // Length is counted in characters: 32 two-byte characters make 64 bytes and are kept, while 16
  // of them make 32 bytes and are refused. The row of z shows that a stored id need not be hex.
  const Case cases[] = {{std::string(32, 'z'), true},
                        {thirty_two_wide, true},
                        {std::string(31, 'a'), false},
                        {std::string(33, 'a'), false},
                        {sixteen_wide, false},  // 32 bytes, 16 characters
                        {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(write_entry(entry::kSyncNodeId, c.stored));
    // A new storage object over the same key store stands in for a restart, and nothing in memory
    // carries over from the previous case.
    EnclaveStorage restarted(clock);
    ASSERT_TRUE(load_sync_state(restarted));
    const std::string node_id = sync_state(restarted).node_id;
    if (c.kept) {
      EXPECT_EQ(node_id, c.stored);
    } else {
      EXPECT_EQ(node_id.size(), kSyncNodeIdLength);
      EXPECT_TRUE(codec::hex_decode(node_id));
      EXPECT_EQ(entry_text(entry::kSyncNodeId), node_id);
    }
  }
}

TEST_F(SyncState, UnreadableStoredClocksCountAsZeroAndEmpty) {
  ASSERT_TRUE(write_entry(entry::kSyncLastHlc, "abc"));
  ASSERT_TRUE(write_entry(entry::kSyncKeyHlc, "{\"x\":"));
  // Seeded so that the first load has something to clear; empty maps afterwards show that it
  // replaces the values in memory instead of leaving them when the stored text is unreadable.
  storage.sync.lock()->doc_clocks = {{"stale", 1}};
  storage.sync.lock()->held_versions = {{"stale", {1, "00"}}};
  // In the second text the entry for x is well formed, yet it is dropped along with the bad y. The
  // load still succeeds in each case.
  for (const char* versions : {R"({"x":[1]})", R"({"x":[1,"ab"],"y":["1","ab"]})", "[]", "{"}) {
    SCOPED_TRACE(versions);
    ASSERT_TRUE(write_entry(entry::kSyncDocVersions, versions));
    ASSERT_TRUE(load_sync_state(storage));
    EXPECT_EQ(last_hlc(), 0u);
    EXPECT_TRUE(storage.sync.lock()->doc_clocks.empty());
    EXPECT_TRUE(storage.sync.lock()->held_versions.empty());
  }
}

TEST_F(SyncState, TheIdentityAndBothClocksSurviveARestart) {
  ASSERT_TRUE(load_sync_state(storage));
  const std::uint64_t issued = next_sync_clock(storage);
  // The received value is ahead, so the clock moves to one past it: issued + 10,000 becomes issued
  // + 10,001, the number expected in the store below.
  observe_sync_clock(storage, issued + 10'000);
  storage.sync.lock()->doc_clocks = {{"80fd32ea-fe0e-5819-85b0-4d32b5166fc1", 12}, {"other", kTop}};
  storage.sync.lock()->held_versions = {{"80fd32ea-fe0e-5819-85b0-4d32b5166fc1", {12, "0a1b"}}, {"other", {kTop, ""}}};
  // The clock, the document clocks and the held versions are saved by separate calls, and the
  // restart below needs all three.
  save_sync_clock(storage);
  save_doc_clocks(storage);
  save_held_versions(storage);
  EXPECT_EQ(entry_text(entry::kSyncDocVersions),
            R"({"80fd32ea-fe0e-5819-85b0-4d32b5166fc1":[12,"0a1b"],"other":[18446744073709551615,""]})");
  EXPECT_EQ(entry_text(entry::kSyncLastHlc), std::to_string(issued + 10'001));

  EnclaveStorage restarted(clock);
  ASSERT_TRUE(load_sync_state(restarted));
  EXPECT_EQ(sync_state(restarted), sync_state(storage));
  EXPECT_EQ(restarted.sync.lock()->doc_clocks, storage.sync.lock()->doc_clocks);
  EXPECT_EQ(restarted.sync.lock()->held_versions, storage.sync.lock()->held_versions);
}

TEST_F(SyncState, ClockValuesRiseStrictlyWhateverTheWallClockDoes) {
  // The fake clock moves only when advanced, so the three calls below fall in the same millisecond
  // and must count up from the last value.
  const std::uint64_t now = clock.unix_millis();
  // Within one millisecond: consecutive values.
  EXPECT_EQ(next_sync_clock(storage), now);
  EXPECT_EQ(next_sync_clock(storage), now + 1);
  EXPECT_EQ(next_sync_clock(storage), now + 2);

  // Values issued while the wall clock read an hour later: they go on from there, one by one,
  // until the wall clock catches up.
  set_last_hlc(now + 3'600'000);
  EXPECT_EQ(next_sync_clock(storage), now + 3'600'001);
  EXPECT_EQ(next_sync_clock(storage), now + 3'600'002);
  // Two hours are 7,200,000 ms, past the last issued now + 3,600,002, so the wall clock takes over
  // again.
  clock.advance(2h);
  EXPECT_EQ(next_sync_clock(storage), now + 7'200'000);

  // A received value ahead of the wall clock lifts the next one past it; one behind changes nothing.
  const std::uint64_t ahead = now + 9'000'000;
  observe_sync_clock(storage, ahead);
  // Observing stores the received value plus one, and the next issue adds another one. That is why
  // the value issued below is ahead + 2.
  EXPECT_EQ(last_hlc(), ahead + 1);
  observe_sync_clock(storage, now);
  EXPECT_EQ(last_hlc(), ahead + 1);
  EXPECT_EQ(next_sync_clock(storage), ahead + 2);
}

TEST_F(SyncState, AtTheTopOfTheRangeClockValuesStayThereInsteadOfWrapping) {
  // The first call reaches the top and the second repeats it. Here the strict rise gives way,
  // because wrapping to 0 would put new values behind all earlier ones.
  set_last_hlc(kTop - 1);
  EXPECT_EQ(next_sync_clock(storage), kTop);
  EXPECT_EQ(next_sync_clock(storage), kTop);
  // Lowered first so that the observed value does the lifting; adding one to it would wrap.
  set_last_hlc(5);
  observe_sync_clock(storage, kTop);
  EXPECT_EQ(last_hlc(), kTop);
  observe_sync_clock(storage, kTop - 1);
  EXPECT_EQ(last_hlc(), kTop);
  save_sync_clock(storage);
  EXPECT_EQ(entry_text(entry::kSyncLastHlc), "18446744073709551615");
}

TEST_F(SyncState, TokensAreStoredReplacedReadApartAndCleared) {
  EXPECT_EQ(text_of(sync_auth_tokens().access_token), std::nullopt);
  clear_sync_auth_tokens();  // nothing to delete: still fine

  // Written directly to leave half a pair: the token is still returned, with the credential id
  // reported as missing.
  ASSERT_TRUE(write_entry(entry::kSyncAccessToken, "only-the-token"));
  SyncAuthTokens tokens = sync_auth_tokens();
  EXPECT_EQ(text_of(tokens.access_token), "only-the-token");
  EXPECT_EQ(text_of(tokens.credential_id), std::nullopt);

  ASSERT_TRUE(set_sync_auth_token("token-1", "cred-1"));
  ASSERT_TRUE(set_sync_auth_token("token-2", "cred-2"));
  tokens = sync_auth_tokens();
  EXPECT_EQ(text_of(tokens.access_token), "token-2");
  EXPECT_EQ(text_of(tokens.credential_id), "cred-2");

  clear_sync_auth_tokens();
  // Clearing removes the entries; they are not left behind as empty strings.
  EXPECT_EQ(entry_text(entry::kSyncAccessToken), std::nullopt);
  EXPECT_EQ(entry_text(entry::kSyncCredentialId), std::nullopt);
}

// The real key store takes every value we can give it, so the one refused write comes from a
// writer that passes everything else on to it.
constexpr char kRefused[] = "Failed to write key-store entry";
// Refuses without touching the store, so the access token can be written before the pair fails,
// which leaves something to undo.
Status refuse_credential_id(std::string_view name, std::string_view text) {
  if (name == entry::kSyncCredentialId) return fail(kRefused, Error("collection is locked"));
  return write_entry(name, text);
}
Status refuse_access_token(std::string_view name, std::string_view text) {
  if (name == entry::kSyncAccessToken) return fail(kRefused, Error("collection is locked"));
  return write_entry(name, text);
}

TEST_F(SyncState, APairOfTokenWritesCutShortLeavesTheOldPair) {
  struct Case {
    const char* label;
    std::optional<std::string> old_token, old_credential;
    EntryWriter writer;
    const char* error;
  };
  // In the first case the new token must be replaced by the old one. In the second there was no
  // old token, so undoing means removing the entry, not writing an empty one.
  const Case cases[] = {
      {"second write fails after a login", "old-token", "old-cred", refuse_credential_id,
       "Failed to store sync credential ID: Failed to write key-store entry"},
      {"second write fails at the first login", std::nullopt, std::nullopt, refuse_credential_id,
       "Failed to store sync credential ID: Failed to write key-store entry"},
      {"first write fails", "old-token", "old-cred", refuse_access_token,
       "Failed to store sync access token: Failed to write key-store entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Sets both entries for each case, so leftovers from the case before cannot satisfy the
    // checks.
    put_entry(entry::kSyncAccessToken, c.old_token);
    put_entry(entry::kSyncCredentialId, c.old_credential);
    auto set = set_sync_auth_token("new-token", "new-cred", c.writer);
    ASSERT_FALSE(set);
    // The message names the step and the refused write, but not the innermost cause, "collection
    // is locked".
    EXPECT_EQ(set.error().message(), c.error);
    EXPECT_EQ(entry_text(entry::kSyncAccessToken), c.old_token);
    EXPECT_EQ(entry_text(entry::kSyncCredentialId), c.old_credential);
  }
}

}  // namespace
}  // namespace hollistern::enclave::storage
