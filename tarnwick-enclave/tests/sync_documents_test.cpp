// Sync documents between two daemons set up with the same answers (and one with other answers),
// in the private key store and data directory: ids and key against independent tools, what is
// built and filtered, what applies and what is skipped, clocks, deletion markers, limits, a store
// that cannot be saved, the state after a restart, and applies that run at the same time.
#include "storage/sync_documents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "crypto/blob.h"
#include "enclave_testing/keyring_seam.h"
#include "enclave_testing/sample_answers.h"
#include "hollistern/codec.h"
#include "hollistern/testing/fake_clock.h"
#include "hollistern/testing/support.h"
#include "storage/files.h"
#include "storage/keyring.h"
#include "storage/lifecycle.h"
#include "storage/notes.h"
#include "storage/passkey_store.h"
#include "storage/site_metadata.h"
#include "storage/sync_state.h"
#include "storage/usernames.h"

namespace hollistern::enclave::storage {
namespace {

using enclave::testing::RecordingKeyring;
using Clocks = std::map<std::string, std::uint64_t>;
using Keys = std::vector<std::string>;

// Passes encrypted documents from one in-memory device to another and checks what each keeps. A
// build turns records into documents with clock values; an apply opens them, merges what is newer,
// saves the changed stores and remembers the clock value per document. Sender and receiver hold
// the same answers and so share a key, while the stranger holds others. All use one fake clock and
// one key store, so restarts are played by a new storage that loads the saved state. The helpers
// fill the stores directly in memory, without saving.
constexpr char kSiteA[] = "a.com#0";
constexpr char kSiteB[] = "b.com#1";
constexpr char kNote[] = "a.com#alice";

// The argument goes into the flags, the last byte of the TOTP secret and the password counter, so
// records made from different values differ in several fields and a partial merge would show.
SiteMetadata site(std::uint8_t flags) {
  SiteMetadata m;
  m.flags = flags;
  m.length_override = 20;
  m.username_ids = {0};
  m.usernames = {"alice"};
  m.totp_configs["alice"] = TotpConfig{SecretBytes{1, 2, 3, flags}, TotpAlgorithm::SHA256, 6, 30, "Issuer", "alice"};
  m.password_counters["alice"] = flags;
  return m;
}

// The number n fills the credential id, the public key and the user handle, so one value names a
// whole credential. The creation time is fixed, which makes two calls with equal arguments give
// equal records.
PasskeyCredential passkey(std::uint8_t n, std::string rp_id, std::uint32_t counter) {
  PasskeyCredential p;
  p.credential_id = Bytes(16, n);
  p.public_key = Bytes(65, n);
  // Has to come before rp_id is moved from on the next line, or the site could end up empty.
  p.site = rp_id;
  p.rp_id = std::move(rp_id);
  p.user_handle = {n};
  p.username = "alice";
  p.version = 1;
  p.counter = counter;
  p.created_at = 1'700'000'000;
  return p;
}

// Constants in one source file are initialised in the order they are written, so this one must
// stay above kPasskeyDoc, which uses it.
const std::string kPasskeyKey = passkey_store_key(Bytes(16, 1));
const std::string kPortalPasskeyKey = passkey_store_key(Bytes(16, 2));

// Maps a site's store key to its document id. The id depends only on the record key, which is why
// two devices give the same record the same id.
std::string site_doc(std::string_view key) { return sync_document_id(kSiteMetadataRecordPrefix + std::string(key)); }
const std::string kRegistryDoc = sync_document_id(kUsernameRegistryRecordKey);
const std::string kNoteDoc = sync_document_id(kNoteRecordPrefix + std::string(kNote));
const std::string kPasskeyDoc = sync_document_id(kPasskeyRecordPrefix + kPasskeyKey);

// The full set of records of the sending device, one of each kind plus the portal passkey.
void fill_sender(EnclaveStorage& s) {
  *s.site_metadata.lock() = {{kSiteA, site(1)}, {kSiteB, site(2)}};
  *s.username_registry.lock() = {{0, "alice"}, {1, "bob"}};
  *s.notes.lock() = {{kNote, "from the sender"}};
  *s.passkeys.lock() = {{kPasskeyKey, passkey(1, "example.com", 7)}, {kPortalPasskeyKey, passkey(2, kPortalHost, 3)}};
}

// A receiving device with its own versions of some of the same records, and no b.com.
void fill_receiver(EnclaveStorage& s) {
  *s.site_metadata.lock() = {{kSiteA, site(9)}};
  *s.username_registry.lock() = {{0, "alice-here"}, {2, "carol"}};
  *s.notes.lock() = {{kNote, "local text"}};
  *s.passkeys.lock() = {{kPasskeyKey, passkey(1, "example.com", 99)}};
}

// Keeps the order of the documents, so a comparison of ids also checks the order of the build.
std::vector<std::string> ids_of(const std::vector<SyncDocument>& documents) {
  std::vector<std::string> ids;
  for (const auto& d : documents) ids.push_back(d.doc_uuid);
  return ids;
}

// Needs a storage that holds set-up data. The key comes from the storage's master key, so devices
// with the same answers get the same one.
SecretBuffer sync_key_of(EnclaveStorage& s) {
  auto storage_key = retrieve_master_key(s);
  EXPECT_TRUE(storage_key && *storage_key);
  return derive_sync_key((*storage_key)->span());
}

// A document of `record_key` whose plaintext is given as it is.
SyncDocument craft(EnclaveStorage& s, std::string_view record_key, std::string_view plaintext, std::uint64_t hlc) {
  // Encrypts under the key of the given storage. Tests craft with the sender and apply to the
  // receiver, which can open the result because both hold the same answers.
  auto blob = encrypt_blob(sync_key_of(s).span(), crypto::bytes_of(plaintext));
  EXPECT_TRUE(blob);
  return SyncDocument{sync_document_id(record_key), *blob, hlc, "crafted", kSyncDocumentVersion, false};
}

// A failed read and a missing entry both give nullopt.
std::optional<std::string> stored_text(std::string_view name) {
  auto value = read_entry(name);
  if (!value || !*value) return std::nullopt;
  return std::string((*value)->view());
}

class SyncDocumentsTest : public ::testing::Test {
 protected:
  // The key store and the data directory outlive a single test, so everything is cleared before
  // the three devices get their set-up data. The node ids are fixed so that a document's origin
  // can be compared with a known text.
  void SetUp() override {
    EnclaveStorage scratch;
    ASSERT_TRUE(clear_all(scratch));
    ASSERT_TRUE(hold_passphrase_data(sender, answers));
    ASSERT_TRUE(hold_passphrase_data(receiver, answers));
    ASSERT_TRUE(hold_passphrase_data(stranger, testing::sample_answers("978-1-86197-876-9")));
    sender.sync.lock()->node_id = std::string(32, 'a');
    receiver.sync.lock()->node_id = std::string(32, 'b');
  }

