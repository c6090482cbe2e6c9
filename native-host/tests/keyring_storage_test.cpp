// Chunked payloads in the private keyring: how payloads are split, what a reader makes of damaged or
// mixed entries, deletion, and the texts of the key store's failures.
#include "keyring_storage/keyring_storage.h"

#include <gtest/gtest.h>

#include <numeric>

#include "hollistern/codec.h"
#include "hollistern/keystore.h"
#include "host_testing/host_test_support.h"

namespace hollistern::host {
namespace {

using testing::entry_exists;

// Payloads are stored through the chunking functions, then the raw entries are inspected, damaged
// or removed by account name, and the payload is read back or its error text compared. Small
// payloads sit whole in the main entry as base64; larger ones leave a JSON header there and their
// bytes in numbered chunk entries. The tests share one keyring, so each works under a user name of
// its own to keep entries from mixing.
KeyStore& store() { return platform_key_store(); }

// Byte i is i * 31 + seed, cut to eight bits: with seed 1 the bytes start 1, 32, 63, and byte 9
// wraps from 280 to 24. Two seeds differ at every position, and chunk 1 of a split payload starts
// with 9 where chunk 0 starts with 1, so swapped or stale chunks show up.
std::vector<std::uint8_t> payload_of(std::size_t size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

// Fails the test both when the read fails and when the entry is absent, then returns an empty text
// so that the caller can go on.
std::string entry_text(const std::string& account) {
  auto read = store().read(account);
  EXPECT_TRUE(read && *read) << account;
  return read && *read ? std::string((*read)->view()) : std::string();
}

std::vector<std::uint8_t> retrieved(std::string_view user, std::string_view kind) {
  auto payload = retrieve_chunked(store(), user, kind);
  EXPECT_TRUE(payload) << (payload ? "" : fmt_storage_error(payload.error()));
  // An absent payload gives the same empty vector as a stored empty one, without a failure. Tests
  // that must tell them apart call retrieve_chunked themselves.
  if (!payload || !*payload) return {};
  return std::vector<std::uint8_t>((*payload)->data(), (*payload)->data() + (*payload)->size());
}

// An absent payload counts as a successful read, so this fails the test unless retrieve_chunked
// returns a real error.
std::string failure_of(std::string_view user, std::string_view kind) {
  auto payload = retrieve_chunked(store(), user, kind);
  EXPECT_FALSE(payload);
  return payload ? "" : fmt_storage_error(payload.error());
}

TEST(KeyringStorage, PayloadsOverTheThresholdAreSplitIntoChunksOf75000Bytes) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> chunks;  // bytes per chunk entry; none for a whole main entry
  };
  // The sizes sit on the edges: 100000 is still stored whole, 100001 is the first to split, and
  // 150000 fills two chunks exactly with no empty third.
  const Case cases[] = {
      {0, {}}, {100000, {}}, {100001, {75000, 25001}}, {150000, {75000, 75000}}, {200000, {75000, 75000, 50000}},
  };
  for (const Case& c : cases) {
    const std::string user = "split-" + std::to_string(c.size);
    const auto payload = payload_of(c.size);
    ASSERT_TRUE(store_chunked(store(), user, kSitesKind, payload)) << c.size;
    const std::string main = entry_text(main_account(user, kSitesKind));
    if (c.chunks.empty()) {
      EXPECT_EQ(main, std::string(codec::base64_encode(payload))) << c.size;
      EXPECT_EQ(main.size(), (c.size + 2) / 3 * 4) << c.size;  // 133336 characters for 100000 bytes
    } else {
      auto header = json::from_json_text<ChunkMetadata>(main);
      ASSERT_TRUE(header) << main;
      EXPECT_EQ(header->total_chunks, c.chunks.size());
      EXPECT_EQ(header->total_size.value, c.size);
      // Compares the raw text up to the digest, which fixes the key order and the lack of spaces;
      // the digest's value is not checked here.
      EXPECT_EQ(main.substr(0, main.find(",\"blake3\"")),
                "{\"total_chunks\":" + std::to_string(c.chunks.size()) + ",\"total_size\":" + std::to_string(c.size));
      std::size_t offset = 0;
      for (std::size_t i = 0; i < c.chunks.size(); ++i) {
        const std::vector<std::uint8_t> part(payload.begin() + offset, payload.begin() + offset + c.chunks[i]);
        // Each chunk is base64 of its own bytes, not a slice of one long encoding, so it can be
        // decoded alone.
        EXPECT_EQ(entry_text(chunk_account(user, kSitesKind, i)), codec::base64_encode(part))
            << c.size << " chunk " << i;
        offset += c.chunks[i];
      }
    }
    // The index one past the last chunk must be free; for a payload stored whole that is chunk 0.
    EXPECT_FALSE(entry_exists(chunk_account(user, kSitesKind, c.chunks.size()))) << c.size;
    auto back = retrieve_chunked(store(), user, kSitesKind);
    ASSERT_TRUE(back && *back) << c.size << " reads back present, also when empty";
    EXPECT_EQ(std::vector<std::uint8_t>((*back)->data(), (*back)->data() + (*back)->size()), payload);
  }
}

TEST(KeyringStorage, AccountsCarryTheKindAndTheUserUnchanged) {
  EXPECT_EQ(main_account("user1", kSitesKind), "Hollistern-Sites:user1");
  EXPECT_EQ(chunk_account("user1", kSitesKind, 0), "Hollistern-Sites:user1:chunk-0");
  EXPECT_EQ(main_account("", kSitesKind), "Hollistern-Sites:");
  // An empty user leaves two colons in a row, since no part of the account name is dropped.
  EXPECT_EQ(chunk_account("", kSitesKind, 12), "Hollistern-Sites::chunk-12");
  ASSERT_TRUE(store_chunked(store(), "", kConfigKind, payload_of(3)));
  // Looks past the KeyStore interface to the platform entry, which shows that the service name is
  // "Hollistern".
  EXPECT_TRUE(keystore::exists("Hollistern", "Hollistern-Config:").value_or(false));
}

TEST(KeyringStorage, ASmallerStoreRemovesTheChunksOfALargerOne) {
  const std::string user = "shrink";
  ASSERT_TRUE(store_chunked(store(), user, kSitesKind, payload_of(200000)));
  ASSERT_TRUE(entry_exists(chunk_account(user, kSitesKind, 2)));
  ASSERT_TRUE(store_chunked(store(), user, kSitesKind, payload_of(1000, 7)));
  EXPECT_EQ(retrieved(user, kSitesKind), payload_of(1000, 7));
  // The 200000 bytes took chunks 0 to 2, and a payload stored whole in the main entry must leave
  // none of them.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(entry_exists(chunk_account(user, kSitesKind, i))) << i;

  // Here both stores are split: 300000 bytes take four chunks and 150000 take two, so chunks 2 and
  // 3 must go while 0 and 1 are overwritten.
  ASSERT_TRUE(store_chunked(store(), user, kSitesKind, payload_of(300000)));
  ASSERT_TRUE(store_chunked(store(), user, kSitesKind, payload_of(150000, 9)));
  EXPECT_EQ(retrieved(user, kSitesKind), payload_of(150000, 9));
  EXPECT_TRUE(entry_exists(chunk_account(user, kSitesKind, 1)));
  for (std::size_t i = 2; i < 4; ++i) EXPECT_FALSE(entry_exists(chunk_account(user, kSitesKind, i))) << i;
}

TEST(KeyringStorage, DamagedOrMixedEntriesAreRefusedWithTheirTexts) {
  const std::string user = "damaged";
  const std::string main = main_account(user, kSitesKind);

  ASSERT_TRUE(store_chunked(store(), user, kSitesKind, payload_of(200000)));
  ASSERT_TRUE(store().remove(chunk_account(user, kSitesKind, 1)));
  EXPECT_EQ(failure_of(user, kSitesKind), "Keyring error: No matching entry found in secure storage");

  // A chunk of the right length but another store's content: the digest tells them apart.
  ASSERT_TRUE(store_chunked(store(), user, kSitesKind, payload_of(200000)));
  // The replacement is also 75000 bytes long, so the total still matches the header.
  ASSERT_TRUE(store().write(chunk_account(user, kSitesKind, 1), codec::base64_encode(payload_of(75000, 99))));
  EXPECT_EQ(failure_of(user, kSitesKind), "Invalid chunk: content does not match its metadata");

  // Headers written without the digest (older hosts) are read on length alone.
  ASSERT_TRUE(store_chunked(store(), user, kSitesKind, payload_of(200000)));
  // Replaces the header alone; the three chunks from the store above stay in place.
  ASSERT_TRUE(store().write(main, R"({"total_chunks":3,"total_size":200000})"));
  EXPECT_EQ(retrieved(user, kSitesKind), payload_of(200000));
  // The last chunk should hold 50000 bytes, so one byte less brings the total to 199999 against
  // the header's 200000.
  ASSERT_TRUE(store().write(chunk_account(user, kSitesKind, 2), codec::base64_encode(payload_of(49999))));
  EXPECT_EQ(failure_of(user, kSitesKind), "Missing chunk: expected 3, got 2");

  // No chunks and no bytes is a valid empty payload, and the chunk entries still lying in the
  // store are ignored. A size of 5 with no chunks contradicts itself and is refused.
  ASSERT_TRUE(store().write(main, R"({"total_chunks":0,"total_size":0})"));
  EXPECT_EQ(retrieved(user, kSitesKind), std::vector<std::uint8_t>{});
  ASSERT_TRUE(store().write(main, R"({"total_chunks":0,"total_size":5})"));
  EXPECT_EQ(failure_of(user, kSitesKind), "Missing chunk: expected 0, got 0");

  // This is no JSON header, so it is decoded as base64, where "!" (byte 33) at offset 3 is the
  // first bad character.
  ASSERT_TRUE(store().write(main, "abc!"));
  EXPECT_EQ(failure_of(user, kSitesKind), "Invalid chunk: Invalid byte 33, offset 3.");
  // These bytes are not valid UTF-8, so the entry fails as a key store error before its content is
  // looked at.
  ASSERT_TRUE(store().write(main, "\xff\xfe"));
  EXPECT_EQ(failure_of(user, kSitesKind), "Keyring error: Password cannot be UTF-8 encoded");
}

TEST(KeyringStorage, ReadingWithoutAMainEntryGivesNothingEvenWithChunksLeft) {
  const std::string user = "no-main";
  ASSERT_TRUE(store_chunked(store(), user, kConfigKind, payload_of(200000)));
  ASSERT_TRUE(store().remove(main_account(user, kConfigKind)));
  auto payload = retrieve_chunked(store(), user, kConfigKind);
  // The main entry alone decides whether a payload exists: the read succeeds and holds nothing,
  // although three chunks remain.
  ASSERT_TRUE(payload);
  EXPECT_FALSE(*payload);
  // A delete still clears the chunks the main entry no longer names.
  ASSERT_TRUE(delete_chunked(store(), user, kConfigKind));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_FALSE(entry_exists(chunk_account(user, kConfigKind, i)));
  EXPECT_TRUE(delete_chunked(store(), "never-stored", kConfigKind));
}

// The real key store does not refuse to remove one entry while it removes others; this one does,
// for the main entries only.
class MainEntryKeptStore final : public KeyStore {
 public:
  Result<std::optional<SecretBuffer>> read(std::string_view account) override { return store().read(account); }
  Status write(std::string_view account, std::string_view text) override { return store().write(account, text); }
  Result<bool> remove(std::string_view account) override {
    // Chunk accounts contain ":chunk-" and main accounts do not, so this refuses the main entry
    // and lets chunk removals through.
    if (account.find(":chunk-") == std::string_view::npos) {
      return fail("Failed to remove key-store entry", Error("The item is locked"));
    }
    return store().remove(account);
  }
};

TEST(KeyringStorage, AFailedRemovalOfTheMainEntryKeepsThePayloadWhole) {
  const std::string user = "kept";
  ASSERT_TRUE(store_chunked(store(), user, kSitesKind, payload_of(200000)));
  MainEntryKeptStore refusing;
  auto deleted = delete_chunked(refusing, user, kSitesKind);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(fmt_storage_error(deleted.error()), "Keyring error: Platform secure storage failure: The item is locked");
  // Reading back all 200000 bytes through the real store shows that no chunk was removed. Deletion
  // must therefore take the main entry first and stop if that fails; otherwise a header would be
  // left naming chunks that are gone.
  EXPECT_EQ(retrieved(user, kSitesKind), payload_of(200000));
}

TEST(KeyringStorage, PurgeDeletesAllThreeKinds) {
  const std::string user = "purge";
  ASSERT_TRUE(store_chunked(store(), user, kConfigKind, payload_of(10)));
  // At 150000 bytes this kind is split, so the purge has chunk entries to clear as well as main
  // ones.
  ASSERT_TRUE(store_chunked(store(), user, kSitesKind, payload_of(150000)));
  ASSERT_TRUE(store_sync_tracker_blob(store(), user, "{}"));
  const PurgeResult result = purge_all_data(store(), user);
  EXPECT_TRUE(result.config_deleted && result.sites_deleted && result.sync_tracker_deleted);
  EXPECT_TRUE(result.errors.empty());
  for (std::string_view kind : {kConfigKind, kSitesKind, kSyncTrackerKind}) {
    EXPECT_FALSE(entry_exists(main_account(user, kind))) << kind;
    EXPECT_FALSE(entry_exists(chunk_account(user, kind, 0))) << kind;
  }
  EXPECT_TRUE(purge_all_data(store(), user).errors.empty()) << "nothing left to delete is no error";
}

TEST(KeyringStorage, TheTrackerTextReplacesBytesThatAreNotUtf8) {
  const std::string user = "lossy";
  const std::string raw = "{\"a\":\"\xff\"}";
  // Stored as bytes, because 0xFF cannot occur in valid UTF-8. The entry itself holds base64, so
  // the key store accepts it and the bad byte appears after decoding.
  ASSERT_TRUE(store_chunked(store(), user, kSyncTrackerKind, crypto::bytes_of(raw)));
  auto text = load_sync_tracker_blob(store(), user);
  ASSERT_TRUE(text && *text);
  // The single bad byte becomes U+FFFD, which is the three bytes EF BF BD; the text around it is
  // unchanged.
  EXPECT_EQ(**text, "{\"a\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace hollistern::host
