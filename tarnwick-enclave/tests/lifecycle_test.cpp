// Set-up, restart with self-load, unlocks in the memory tiers, the session's expiry and clearing,
// against the real Secret Service of the test environment.
#include "storage/lifecycle.h"
#include "enclave_testing/sample_answers.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "hollistern/codec.h"
#include "hollistern/file_io.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/fake_clock.h"
#include "storage/files.h"
#include "storage/keyring.h"
#include "storage/site_metadata.h"
#include "storage/sync_state.h"
#include "storage/tier.h"
#include "storage/verification_image.h"

namespace hollistern::enclave::storage {
namespace {

using enclave::testing::kSamplePepper;
using enclave::testing::kSamplePin;
using enclave::testing::sample_answers;

using namespace std::chrono_literals;

// Six words, one away from the sample pepper: the typing slip the seed check is for.
constexpr std::string_view kOtherPepper = "mossy granite ladder violet tundra eight";

// Folds the three outcomes of a read, failure, value and no entry, into one string, so that a test
// can compare any of them directly and a failed comparison shows the error chain.
std::string entry_text(std::string_view name) {
  auto value = read_entry(name);
  if (!value) return "error: " + value.error().chain();
  return *value ? std::string((*value)->view()) : "(absent)";
}

// The master seed the storage holds, as hex, or a marker.
std::string held_seed(EnclaveStorage& storage) {
  // The guard stays alive until the return, so the seed cannot be replaced while its bytes are
  // turned into hex. The marker is no hex text and cannot be mistaken for a seed.
  auto held = storage.master_seed.lock();
  return held->master_seed_v2 ? codec::hex_encode(held->master_seed_v2->span()) : "(none)";
}

// Runs each test against a real key store that outlives the storage objects. A second
// EnclaveStorage within a test therefore acts as a restarted daemon: it begins with empty memory
// and finds only what was saved.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests expect the keychain tier by name, so another tier would fail them for no fault of
    // the code. A skip in SetUp also keeps the test body from running.
    if (probe_storage_tier() != StorageTier::OsKeychain) GTEST_SKIP() << "this machine has a TPM";
    // Every test starts from an empty configuration in the private key store.
    EnclaveStorage scratch;
    ASSERT_TRUE(clear_all(scratch));
  }

  // Time moves only when a test advances it, so the expiry tests need no waiting and can stop one
  // second before the limit.
  hollistern::testing::FakeClock clock;
};

TEST_F(Lifecycle, RestartRestoresTheSetUpDataAndTheStores) {
  {
    // The inner scope destroys this storage before the restart, so nothing held in memory can
    // stand in for what was saved.
    EnclaveStorage storage(clock);
    // Set-up has to come before the saves, because a store cannot be saved without passphrase
    // data.
    ASSERT_TRUE(setup_passphrase(storage, sample_answers()));
    EXPECT_TRUE(is_configured(storage));
    SiteMetadata metadata;
    metadata.length_override = 24;
    metadata.usernames = {"alice"};
    metadata.password_counters["alice"] = 3;
    ASSERT_TRUE(set_site_metadata(storage, "example.com", metadata));
    ASSERT_TRUE(save_site_metadata(storage));
    // The site store and the configuration that self_load reads are saved by separate calls, and
    // the restart below needs both.
    ASSERT_TRUE(save_bootstrap_config(storage));
  }
  EXPECT_TRUE(has_stored_config());

  // The stored store is a Base64 blob sealed to the ML-KEM key, never readable JSON.
  const std::string stored = entry_text(entry::kSiteMetadata);
  auto blob = codec::base64_decode(stored);
  ASSERT_TRUE(blob) << stored;
  // The first byte of a sealed blob is its format version.
  EXPECT_EQ(blob->front(), kBlobVersion2);
  EXPECT_EQ(stored.find("example.com"), std::string::npos);

  EnclaveStorage restarted(clock);
  // A new storage is unconfigured even though the key store holds a configuration; self_load is
  // what brings it in.
  EXPECT_FALSE(is_configured(restarted));
  auto loaded = self_load(restarted);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  // The result has two layers: the call succeeded, and there was a configuration to load.
  EXPECT_TRUE(*loaded);
  EXPECT_TRUE(is_configured(restarted));
  auto data = passphrase_data(restarted);
  ASSERT_TRUE(data);
  // Comparing the JSON forms covers every serialised answer at once.
  EXPECT_EQ(json::to_json(*data), json::to_json(sample_answers()));
  // The site store is not part of self_load. It is read afterwards because opening the sealed blob
  // depends on the restored answers.
  ASSERT_TRUE(load_site_metadata(restarted));
  const SiteMetadata back = get_site_metadata(restarted, "example.com").value();
  EXPECT_EQ(back.length_override, 24);
  EXPECT_EQ(back.password_counters.at("alice"), 3u);
}