  // A failed build is recorded and then gives an empty list, so the test goes on instead of
  // reading a missing value.
  std::vector<SyncDocument> build(EnclaveStorage& s, const Keys& keys = {}) {
    auto built = build_sync_documents(s, keys);
    EXPECT_TRUE(built) << built.error().chain();
    return built ? *built : std::vector<SyncDocument>{};
  }

  SyncApplyCounts apply(EnclaveStorage& s, const std::vector<SyncDocument>& documents) {
    auto applied = apply_sync_documents(s, documents);
    EXPECT_TRUE(applied) << applied.error().chain();
    if (!applied) return {};
    // Each document must be counted exactly once, as applied or as skipped; this is checked on
    // every apply made through this helper.
    EXPECT_EQ(applied->applied + applied->skipped, documents.size());
    return *applied;
  }

  // Returns a copy, so the lock is not held while the test compares.
  Clocks doc_clocks(EnclaveStorage& s) { return s.sync.lock()->doc_clocks; }

  PassphraseData answers = testing::sample_answers();
  hollistern::testing::FakeClock clock;
  // The clock is declared above the storages that are built on it, so it also outlives them.
  EnclaveStorage sender{clock}, receiver{clock}, stranger{clock};
};

TEST_F(SyncDocumentsTest, IdsAndTheSyncKeyAgreeWithIndependentTools) {
  // Python's uuid.uuid5(uuid.NAMESPACE_URL, "hollistern.app/sync") and uuid5 of it and the names.
  EXPECT_EQ(codec::uuid_to_text(sync_namespace()), "85b694fb-2c78-5bef-977e-555288a278d7");
  EXPECT_EQ(kRegistryDoc, "80fd32ea-fe0e-5819-85b0-4d32b5166fc1");
  EXPECT_EQ(site_doc(kSiteA), "cfd315e4-de77-5d7a-a644-eeb2ad398cb3");
  EXPECT_EQ(kNoteDoc, "5dbdd292-a0f1-5d6e-b729-2784de37c1e1");

  auto storage_key = retrieve_master_key(sender);
  ASSERT_TRUE(storage_key && *storage_key);
  // The tool gets the raw key bytes on its standard input, and the context text must equal the one
  // derive_sync_key uses. 64 hex digits are the 32 bytes of the key.
  const auto b3sum = hollistern::testing::run_command({"b3sum", "--derive-key", "hollistern.app/sync-v1", "--no-names"},
                                                      std::string((*storage_key)->view()));
  ASSERT_EQ(b3sum.status, 0);
  EXPECT_EQ(codec::hex_encode(derive_sync_key((*storage_key)->span()).span()), b3sum.out.substr(0, 64));
}

TEST_F(SyncDocumentsTest, BuildsEveryRecordButThePortalPasskeyInStoreOrderWithRisingClocks) {
  fill_sender(sender);
  const auto documents = build(sender);
  // Sites come first, then the registry, the notes and the passkeys. The sender holds six records,
  // but the portal's passkey is left out, so five documents remain.
  EXPECT_EQ(ids_of(documents), (Keys{site_doc(kSiteA), site_doc(kSiteB), kRegistryDoc, kNoteDoc, kPasskeyDoc}));

  const std::vector<SecretString> plaintexts = {write_site_metadata(site(1)), write_site_metadata(site(2)),
                                                SecretString(R"({"usernames":[[0,"alice"],[1,"bob"]]})"),
                                                SecretString(R"("from the sender")"),
                                                write_passkey_credential(passkey(1, "example.com", 7))};
  const SecretBuffer key = sync_key_of(sender);
  for (std::size_t i = 0; i < documents.size(); ++i) {
    SCOPED_TRACE(i);
    const SyncDocument& d = documents[i];
    EXPECT_EQ(d.encrypted_data.front(), kBlobVersion1);
    auto plain = decrypt_blob(key.span(), d.encrypted_data);
    ASSERT_TRUE(plain);
    // The decrypted text is compared byte for byte, so a change to how a record is written fails
    // here too.
    EXPECT_EQ(plain->view(), plaintexts[i]);
    EXPECT_EQ(d.node_id, std::string(32, 'a'));
    EXPECT_EQ(d.version, 1u);
    EXPECT_FALSE(d.deleted);
    if (i > 0) {
      // Values rise strictly even though the fake clock stands still during the build.
      EXPECT_GT(d.hlc_timestamp, documents[i - 1].hlc_timestamp);
    }
  }
  // With no earlier value to stay ahead of, the first document takes the clock's own milliseconds.
  EXPECT_EQ(documents.front().hlc_timestamp, clock.unix_millis());
  EXPECT_EQ(stored_text(entry::kSyncLastHlc), std::to_string(documents.back().hlc_timestamp));
  EXPECT_TRUE(doc_clocks(sender).empty());  // what was sent is not remembered
}

// The second case names the note twice and before the site, yet gives each document once and the
// site first: the order is that of the stores, not of the keys. Keys that differ in case or lack
// the part after # match nothing, and the portal's passkey cannot be had even by name.
TEST_F(SyncDocumentsTest, KeysSelectRecordsByExactRecordKey) {
  fill_sender(sender);
  struct Case {
    Keys keys;
    Keys ids;
  };
  const Case cases[] = {
      {{"username_registry"}, {kRegistryDoc}},
      {{"note:a.com#alice", "note:a.com#alice", "site_meta:b.com#1"}, {site_doc(kSiteB), kNoteDoc}},
      {{"passkey:" + kPasskeyKey, "passkey:" + kPortalPasskeyKey}, {kPasskeyDoc}},
      {{"passkey:" + kPortalPasskeyKey}, {}},
      {{"Username_Registry", "site_meta:a.com", "nothing"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    const std::uint64_t before = sync_state(sender).last_hlc;
    const auto documents = build(sender, c.keys);
    EXPECT_EQ(ids_of(documents), c.ids);
    if (!documents.empty()) {
      // Holds because each case that builds something names records no earlier case has built; a
      // record sent before would go out under its old value.
      EXPECT_GT(documents.front().hlc_timestamp, before);
    }
    // Saved even when nothing was built.
    ASSERT_TRUE(remove_entry(entry::kSyncLastHlc));
    // The entry was just removed, so finding it again proves that this build wrote it, also for
    // the cases that select nothing.
    build(sender, c.keys);
    EXPECT_EQ(stored_text(entry::kSyncLastHlc), std::to_string(sync_state(sender).last_hlc));
  }
  // With nothing stored at all, the registry is still there to send.
  EXPECT_EQ(ids_of(build(receiver)), (Keys{kRegistryDoc}));
}

// Drops the order and keeps the clock value for each id, which lets a test change one expected
// value and compare the rest unchanged.
std::map<std::string, std::uint64_t> clocks_of(const std::vector<SyncDocument>& documents) {
  std::map<std::string, std::uint64_t> clocks;
  for (const auto& d : documents) clocks[d.doc_uuid] = d.hlc_timestamp;
  return clocks;
}

// A record goes out under the clock value of the version it holds until its content changes, also
// after a restart; only a change takes a fresh value.
TEST_F(SyncDocumentsTest, EveryBuildHasTheSameIdsAndFreshCiphertextAndANewClockValueOnlyForAChange) {
  fill_sender(sender);
  const auto first = build(sender);
  // Without this step a fresh value could lie close to the old one; five seconds make any wrongly
  // renewed value stand out.
  clock.advance(std::chrono::seconds(5));
  const auto second = build(sender);
  EXPECT_EQ(ids_of(first), ids_of(second));
  // The ids and contents are equal, so only fresh encryption can make the blobs differ. Equality
  // of blobs therefore cannot be used to detect a change.
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_NE(first[i].encrypted_data, second[i].encrypted_data);
  EXPECT_EQ(clocks_of(second), clocks_of(first));

  sender.notes.lock()->at(kNote) = "changed";
  const auto third = build(sender);
  auto expected = clocks_of(first);
  // Five seconds on, the clock is ahead of the values handed out in the first build, so the
  // changed note takes the clock's milliseconds directly.
  expected[kNoteDoc] = clock.unix_millis();
  EXPECT_EQ(clocks_of(third), expected);

  EnclaveStorage restarted(clock);
  ASSERT_TRUE(hold_passphrase_data(restarted, answers));
  fill_sender(restarted);
  // The restarted device must hold the same text as the last version sent, or the note would count
  // as changed and take a new value.
  restarted.notes.lock()->at(kNote) = "changed";
  // Only the sync state comes from the key store here; the records were filled in by hand. The
  // values kept by the next build therefore depend on what was saved about each sent version.
  ASSERT_TRUE(load_sync_state(restarted));
  clock.advance(std::chrono::seconds(5));
  EXPECT_EQ(clocks_of(build(restarted)), expected);
}

// The receiving device sends what it took under the sender's clock value, so its next push cannot
// outdate the sender's version at the portal; a registry that merged into something new is a change.
TEST_F(SyncDocumentsTest, ADeviceThatSendsAReceivedVersionOnKeepsItsClockValue) {
  fill_receiver(receiver);
  const auto own = build(receiver);  // the receiver's earlier versions
  // Puts the sender's values above those of the receiver's own build, so its versions win.
  clock.advance(std::chrono::seconds(5));
  fill_sender(sender);
  const auto sent = build(sender);
  // Site a.com, the registry, the note and the passkey apply. b.com is the one skipped, because
  // the receiver has no such site.
  EXPECT_EQ(apply(receiver, sent), (SyncApplyCounts{4, 1}));
  clock.advance(std::chrono::seconds(5));
  const auto again = clocks_of(build(receiver));
  const auto from_sender = clocks_of(sent);
  for (const auto& doc : {site_doc(kSiteA), kNoteDoc, kPasskeyDoc}) EXPECT_EQ(again.at(doc), from_sender.at(doc));
  // Five more seconds have passed since the apply, so the clock's present value shows that the
  // merged registry was stamped by this build and not by the sender.
  EXPECT_EQ(again.at(kRegistryDoc), clock.unix_millis());  // alice-here, bob and carol: new content
  EXPECT_LT(own.back().hlc_timestamp, sent.front().hlc_timestamp);
}

TEST_F(SyncDocumentsTest, NothingIsBuiltOrAppliedWithoutLiveSetUpData) {
  fill_sender(sender);
  const auto documents = build(sender);
  EnclaveStorage unconfigured(clock);
  // Set-up data is still held but its session key is gone, which must give another error than a
  // storage that was not set up at all.
  receiver.session.lock()->session_key.reset();  // the session lapsed
  struct Case {
    EnclaveStorage* storage;
    const char* build_error;
    const char* apply_error;
  };
  const Case cases[] = {
      {&unconfigured, "No passphrase configured — cannot build sync documents",
       "No passphrase configured — cannot apply sync documents"},
      {&receiver, "SESSION_EXPIRED", "SESSION_EXPIRED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build_error);
    const SyncStateReport before = sync_state(*c.storage);
    auto built = build_sync_documents(*c.storage, {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.build_error);
    auto applied = apply_sync_documents(*c.storage, documents);
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.apply_error);
    // A refused call must not even take notice of the clock values in the delivery, so the whole
    // sync state is compared with the one before it.
    EXPECT_EQ(sync_state(*c.storage), before);
    EXPECT_TRUE(doc_clocks(*c.storage).empty());
  }
}

TEST_F(SyncDocumentsTest, AnotherDeviceAppliesWhatItAlreadyHasAndRemembersItAcrossARestart) {
  fill_sender(sender);
  fill_receiver(receiver);
  const auto documents = build(sender);

  EXPECT_EQ(apply(receiver, documents), (SyncApplyCounts{4, 1}));
  EXPECT_EQ(*receiver.site_metadata.lock(), (std::map<std::string, SiteMetadata>{{kSiteA, site(1)}}));
  // The registry merges by id: the local name for 0 stays, 1 is added from the sender, and 2 is
  // kept although the sender does not have it.
  EXPECT_EQ(username_registry(receiver), (UsernameMap{{0, "alice-here"}, {1, "bob"}, {2, "carol"}}));
  EXPECT_EQ(*receiver.notes.lock(), (NotesMap{{kNote, "from the sender"}}));
  // The counter goes down from 99 to 7. Neither the higher counter nor any other local field
  // survives when the document's clock value is newer.
  EXPECT_EQ(receiver.passkeys.lock()->at(kPasskeyKey).counter, 7u);  // replaced whole
  // Index 1, the skipped b.com, is missing on purpose: a recorded value would keep the same
  // document from applying once the site exists.
  const Clocks applied_clocks{{site_doc(kSiteA), documents[0].hlc_timestamp},
                              {kRegistryDoc, documents[2].hlc_timestamp},
                              {kNoteDoc, documents[3].hlc_timestamp},
                              {kPasskeyDoc, documents[4].hlc_timestamp}};
  EXPECT_EQ(doc_clocks(receiver), applied_clocks);
  // The clock ends one past the highest value received, so the next change made here sorts after
  // all of them.
  EXPECT_EQ(sync_state(receiver).last_hlc, documents.back().hlc_timestamp + 1);  // each value observed

  // Every merged store was saved: a restarted daemon reads the merged records and the clocks.
  EnclaveStorage restarted(clock);
  ASSERT_TRUE(hold_passphrase_data(restarted, answers));
  ASSERT_TRUE(load_site_metadata(restarted));
  ASSERT_TRUE(load_username_registry(restarted));
  ASSERT_TRUE(load_notes_vault(restarted));
  ASSERT_TRUE(load_passkeys(restarted));
  ASSERT_TRUE(load_sync_state(restarted));
  EXPECT_EQ(*restarted.site_metadata.lock(), *receiver.site_metadata.lock());
  EXPECT_EQ(username_registry(restarted), username_registry(receiver));
  EXPECT_EQ(*restarted.notes.lock(), *receiver.notes.lock());
  // Compared in written form, which covers all the stored fields of the credential at once.
  EXPECT_EQ(write_passkey_credential(restarted.passkeys.lock()->at(kPasskeyKey)),
            write_passkey_credential(passkey(1, "example.com", 7)));
  EXPECT_EQ(doc_clocks(restarted), applied_clocks);
  EXPECT_EQ(sync_state(restarted).last_hlc, sync_state(receiver).last_hlc);

  // The same delivery again: only the site created here since then applies.
  ASSERT_TRUE(set_site_metadata(restarted, kSiteB, SiteMetadata{}));
  // b.com exists now and has no recorded clock value, so its document applies; the other four have
  // equal values and are skipped.
  EXPECT_EQ(apply(restarted, documents), (SyncApplyCounts{1, 4}));
  EXPECT_EQ(restarted.site_metadata.lock()->at(kSiteB), site(2));
  // The value recorded by the previous apply now blocks b.com as well.
  EXPECT_EQ(apply(restarted, documents), (SyncApplyCounts{0, 5}));
}

TEST_F(SyncDocumentsTest, DocumentsThatDoNotOpenAreSkippedAndTheRestStillApplies) {
  fill_sender(sender);
  fill_receiver(receiver);
  fill_sender(stranger);
  // The registry is at index 0 and the note at index 1, which the damaged copies and checks below
  // rely on.
  const auto ours = build(sender, {"username_registry", "note:a.com#alice"});
  const auto foreign = build(stranger, {"note:a.com#alice"});  // same id, other answers
  ASSERT_EQ(ids_of(foreign), (Keys{kNoteDoc}));
  // Damaged copies of the note's document, ahead of it, so each is opened.
  SyncDocument plain_json = ours[1];
  // The first byte is a brace and not the blob version, so data that looks like plain JSON is not
  // accepted in place of a blob.
  plain_json.encrypted_data = Bytes(40, '{');
  SyncDocument cut_short = ours[1];
  // Shortened to kMinV1BlobSize bytes and not below it.
  cut_short.encrypted_data.resize(kMinV1BlobSize);
  SyncDocument tampered = ours[1];
  // One flipped bit at the end is enough to make the decryption fail.
  tampered.encrypted_data.back() ^= 1;

  SyncDocument newer_foreign = foreign[0];
  newer_foreign.hlc_timestamp = ours[1].hlc_timestamp + 1;  // would win if it were read
  const std::vector<SyncDocument> delivery{ours[0], plain_json, cut_short, tampered, ours[1], newer_foreign};
  // The registry and the intact note apply; the three damaged copies and the foreign one are
  // skipped. The copies carry the note's own clock value, so recording it for any of them would
  // have blocked the good document behind them.
  EXPECT_EQ(apply(receiver, delivery), (SyncApplyCounts{2, 4}));
  EXPECT_EQ(receiver.notes.lock()->at(kNote), "from the sender");
  EXPECT_EQ(doc_clocks(receiver), (Clocks{{kRegistryDoc, ours[0].hlc_timestamp}, {kNoteDoc, ours[1].hlc_timestamp}}));
  // The call went to its end: the clock and the map are saved.
  EXPECT_EQ(stored_text(entry::kSyncLastHlc), std::to_string(newer_foreign.hlc_timestamp + 1));
  EXPECT_EQ(stored_text(entry::kSyncKeyHlc), write_doc_clocks(doc_clocks(receiver)));
}

TEST_F(SyncDocumentsTest, OfTwoVersionsOfADocumentTheHigherClockValueWins) {
  fill_receiver(receiver);
  const SyncDocument older = craft(sender, "note:a.com#alice", R"("older")", 1000);
  const SyncDocument newer = craft(sender, "note:a.com#alice", R"("newer")", 2000);
  struct Case {
    std::vector<SyncDocument> delivery;
    SyncApplyCounts counts;
  };
  // With the newer one first, the older is skipped, giving 1 and 1. With the older one first, both
  // apply in turn, giving 2 and 0. The final text is the same.
  const Case cases[] = {{{newer, older}, {1, 1}}, {{older, newer}, {2, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counts.applied);
    // Forgets the 2000 recorded by the case before; otherwise both documents would be skipped in
    // the second case.
    receiver.sync.lock()->doc_clocks.clear();
    EXPECT_EQ(apply(receiver, c.delivery), c.counts);
    EXPECT_EQ(receiver.notes.lock()->at(kNote), "newer");
    EXPECT_EQ(doc_clocks(receiver), (Clocks{{kNoteDoc, 2000}}));
  }
}

TEST_F(SyncDocumentsTest, ADeletionMarkerOnlyRecordsItsClockValue) {
  fill_receiver(receiver);
  // A marker carries no data, so there is nothing to open; its id, its clock value and the deleted
  // flag are all it needs.
  const SyncDocument marker{kNoteDoc, {}, 5000, std::string(32, 'a'), kSyncDocumentVersion, true};
  EXPECT_EQ(apply(receiver, {marker}), (SyncApplyCounts{1, 0}));
  // The note stays here although the marker counts as applied.
  EXPECT_EQ(receiver.notes.lock()->at(kNote), "local text");
  EXPECT_EQ(doc_clocks(receiver), (Clocks{{kNoteDoc, 5000}}));

  // An equal value does not win. 5000 is skipped against the recorded 5000, and 5001 is the first
  // to apply.
  EXPECT_EQ(apply(receiver, {craft(sender, "note:a.com#alice", R"("same clock")", 5000)}), (SyncApplyCounts{0, 1}));
  EXPECT_EQ(apply(receiver, {craft(sender, "note:a.com#alice", R"("later")", 5001)}), (SyncApplyCounts{1, 0}));
  EXPECT_EQ(receiver.notes.lock()->at(kNote), "later");

  // A document skipped for its clock value still moves the clock.
  const std::uint64_t ahead = clock.unix_millis() + 10'000'000;
  // Recording the same value beforehand makes the next document lose the comparison, which
  // separates the skip from the moving of the clock.
  receiver.sync.lock()->doc_clocks[kNoteDoc] = ahead;
  EXPECT_EQ(apply(receiver, {craft(sender, "note:a.com#alice", R"("ahead")", ahead)}), (SyncApplyCounts{0, 1}));
  EXPECT_EQ(sync_state(receiver).last_hlc, ahead + 1);
}

TEST_F(SyncDocumentsTest, ContentThatCannotBeTakenIsSkippedAndTriedAgainNextTime) {
  fill_receiver(receiver);
  std::string thirteen_lines;
  // The doubled backslash puts the two characters of a JSON escape into the text, so the parsed
  // note holds 13 line feeds while the JSON itself stays valid.
  for (int i = 0; i < 13; ++i) thirteen_lines += "x\\n";
  struct Case {
    const char* label;
    std::string record_key;
    std::string plaintext;
  };
  const Case cases[] = {
      {"site metadata that is not a record", "site_meta:a.com#0", R"({"flags":1})"},
      {"site metadata with trailing text", "site_meta:a.com#0",
       std::string(write_site_metadata(site(1)).view()) + " x"},
      {"a registry that is not one", "username_registry", R"({"names":[]})"},
      {"a note that is no JSON string", "note:a.com#alice", "note"},
      {"a note over the line limit", "note:a.com#alice", "\"" + thirteen_lines + "\""},
      {"a passkey under another credential's key", "passkey:" + kPasskeyKey,
       std::string(write_passkey_credential(passkey(5, "example.com", 1)).view())},
  };
  // The copy is taken before any case runs, because a bad site document must leave the existing
  // site whole.
  const auto site_before = *receiver.site_metadata.lock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case uses the clock value 100. Since a skipped document records nothing, the valid
    // note further down can still apply with that same value.
    EXPECT_EQ(apply(receiver, {craft(sender, c.record_key, c.plaintext, 100)}), (SyncApplyCounts{0, 1}));
  }
  EXPECT_EQ(*receiver.site_metadata.lock(), site_before);
  EXPECT_EQ(username_registry(receiver), (UsernameMap{{0, "alice-here"}, {2, "carol"}}));
  EXPECT_EQ(receiver.notes.lock()->at(kNote), "local text");
  EXPECT_EQ(receiver.passkeys.lock()->at(kPasskeyKey).counter, 99u);
  // A recorded value here would stop a later delivery of the same document from being tried.
  EXPECT_TRUE(doc_clocks(receiver).empty());

  // An empty note text is taken: it removes the note here.
  EXPECT_EQ(apply(receiver, {craft(sender, "note:a.com#alice", R"("")", 100)}), (SyncApplyCounts{1, 0}));
  EXPECT_TRUE(receiver.notes.lock()->empty());
}

TEST_F(SyncDocumentsTest, TheRegistryGainsOnlyNewIdsAndStaysWithinSixteenNames) {
  UsernameMap here;
  // Fills ids 0 to 13, which leaves room for two more names.
  for (std::uint8_t id = 0; id < 14; ++id) here[id] = "local" + std::to_string(id);
  *receiver.username_registry.lock() = here;
  *sender.username_registry.lock() = {{0, "renamed"}, {14, "n14"}, {15, "n15"}, {16, "n16"}, {200, "n200"}};
  // Of the five names sent, 14 and 15 are taken; "renamed" loses to the local name for id 0, and
  // 16 and 200 are left out. The document still counts as applied, although only part of it was
  // used.
  EXPECT_EQ(apply(receiver, build(sender, {"username_registry"})), (SyncApplyCounts{1, 0}));
  here[14] = "n14";
  here[15] = "n15";
  EXPECT_EQ(username_registry(receiver), here);
}

TEST_F(SyncDocumentsTest, AStoreThatCannotBeSavedLeavesItsDocumentsForTheNextApply) {
  fill_sender(sender);
  fill_receiver(receiver);
  // The keys name the note first, but the build puts the registry at index 0, and the check of the
  // recorded clocks uses that position.
  const auto documents = build(sender, {"note:a.com#alice", "username_registry"});
  // A directory where the vault file belongs: every write of the vault fails.
  struct VaultBlocked {
    std::filesystem::path path = config_file(kVaultFile).value();
    VaultBlocked() { std::filesystem::create_directories(path); }
    // Removes the directory only while it is empty, which it is as long as each write into its
    // place fails.
    ~VaultBlocked() { std::filesystem::remove(path); }
  };
  // Held in an optional so the block can be lifted in the middle of the test, while an early
  // return still removes the directory.
  std::optional<VaultBlocked> blocked(std::in_place);

  // The registry has its own store and applies; the note is counted as skipped because its vault
  // could not be saved.
  EXPECT_EQ(apply(receiver, documents), (SyncApplyCounts{1, 1}));
  EXPECT_EQ(doc_clocks(receiver), (Clocks{{kRegistryDoc, documents[0].hlc_timestamp}}));
  // Memory keeps what the stored vault holds, so the next delivery merges (and saves) the note again.
  EXPECT_EQ(receiver.notes.lock()->at(kNote), "local text");

  blocked.reset();
  // The counts are the same but the roles are exchanged: the note applies now, and the registry is
  // skipped under its recorded value.
  EXPECT_EQ(apply(receiver, documents), (SyncApplyCounts{1, 1}));
  EXPECT_EQ(doc_clocks(receiver).count(kNoteDoc), 1u);
  EnclaveStorage restarted(clock);
  ASSERT_TRUE(hold_passphrase_data(restarted, answers));
  ASSERT_TRUE(load_notes_vault(restarted));
  // Read through a new storage, so the text must come from the vault file and not from the
  // receiver's memory.
  EXPECT_EQ(restarted.notes.lock()->at(kNote), "from the sender");
}

TEST_F(SyncDocumentsTest, AnApplyWritesOnlyTheRecordsThatChanged) {
  fill_sender(sender);
  for (std::uint8_t n : {3, 4}) {
    // Adds passkeys 3 and 4 with counters of the same number, which makes seven documents: two
    // sites, the registry, the note and three passkeys.
    sender.passkeys.lock()->emplace(passkey_store_key(Bytes(16, n)), passkey(n, "example.com", n));
  }
  // The receiver holds what the sender holds, but one passkey is a signature behind.
  *receiver.site_metadata.lock() = *sender.site_metadata.lock();
  *receiver.username_registry.lock() = *sender.username_registry.lock();
  *receiver.notes.lock() = *sender.notes.lock();
  *receiver.passkeys.lock() = *sender.passkeys.lock();
  const std::string behind = passkey_store_key(Bytes(16, 3));
  // The sender's copy has 3, so this is the one record whose content the apply will change.
  receiver.passkeys.lock()->at(behind).counter = 1;
  Keys stored_keys;
  for (const auto& [key, record] : *receiver.passkeys.lock()) stored_keys.push_back(key);
  // The passkeys must be in the key store already; otherwise the apply could have reason to write
  // the unchanged ones too.
  ASSERT_TRUE(save_passkeys(receiver, stored_keys));
  const std::string passkey_entry = std::string(entry::kPasskeyPrefix);

  auto documents = build(sender);
  {
    RecordingKeyring recorder;
    // All seven count as applied, since the receiver has no recorded clock values yet, but only
    // one of them changes a record. Applied therefore does not mean written.
    EXPECT_EQ(apply(receiver, documents), (SyncApplyCounts{documents.size(), 0}));
    // The changed record is written before the three entries of the sync state. The order is part
    // of the check: a clock value saved ahead of its record could outlive a failure and block the
    // next delivery.
    EXPECT_EQ(recorder.writes(),
              (Keys{passkey_entry + behind, entry::kSyncLastHlc, entry::kSyncKeyHlc, entry::kSyncDocVersions}));
    EXPECT_TRUE(recorder.names(KeyringCall::List).empty());
  }
  EXPECT_FALSE(std::filesystem::exists(config_file(kVaultFile).value())) << "the unchanged notes were not written";
  EXPECT_EQ(receiver.passkeys.lock()->at(behind).counter, 3u);

  // After an unlock, a delivery that changes every site and passkey reads the stores' public key
  // once and writes each changed record once; the passkey index keeps its keys and stays. The
  // registry and the note did not change, so they go out under the values the receiver has.
  ASSERT_TRUE(hold_passphrase_data(receiver, answers));
  for (auto& [key, record] : *sender.site_metadata.lock()) record.flags += 1;
  for (auto& [key, record] : *sender.passkeys.lock()) record.counter += 10;
  documents = build(sender);
  RecordingKeyring recorder;
  // Two sites and three passkeys changed, which is five of the seven documents.
  EXPECT_EQ(apply(receiver, documents), (SyncApplyCounts{documents.size() - 2, 2}));
  // Both sites share one entry and are written together in a single write, while each passkey has
  // an entry of its own.
  EXPECT_EQ(recorder.writes(), (Keys{entry::kSiteMetadata, passkey_entry + kPasskeyKey, passkey_entry + behind,
                                     passkey_entry + passkey_store_key(Bytes(16, 4)), entry::kSyncLastHlc,
                                     entry::kSyncKeyHlc, entry::kSyncDocVersions}));
  // The public key is read once for all the writes, however many records changed.
  EXPECT_EQ(recorder.names(KeyringCall::Read), (Keys{entry::kKyberPublicKey, entry::kPasskeysIndex}));
}

TEST_F(SyncDocumentsTest, ApplicationsAtTheSameTimeTakeEachDocumentOnce) {
  fill_sender(sender);
  fill_receiver(receiver);
  const auto documents = build(sender);
  SyncApplyCounts first, second;
  {
    // The threads join at the end of the block, so both counts are complete when they are read
    // below.
    std::jthread one([&] { first = apply(receiver, documents); });
    std::jthread two([&] { second = apply(receiver, documents); });
    // A build on the receiver meanwhile takes the same locks in the other order of kinds.
    for (int i = 0; i < 3; ++i) build(receiver);
  }
  // Two deliveries of five documents make ten outcomes. The four that can apply do so in one call
  // or the other; their four repeats and b.com, refused twice, give the six skipped.
  EXPECT_EQ(first.applied + second.applied, 4u);
  EXPECT_EQ(first.skipped + second.skipped, 6u);
}

}  // namespace
}  // namespace hollistern::enclave::storage