TEST_F(Lifecycle, SelfLoadWithoutStoredConfigReportsNothingLoaded) {
  EnclaveStorage storage(clock);
  auto loaded = self_load(storage);
  // An empty key store is an ordinary first start, so the call succeeds and reports false instead
  // of an error.
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  EXPECT_FALSE(has_stored_config());
  EXPECT_EQ(passphrase_data(storage).error().message(), "No passphrase data configured");
}

TEST_F(Lifecycle, StoresAreNeverSavedInTheClear) {
  EnclaveStorage storage(clock);
  // Changing the store in memory works without a set-up; only saving needs the key.
  ASSERT_TRUE(set_site_metadata(storage, "example.com", SiteMetadata{}));
  auto saved = save_site_metadata(storage);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "No passphrase data configured");
  // The refusal must come before the write, so not even a partial entry is left behind.
  EXPECT_EQ(entry_text(entry::kSiteMetadata), "(absent)");
}

TEST_F(Lifecycle, AStoreWrittenAsPlainJsonStillLoads) {
  // The entry is written directly, past the sealing code. It has no password counters, so a
  // missing field must not stop the load either.
  ASSERT_TRUE(write_entry(entry::kSiteMetadata,
                          R"({"old.example":{"flags":1,"length_override":null,"allowed_symbols":"",)"
                          R"("username_ids":[],"usernames":[]}})"));
  EnclaveStorage storage(clock);
  // Set-up runs with the entry already in place and must leave it there for the load that follows.
  ASSERT_TRUE(setup_passphrase(storage, sample_answers()));
  ASSERT_TRUE(load_site_metadata(storage));
  EXPECT_EQ(get_site_metadata(storage, "old.example").value().allowed_symbols, "");
}

TEST_F(Lifecycle, RepeatedSetUpKeepsTheStoresReadable) {
  EnclaveStorage storage(clock);
  ASSERT_TRUE(setup_passphrase(storage, sample_answers()));
  ASSERT_TRUE(set_site_metadata(storage, "example.com", SiteMetadata{}));
  ASSERT_TRUE(save_site_metadata(storage));
  // Kept for comparison: a new key pair would leave the blob saved just above without the secret
  // key that opens it.
  const std::string public_key = entry_text(entry::kKyberPublicKey);

  ASSERT_TRUE(setup_passphrase(storage, sample_answers()));
  EXPECT_EQ(entry_text(entry::kKyberPublicKey), public_key);
  // Reading the blob again after the second set-up shows that the kept key still opens it.
  ASSERT_TRUE(load_site_metadata(storage));
  EXPECT_EQ(storage.site_metadata.lock()->count("example.com"), 1u);

  // Other answers cannot open the old secret key, so they get a pair of their own.
  ASSERT_TRUE(setup_passphrase(storage, sample_answers("979-1-23-456789-7")));
  EXPECT_NE(entry_text(entry::kKyberPublicKey), public_key);
}

TEST_F(Lifecycle, PepperDecidesTheSeed) {
  EnclaveStorage storage(clock);
  ASSERT_TRUE(setup_passphrase(storage, sample_answers()));

  auto short_pepper = unlock_session(storage, "only five words in here");
  ASSERT_FALSE(short_pepper);
  EXPECT_EQ(short_pepper.error().message(), "Pepper must contain at least 6 words");
  // The word count is checked before any seed is held, so a refused pepper leaves no session.
  EXPECT_EQ(held_seed(storage), "(none)");

  ASSERT_EQ(unlock_session(storage, kSamplePepper), StorageTier::OsKeychain);
  const std::string first = held_seed(storage);
  ASSERT_TRUE(unlock_session(storage, kSamplePepper));
  EXPECT_EQ(held_seed(storage), first);
  // Derives the seed again from the pepper and the answers alone, without the storage, so the
  // unlock must add nothing else to it.
  auto expected = derive_master_seed(kSamplePepper, sample_answers());
  ASSERT_TRUE(expected);
  EXPECT_EQ(first, codec::hex_encode(expected->span()));

  // A set-up anew forgets which pepper the earlier one was unlocked with.
  ASSERT_TRUE(setup_passphrase(storage, sample_answers()));
  // One changed word is accepted here because the set-up removed the earlier check, and it leads
  // to a different seed.
  ASSERT_TRUE(unlock_session(storage, kOtherPepper));
  EXPECT_NE(held_seed(storage), first);
  ASSERT_TRUE(setup_passphrase(storage, sample_answers("979-1-23-456789-7")));
  // The pepper is the first one again and only the ISBN has changed, so the answers count towards
  // the seed as well.
  ASSERT_TRUE(unlock_session(storage, kSamplePepper));
  EXPECT_NE(held_seed(storage), first);
}

TEST_F(Lifecycle, SessionKeyLapsesAfterFifteenMinutes) {
  EnclaveStorage storage(clock);
  ASSERT_TRUE(setup_passphrase(storage, sample_answers()));
  // One second short of the limit of 900, the key must still be there.
  clock.advance(899s);
  EXPECT_FALSE(expire_idle_session_key(storage.session, clock));
  EXPECT_TRUE(passphrase_data(storage));

  clock.advance(1s);
  // The limit is inclusive: at exactly 900 seconds the key goes, and the call returns true because
  // it removed it. This also shows that reading the passphrase data just before did not count as
  // activity.
  EXPECT_TRUE(expire_idle_session_key(storage.session, clock));
  // A lapsed session has its own message, so callers can tell it from a daemon that was never set
  // up.
  EXPECT_EQ(passphrase_data(storage).error().message(), "SESSION_EXPIRED");
  EXPECT_EQ(retrieve_master_key(storage).error().message(), "SESSION_EXPIRED");
  EXPECT_EQ(require_live_session(storage).error().message(), "SESSION_EXPIRED");
}

TEST_F(Lifecycle, ActivityRestartsTheSessionKeysTime) {
  EnclaveStorage storage(clock);
  ASSERT_TRUE(setup_passphrase(storage, sample_answers()));
  clock.advance(600s);
  // Activity moves the start of the idle time. At the check below 1200 seconds have passed since
  // set-up, over the limit of 900, but only 600 since this call.
  touch_session_activity(storage.session, clock);
  clock.advance(600s);
  EXPECT_FALSE(expire_idle_session_key(storage.session, clock));
  EXPECT_TRUE(passphrase_data(storage));
}

TEST_F(Lifecycle, UnlockAfterTheSessionLapsedRestoresTheSetUpData) {
  EnclaveStorage storage(clock);
  ASSERT_TRUE(setup_passphrase(storage, sample_answers()));
  // The unlock after the lapse has to get the answers back from the key store, so they are saved
  // while the session key still exists.
  ASSERT_TRUE(save_bootstrap_config(storage));
  clock.advance(kSessionTimeout);
  ASSERT_TRUE(expire_idle_session_key(storage.session, clock));

  // The pepper is all the user gives; the answers are not entered again.
  ASSERT_TRUE(unlock_session(storage, kSamplePepper));
  auto data = passphrase_data(storage);
  ASSERT_TRUE(data) << data.error().chain();
  EXPECT_EQ(data->isbn, sample_answers().isbn);
}

TEST_F(Lifecycle, PinUnlockRestoresTheSeedInTheKeychainTier) {
  EnclaveStorage storage(clock);
  ASSERT_TRUE(setup_passphrase(storage, sample_answers()));
  // Set-up alone does not enable the PIN. It needs a seed to bring back, and the first one comes
  // with a pepper unlock.
  EXPECT_EQ(unlock_session_with_pin(storage, kSamplePin).error().message(), kPinNotSetUp);

  ASSERT_TRUE(unlock_session(storage, kSamplePepper));
  const std::string seed = held_seed(storage);
  // Locking drops the seed from memory but leaves the stored PIN entries, which the unlocks below
  // depend on.
  lock_session(storage);
  EXPECT_EQ(held_seed(storage), "(none)");

  auto wrong = unlock_session_with_pin(storage, "042318");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), kInvalidPin);
  // A wrong PIN must leave the session locked, not just return an error.
  EXPECT_EQ(held_seed(storage), "(none)");

  auto right = unlock_session_with_pin(storage, kSamplePin);
  ASSERT_TRUE(right) << right.error().chain();
  EXPECT_EQ(*right, StorageTier::OsKeychain);
  EXPECT_EQ(held_seed(storage), seed);

  // The verifier is a standard PHC string: libargon2's own verifier accepts it.
  const std::string verifier = entry_text(entry::kPinHash);
  // The prefix fixes the cost: version 19 is Argon2 1.3, with 65536 KiB (64 MiB) of memory, 3
  // passes and 1 lane. Changing a parameter in the code fails here.
  EXPECT_TRUE(verifier.starts_with("$argon2id$v=19$m=65536,t=3,p=1$")) << verifier;
  EXPECT_EQ(::argon2id_verify(verifier.c_str(), kSamplePin.data(), kSamplePin.size()), ARGON2_OK);
  EXPECT_EQ(::argon2id_verify(verifier.c_str(), "042318", 6), ARGON2_VERIFY_MISMATCH);
}

// The first pepper unlock after set-up records which seed is right; a later pepper that gives
// another seed is refused before anything is written, so the PIN keeps bringing the right seed back.
TEST_F(Lifecycle, AWrongPepperIsRefusedAndChangesNothing) {
  EnclaveStorage storage(clock);
  ASSERT_TRUE(setup_passphrase(storage, sample_answers()));
  // Set-up does not take the pepper, so it has no seed to record yet.
  EXPECT_EQ(entry_text(entry::kSeedCheck), "(absent)");
  ASSERT_TRUE(unlock_session(storage, kSamplePepper));
  const std::string seed = held_seed(storage);
  const std::string check = entry_text(entry::kSeedCheck);
  // The check depends on the seed alone and can be computed again from it.
  EXPECT_EQ(check, seed_check(codec::hex_decode(seed).value()));

  // A snapshot of what a pepper unlock could change: three stored entries and the session key in
  // memory. The defaulted comparison covers all four together.
  struct Kept {
    std::string check, pin_hash, seed_pin, session_key;
    bool operator==(const Kept&) const = default;
  };
  auto kept = [&] {
    // The guard ends with the lambda, so the unlock that follows can take the session lock itself.
    auto session = storage.session.lock();
    return Kept{entry_text(entry::kSeedCheck), entry_text(entry::kPinHash), entry_text(entry::kMasterSeedPin),
                codec::hex_encode(session->session_key.value().span())};
  };
  // Locking first removes the seed, so any seed found after the refusal would come from the wrong
  // pepper. The session key survives the lock, and the snapshot relies on that.
  lock_session(storage);
  const Kept before = kept();
  auto refused = unlock_session(storage, kOtherPepper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Wrong passphrase");
  EXPECT_EQ(held_seed(storage), "(none)") << "no session";
  EXPECT_TRUE(kept() == before) << "no entry rewritten, no new session key";

  // The PIN still gives the first seed, which would fail if the refused attempt had rewritten the
  // PIN entries.
  auto by_pin = unlock_session_with_pin(storage, kSamplePin);
  ASSERT_TRUE(by_pin) << by_pin.error().chain();
  EXPECT_EQ(held_seed(storage), seed);
  ASSERT_TRUE(unlock_session(storage, kSamplePepper));
  EXPECT_EQ(held_seed(storage), seed);

  // A set-up anew removes the check, and the next pepper unlock records its own.
  ASSERT_TRUE(setup_passphrase(storage, sample_answers()));
  EXPECT_EQ(entry_text(entry::kSeedCheck), "(absent)");
  ASSERT_TRUE(unlock_session(storage, kOtherPepper));
  EXPECT_EQ(entry_text(entry::kSeedCheck), seed_check(codec::hex_decode(held_seed(storage)).value()));
  EXPECT_NE(entry_text(entry::kSeedCheck), check);
  // The roles are now reversed: the pepper that was right before the new set-up is the one
  // refused.
  EXPECT_EQ(unlock_session(storage, kSamplePepper).error().message(), "Wrong passphrase");

  // A set-up made before the check existed records it at its next pepper unlock.
  ASSERT_TRUE(remove_entry(entry::kSeedCheck));
  // With no check stored, this pepper is accepted although another one was used last, and its seed
  // becomes the recorded one.
  ASSERT_TRUE(unlock_session(storage, kSamplePepper));
  EXPECT_EQ(entry_text(entry::kSeedCheck), check);
  EXPECT_EQ(held_seed(storage), seed);
}

TEST_F(Lifecycle, PagesThatCannotFormAPinLeaveNoPinUnlock) {
  EnclaveStorage storage(clock);
  ASSERT_TRUE(setup_passphrase(storage, sample_answers()));
  ASSERT_TRUE(unlock_session(storage, kSamplePepper));
  // Makes sure the PIN entries exist first, so that their absence below means they were removed
  // and not that they were never written.
  ASSERT_NE(entry_text(entry::kPinHash), "(absent)");

  PassphraseData long_book = sample_answers();
  long_book.page2 = 1200;
  ASSERT_TRUE(setup_passphrase(storage, long_book));
  // The pepper unlock itself still succeeds with such pages; only the PIN is unavailable.
  ASSERT_TRUE(unlock_session(storage, kSamplePepper));
  EXPECT_EQ(entry_text(entry::kPinHash), "(absent)");
  // The sealed seed must go along with the verifier, since it belongs to the earlier answers.
  EXPECT_EQ(entry_text(entry::kMasterSeedPin), "(absent)");
}

TEST_F(Lifecycle, ClearAllRemovesTheDaemonsConfigurationOnly) {
  EnclaveStorage storage(clock);
  ASSERT_TRUE(setup_passphrase(storage, sample_answers()));
  ASSERT_TRUE(unlock_session(storage, kSamplePepper));
  ASSERT_TRUE(save_bootstrap_config(storage));
  // These are planted by hand so that every kind of entry exists before the clearing. The last has
  // no constant of its own, so removal cannot rest on a fixed list of names alone.
  const std::vector<std::string> daemon_entries = {
      entry::kSiteMetadata,     entry::kUsernameRegistry, entry::kSsoAssociations, entry::kTierProbe,
      entry::kSyncNodeId,       entry::kSyncLastHlc,      entry::kSyncKeyHlc,      entry::kSyncAccessToken,
      entry::kSyncCredentialId, entry::kPasskeysIndex,    entry::kPasskeysLegacy,  entry::kSafetyImageKey,
      entry::kSeedCheck,        entry::kSyncDocVersions,  "passkey::AQID"};
  // The value is a mere placeholder, so clearing must work without being able to read what it
  // removes.
  for (const auto& name : daemon_entries) ASSERT_TRUE(write_entry(name, "x"));
  ASSERT_TRUE(write_entry(entry::kIpcSharedSecret, "kept"));
  ASSERT_TRUE(write_entry("pin-failure-counter", "kept"));  // the application's own
  // The same account name under another service shows that removal is limited to the daemon's own
  // service.
  ASSERT_TRUE(keystore::write("another-service", entry::kSiteMetadata, "kept"));
  for (const auto& path : {*data_file(kMasterSeedTpmFile), *config_file(kVaultFile)}) {
    ASSERT_TRUE(file_io::write_replacing(path, crypto::bytes_of("x")));
  }
  ASSERT_TRUE(file_io::write_replacing(*safety_image_path(), crypto::bytes_of("x")));
  // Notes are placed in memory, because clearing has to empty the running storage as well as the
  // key store and the files.
  storage.notes.lock()->emplace("example.com#alice", "note");

  ASSERT_TRUE(clear_all(storage));

  // What is left: the entries that are not the daemon's, and the new sync identity.
  auto left = keystore::accounts(kKeyringService);
  ASSERT_TRUE(left);
  // The comparison is exact, order included, so one leftover entry fails it. The four sync entries
  // were removed too and are here again because clearing writes a new identity.
  EXPECT_EQ(*left, (std::vector<std::string>{"ipc_shared_secret", "pin-failure-counter", entry::kSyncDocVersions,
                                             entry::kSyncKeyHlc, entry::kSyncLastHlc, entry::kSyncNodeId}));
  EXPECT_EQ(std::string(keystore::read("another-service", entry::kSiteMetadata)->value().view()), "kept");
  for (const auto& path : {*data_file(kMasterSeedTpmFile), *config_file(kVaultFile)}) {
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
  EXPECT_FALSE(std::filesystem::exists(*safety_image_path()));
  // From here on the memory side: the same storage object must behave as if it had never been set
  // up.
  EXPECT_FALSE(is_configured(storage));
  EXPECT_EQ(held_seed(storage), "(none)");
  EXPECT_EQ(passphrase_data(storage).error().message(), "No passphrase data configured");
  EXPECT_TRUE(storage.notes.lock()->empty());
}

TEST_F(Lifecycle, ClearingGivesTheDaemonANewSyncIdentityAsAtAFirstStart) {
  EnclaveStorage storage(clock);
  ASSERT_TRUE(load_sync_state(storage));
  const std::string before = sync_state(storage).node_id;
  // Moves the clock above zero, so that the zero after clearing is a real reset.
  ASSERT_GT(next_sync_clock(storage), 0u);
  // A document clock is set in memory for the same reason: the map must have something to lose.
  storage.sync.lock()->doc_clocks["some-document"] = 5;

  ASSERT_TRUE(clear_all(storage));

  const SyncStateReport after = sync_state(storage);
  EXPECT_EQ(after.node_id.size(), kSyncNodeIdLength);
  EXPECT_EQ(after.node_id.find_first_not_of("0123456789abcdef"), std::string::npos) << after.node_id;
  // The old identity must not come back, or the cleared daemon would still appear as the same sync
  // node.
  EXPECT_NE(after.node_id, before);
  EXPECT_EQ(after.last_hlc, 0u);
  EXPECT_TRUE(storage.sync.lock()->doc_clocks.empty());
  // Stored, so a restart keeps the identity the reset gave.
  EXPECT_EQ(entry_text(entry::kSyncNodeId), after.node_id);
  EnclaveStorage restarted(clock);
  ASSERT_TRUE(load_sync_state(restarted));
  // Comparing the whole report shows that a restart reads the new identity and does not create
  // another one.
  EXPECT_EQ(sync_state(restarted), after);
  EXPECT_TRUE(restarted.sync.lock()->doc_clocks.empty());
}

TEST_F(Lifecycle, ClearSiteEntriesRemovesTheThreeStores) {
  // The passphrase configuration is written along with the three stores as a control: it must
  // outlast the call.
  for (const char* name :
       {entry::kSiteMetadata, entry::kUsernameRegistry, entry::kSsoAssociations, entry::kPassphraseConfig}) {
    ASSERT_TRUE(write_entry(name, "x"));
  }
  // The call takes no storage, so it works on the key store entries alone.
  ASSERT_TRUE(clear_site_entries());
  EXPECT_EQ(entry_text(entry::kSiteMetadata), "(absent)");
  EXPECT_EQ(entry_text(entry::kUsernameRegistry), "(absent)");
  EXPECT_EQ(entry_text(entry::kSsoAssociations), "(absent)");
  EXPECT_EQ(entry_text(entry::kPassphraseConfig), "x");
}

}  // namespace
}  // namespace hollistern::enclave::storage
