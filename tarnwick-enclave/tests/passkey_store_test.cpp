// The passkey store in the private key store of the test environment: one entry per record plus the
// index, encrypted records, listings, removal, counters, the limit, the migration from the older
// single entry, and loads and saves that meet records they cannot read.
#include "storage/passkey_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "enclave_testing/keyring_seam.h"
#include "enclave_testing/sample_answers.h"
#include "hollistern/codec.h"
#include "hollistern/json_codec.h"
#include "hollistern/keystore.h"
#include "hollistern/testing/fake_clock.h"
#include "passkey.h"
#include "storage/keyring.h"
#include "storage/lifecycle.h"

namespace hollistern::enclave::storage {
namespace {

using namespace std::chrono_literals;
using enclave::testing::RecordingKeyring;
using Cut = RecordingKeyring::Cut;

// A record whose 16-byte credential id is `n` repeated.
PasskeyCredential record(std::uint8_t n, std::string rp_id = "example.com", std::string username = "alice") {
  PasskeyCredential r;
  r.credential_id = Bytes(16, n);
  r.public_key = Bytes(65, n);
  r.public_key[0] = 0x04;
  // The site is built from rp_id before the next lines move that string away; the order must stay.
  r.site = "login." + rp_id;
  r.rp_id = std::move(rp_id);
  r.user_handle = {n, 0xFF};
  r.username = std::move(username);
  r.version = n % 3;
  // Version and counter follow n, so mixed-up records show up: record(5) has version 2 and counter
  // 5, and a bump must go above 5 to be accepted.
  r.counter = n;
  r.created_at = 1'700'000'000;
  r.last_used_at = 1'700'000'100;
  return r;
}

std::string key_of(std::uint8_t n) { return passkey_store_key(Bytes(16, n)); }
// Takes a finished store key, so it also serves records whose credential id is not one repeated
// byte.
std::string record_entry_of(std::string_view store_key) {
  return std::string(entry::kPasskeyPrefix) + std::string(store_key);
}
std::string record_entry(std::uint8_t n) { return record_entry_of(key_of(n)); }

// The entry's text, or "(absent)".
std::string entry_text(std::string_view name) {
  auto value = read_entry(name);
  // An error becomes text too, so a failed read shows its cause in the comparison and cannot pass
  // for an absent entry.
  if (!value) return "error: " + value.error().chain();
  return *value ? std::string((*value)->view()) : "(absent)";
}

// Reads the index straight from the key store and keeps its stored order, which may differ from
// the order of the loaded records. An index that does not parse gives a marker that no store key
// equals.
std::vector<std::string> stored_index() {
  auto index = json::from_json_text<std::vector<std::string>>(entry_text(entry::kPasskeysIndex));
  return index ? *index : std::vector<std::string>{"(unreadable)"};
}

// Every passkey entry of the key store, sorted.
std::vector<std::string> passkey_entries() {
  std::vector<std::string> out;
  const auto names = keystore::accounts(kKeyringService);
  if (!names) return {"error: " + names.error().chain()};
  for (const auto& name : *names) {
    // The prefix takes in the record entries, the index and the older single entry, and leaves the
    // other entries of the service out.
    if (name.starts_with("passkey")) out.push_back(name);
  }
  return out;
}

// Lists what is held in memory, in the order of the store's own iteration; compare stored_index,
// which shows what the key store names.
std::vector<std::string> loaded_keys(EnclaveStorage& storage) {
  std::vector<std::string> keys;
  for (const auto& [key, r] : *storage.passkeys.lock()) keys.push_back(key);
  return keys;
}

class PasskeyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    EnclaveStorage scratch;
    ASSERT_TRUE(clear_all(scratch));
    ASSERT_TRUE(hold_passphrase_data(storage, testing::sample_answers()));
  }

  // Another daemon with the same answers, as after a restart.
  std::unique_ptr<EnclaveStorage> restarted() {
    auto other = std::make_unique<EnclaveStorage>(clock);
    // The new storage shares the key store and the clock but holds no passkeys until the test
    // calls load_passkeys. ASSERT_TRUE cannot be used in a function that returns a value, hence
    // EXPECT_TRUE.
    EXPECT_TRUE(hold_passphrase_data(*other, testing::sample_answers()));
    return other;
  }

  // Each record goes through store_passkey with a save of its own, so the index grows in the order
  // of the ids.
  void store_all(std::initializer_list<std::uint8_t> ids) {
    for (auto n : ids) ASSERT_TRUE(store_passkey(storage, record(n))) << int(n);
  }

  // Records 1 to `count` saved at once, as a daemon that made them over time leaves them.
  void store_many(std::uint8_t count) {
    std::vector<std::string> keys;
    {
      // The inner block gives the lock back before save_passkeys works on the same store.
      auto store = storage.passkeys.lock();
      for (std::uint8_t n = 1; n <= count; ++n) {
        (*store)[key_of(n)] = record(n);
        keys.push_back(key_of(n));
      }
    }
    // The save is told which records changed, so all the new keys must be named for their entries
    // to be written.
    ASSERT_TRUE(save_passkeys(storage, keys));
  }

  hollistern::testing::FakeClock clock;
  EnclaveStorage storage{clock};
};

TEST_F(PasskeyStore, SavesOneEncryptedEntryPerRecordAndAnIndexThatReloads) {
  store_all({1, 2, 3});
  EXPECT_EQ(passkey_entries(),
            (std::vector<std::string>{record_entry(1), record_entry(2), record_entry(3), entry::kPasskeysIndex}));
  EXPECT_EQ(stored_index(), (std::vector<std::string>{key_of(1), key_of(2), key_of(3)}));
  EXPECT_EQ(key_of(1), "01010101010101010101010101010101");
  const std::string stored = entry_text(record_entry(2));
  // A record in JSON would begin with "{", which is not in the Base64 alphabet, so decoding it
  // would fail.
  EXPECT_TRUE(codec::base64_decode(stored)) << "records are stored as Base64 of a blob, not as JSON";
  EXPECT_EQ(stored.find("example.com"), std::string::npos);

  auto other = restarted();
  ASSERT_TRUE(load_passkeys(*other));
  for (std::uint8_t n : {1, 2, 3}) {
    auto found = find_passkey(*other, Bytes(16, n));
    ASSERT_TRUE(found) << int(n);
    // Comparing the written form covers each field that is stored, without a comparison operator
    // on the record.
    EXPECT_EQ(write_passkey_credential(*found), write_passkey_credential(record(n)));
  }
}

TEST_F(PasskeyStore, ListingsSortByRpIdThenUsernameByteForByte) {
  EXPECT_TRUE(list_passkeys(storage).empty());
  // The ids rise in the order of storing while the names do not, so a listing in id order would
  // put b.example first and fail.
  ASSERT_TRUE(store_passkey(storage, record(1, "b.example", "a")));
  ASSERT_TRUE(store_passkey(storage, record(2, "a.example", "z")));
  ASSERT_TRUE(store_passkey(storage, record(3, "a.example", "b")));
  ASSERT_TRUE(store_passkey(storage, record(4, "a.example", "bb")));
  const auto names = [](const std::vector<PasskeyAccount>& accounts) {
    std::vector<std::string> out;
    for (const auto& a : accounts) out.push_back(a.rp_id + "/" + a.username);
    return out;
  };
  EXPECT_EQ(names(list_passkeys(storage)),
            (std::vector<std::string>{"a.example/b", "a.example/bb", "a.example/z", "b.example/a"}));
  EXPECT_EQ(names(passkeys_for_rp(storage, "a.example")),
            (std::vector<std::string>{"a.example/b", "a.example/bb", "a.example/z"}));
  // The rp id must match exactly: another case, a trailing dot, a leading space or only the parent
  // domain finds nothing.
  for (const char* near_miss : {"A.example", "a.example.", " a.example", "example"}) {
    EXPECT_TRUE(passkeys_for_rp(storage, near_miss).empty()) << near_miss;
  }
  // A listing entry copies the record, without its site or public key.
  const auto account = passkeys_for_rp(storage, "b.example").at(0);
  const auto r = record(1, "b.example", "a");
  EXPECT_EQ(json::to_json(account), json::to_json(PasskeyAccount{r.credential_id, r.rp_id, r.user_handle, r.username,
                                                                 r.version, r.counter, r.created_at, r.last_used_at}));
}

TEST_F(PasskeyStore, RemovalDeletesTheEntryAndTheIndexKey) {
  store_all({1, 2});
  // Id 9 was never stored; the error names it by its store key, not by its raw bytes.
  auto unknown = remove_passkey(storage, Bytes(16, 9));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "Passkey not found: " + key_of(9));

  ASSERT_TRUE(remove_passkey(storage, Bytes(16, 1)));
  EXPECT_EQ(entry_text(record_entry(1)), "(absent)");
  EXPECT_EQ(stored_index(), (std::vector<std::string>{key_of(2)}));
  // The removal must reach three places: the record's entry, the index and the records in memory.
  EXPECT_FALSE(find_passkey(storage, Bytes(16, 1)));
  EXPECT_EQ(list_passkeys(storage).size(), 1u);
}

TEST_F(PasskeyStore, CounterBumpsSetTheValueAndTheLastUseAndOnlyRise) {
  store_all({5});
  // The clock moves on so that the new last use has to come from it and not from the fixed time in
  // the record.
  clock.advance(3600s);
  ASSERT_TRUE(bump_passkey_counter(storage, Bytes(16, 5), 9));
  auto bumped = find_passkey(storage, Bytes(16, 5));
  EXPECT_EQ(bumped->counter, 9u);
  // The clock counts milliseconds and the record whole seconds.
  EXPECT_EQ(bumped->last_used_at, clock.unix_millis() / 1000);
  auto other = restarted();
  ASSERT_TRUE(load_passkeys(*other));
  EXPECT_EQ(find_passkey(*other, Bytes(16, 5))->counter, 9u) << "the bump was saved";

  struct Case {
    std::uint8_t id;
    std::uint32_t counter;
    std::string error;
  };
  // The counter stands at 9 now, so an equal value is refused just like a lower one. Id 6 has no
  // record, so its value of 10 does not matter.
  const std::vector<Case> refused = {
      {5, 9, kPasskeyCounterStale},
      {5, 3, kPasskeyCounterStale},
      {6, 10, "Passkey not found: " + key_of(6)},
  };
  for (const auto& c : refused) {
    auto result = bump_passkey_counter(storage, Bytes(16, c.id), c.counter);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
  }
  EXPECT_EQ(find_passkey(storage, Bytes(16, 5))->counter, 9u);
}

TEST_F(PasskeyStore, FiftyRecordsAtMostButAStoredOneMayBeReplaced) {
  {
    auto store = storage.passkeys.lock();
    // The records go straight into memory, ids 0 to 49, with no entries written. This fills the
    // store to the limit without 50 saves.
    for (std::uint8_t n = 0; n < kMaxPasskeys; ++n) (*store)[key_of(n)] = record(n);
  }
  auto refused = store_passkey(storage, record(200));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Passkey limit reached (50)");
  EXPECT_FALSE(find_passkey(storage, Bytes(16, 200)));

  PasskeyCredential replacement = record(7);
  // Record 7 starts with counter 7, so 0 shows that the replacement took effect. The rule that
  // counters only rise belongs to bumps, not to a whole record stored again.
  replacement.counter = 0;
  ASSERT_TRUE(store_passkey(storage, replacement));
  EXPECT_EQ(find_passkey(storage, Bytes(16, 7))->counter, 0u);
  // Only record 7 was stored through a save, yet the index names all 50: it is built from the
  // records in memory, not from those just written.
  EXPECT_EQ(stored_index().size(), kMaxPasskeys);
}

TEST_F(PasskeyStore, WithoutAStorageKeyOnlyPlainRecordsLoadAndNothingIsWritten) {
  store_all({1});
  EnclaveStorage unconfigured(clock);
  // Record 9 exists only in memory and acts as a marker: a failed load must leave it, while a
  // successful one replaces it.
  unconfigured.passkeys.lock()->emplace(key_of(9), record(9));
  auto encrypted = load_passkeys(unconfigured);
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error().message(), kNoPassphraseData);
  EXPECT_EQ(loaded_keys(unconfigured), std::vector<std::string>{key_of(9)});

  const SecretString plain = write_passkey_credential(record(1));  // as an older version wrote it
  ASSERT_TRUE(write_entry(record_entry(1), plain));
  ASSERT_TRUE(load_passkeys(unconfigured));
  // The load succeeds without a key because the record is plain JSON, and it replaces the whole
  // store, so the marker record 9 is gone.
  EXPECT_EQ(loaded_keys(unconfigured), std::vector<std::string>{key_of(1)});

  const std::vector<std::string> first{key_of(1)};
  // Both calls run while the list is built, before the first check, so the checks after the loop
  // see the effect of the two together.
  for (const auto& result : {save_passkeys(unconfigured, first), store_passkey(unconfigured, record(2))}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), kNoPassphraseData);
  }
  // With no key to encrypt it, the plain record stays as it was; a load that has a key writes it
  // back encrypted.
  EXPECT_EQ(entry_text(record_entry(1)), plain);
  EXPECT_EQ(passkey_entries(), (std::vector<std::string>{record_entry(1), entry::kPasskeysIndex}));
}

TEST_F(PasskeyStore, OlderSingleEntryMigratesAtTheFirstLoad) {
  // The older form keeps all records in one JSON object, with the store keys as its member names.
  std::map<std::string, PasskeyCredential> legacy;
  for (std::uint8_t n : {1, 2}) legacy[key_of(n)] = record(n);
  const SecretString json = json::to_json(legacy);
  // The storage key comes from the same answers that the later storages hold, so they can open
  // what is encrypted with it here.
  const SecretBuffer storage_key = std::move(**retrieve_master_key(storage));
  struct Case {
    std::string form;
    std::string text;
  };
  const std::vector<Case> forms = {
      {"plain JSON", std::string(json.view())},
      {"encrypted", *encrypt_for_storage(storage_key.span(), crypto::bytes_of(json))},
  };
  for (const auto& c : forms) {
    SCOPED_TRACE(c.form);
    EnclaveStorage scratch;
    // The first form leaves migrated entries behind; without this the second one would not start
    // from the older entry alone.
    ASSERT_TRUE(clear_all(scratch));
    ASSERT_TRUE(write_entry(entry::kPasskeysLegacy, c.text));

    // Until the older entry is read, a save would write an index that hides its records.
    EnclaveStorage early(clock);
    ASSERT_TRUE(hold_passphrase_data(early, testing::sample_answers()));
    auto refused = store_passkey(early, record(3));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kLegacyPasskeysPending);
    // The refusal must come before any write: not even the entry of record 3 may appear.
    EXPECT_EQ(passkey_entries(), std::vector<std::string>{entry::kPasskeysLegacy});

    auto migrating = restarted();
    ASSERT_TRUE(load_passkeys(*migrating));
    EXPECT_EQ(loaded_keys(*migrating), (std::vector<std::string>{key_of(1), key_of(2)}));
    // The older entry is gone once its records have entries of their own and the index names them.
    EXPECT_EQ(passkey_entries(), (std::vector<std::string>{record_entry(1), record_entry(2), entry::kPasskeysIndex}));
    EXPECT_NE(entry_text(record_entry(1)).front(), '{') << "migrated records are written encrypted";

    auto after = restarted();
    // The older entry no longer exists, so this load depends on the migrated entries alone.
    ASSERT_TRUE(load_passkeys(*after));
    EXPECT_EQ(write_passkey_credential(*find_passkey(*after, Bytes(16, 2))), write_passkey_credential(record(2)));
  }
}

TEST_F(PasskeyStore, UnreadableRecordsAreSkippedAndKeptWhileMissingOnesAreDropped) {
  store_all({1, 2, 3, 4});
  const SecretBuffer storage_key = std::move(**retrieve_master_key(storage));
  // Record 1 is damaged, 2 is missing, 3 was written as plain JSON by an older version, 4 is whole.
  ASSERT_TRUE(
      write_entry(record_entry(1), *encrypt_for_storage(storage_key.span(), crypto::bytes_of("{\"credential_id\""))));
  // The index still names record 2, so the load meets a key without an entry. That is not a
  // failure: the key is passed over.
  ASSERT_TRUE(remove_entry(record_entry(2)));
  ASSERT_TRUE(write_entry(record_entry(3), write_passkey_credential(record(3))));

  auto other = restarted();
  ASSERT_TRUE(load_passkeys(*other));
  // Damaged and missing records look the same here, as neither is loaded; the difference shows in
  // the index after the next save.
  EXPECT_EQ(loaded_keys(*other), (std::vector<std::string>{key_of(3), key_of(4)}));
  // With a storage key at hand the load writes the plain record back encrypted.
  EXPECT_NE(entry_text(record_entry(3)).front(), '{');
  {
    auto reread = restarted();
    ASSERT_TRUE(load_passkeys(*reread));
    EXPECT_EQ(write_passkey_credential(find_passkey(*reread, Bytes(16, 3)).value()),
              write_passkey_credential(record(3)));
  }

  // A save after that load keeps the damaged record listed and drops the missing one.
  ASSERT_TRUE(save_passkeys(*other, {}));
  // The loaded keys come first and the unreadable one is added after them. Key 1 stays because its
  // entry still exists and might be read one day; key 2 has no entry left. The save names no
  // changed record, but the index is written because its contents differ.
  EXPECT_EQ(stored_index(), (std::vector<std::string>{key_of(3), key_of(4), key_of(1)}));

  // Other damage in the same way: undecryptable blob, not a record, invalid UTF-8 inside the blob.
  for (const std::string& text : {codec::base64_encode(Bytes(64, 0x01)), std::string("[1,2]"),
                                  *encrypt_for_storage(storage_key.span(), Bytes{0xFF, 0xFE})}) {
    // Each text takes the place of the last one in record 4's entry, while record 1 stays damaged,
    // so record 3 is the only one left to load each time.
    ASSERT_TRUE(write_entry(record_entry(4), text));
    auto reloaded = restarted();
    ASSERT_TRUE(load_passkeys(*reloaded));
    EXPECT_EQ(loaded_keys(*reloaded), (std::vector<std::string>{key_of(3)}));
  }
}

TEST_F(PasskeyStore, ASaveBeforeAnyLoadKeepsTheStoredRecords) {
  store_all({1, 2});
  // No load happens here, so this storage knows none of the stored records when it saves.
  auto before_load = restarted();
  ASSERT_TRUE(store_passkey(*before_load, record(3)));
  // Its own key comes first, then the two it found in the stored index. An index built from memory
  // alone would name only record 3 and hide the others.
  EXPECT_EQ(stored_index(), (std::vector<std::string>{key_of(3), key_of(1), key_of(2)}));
  auto after = restarted();
  ASSERT_TRUE(load_passkeys(*after));
  EXPECT_EQ(loaded_keys(*after), (std::vector<std::string>{key_of(1), key_of(2), key_of(3)}));
}

const Bytes kCreatedUserHandle{1, 2};

// The registration of a passkey for example.org for `username`, which must outlive it.
PasskeyRequest create_for(std::string_view username) {
  return PasskeyRequest{"login.example.org", "example.org", username, kCreatedUserHandle, 0};
}

// The key-store entry of the passkey create_for(username) makes.
std::string created_entry(std::string_view username) {
  const PasskeyRequest request = create_for(username);
  // Repeats the derivation from the answers, username and site to the seed, and from the seed to
  // the credential id. It gives the same id each time, so a test can name the entry before the
  // passkey exists.
  const SecretBuffer material = passkey_key_material(enclave::testing::sample_answers(), username, request.site);
  const SecretBuffer seed = derive_passkey_seed(material.span(), 0);
  return record_entry_of(passkey_store_key(derive_credential_id(seed.span(), request.rp_id, username)));
}

std::vector<std::string> example_org_users(EnclaveStorage& storage) {
  std::vector<std::string> users;
  // The records made by record() belong to example.com unless told otherwise, so this shows only
  // the passkeys that a create made.
  for (const auto& account : passkeys_for_rp(storage, "example.org")) users.push_back(account.username);
  return users;
}

TEST_F(PasskeyStore, AKillDuringACreateLeavesNoPasskeyThatWasNotAcknowledged) {
  // One place is left: a passkey the user never saw would take it.
  store_many(kMaxPasskeys - 1);
  // The exact text of the index is kept, so each case can be put back to the same 49 records.
  const std::string baseline_index = entry_text(entry::kPasskeysIndex);
  const std::vector<std::string> baseline_entries = passkey_entries();

  struct Case {
    std::string step;
    // Names the key-store call, the entry it is for, and whether the kill comes before or after
    // that call takes effect.
    RecordingKeyring::CutPoint cut;
    bool committed;  // the index named the new record before the kill
  };
  // A create writes the record first and the index second. A kill between the two leaves an entry
  // that no index names, which is harmless; the opposite order could leave the index naming a
  // record that was never written.
  const std::vector<Case> cases = {
      {"before the record is written", {KeyringCall::Write, created_entry("alice"), Cut::Before}, false},
      {"after the record, before the index", {KeyringCall::Write, created_entry("alice"), Cut::After}, false},
      {"after the index", {KeyringCall::Write, entry::kPasskeysIndex, Cut::After}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    auto daemon = restarted();
    ASSERT_TRUE(load_passkeys(*daemon));
    {
      // The kill applies while this object lives, so the block ends before the restart reads the
      // key store again.
      RecordingKeyring kill(c.cut);
      auto created = create_passkey(*daemon, create_for("alice"));
      ASSERT_TRUE(kill.killed());
      // The create may report success only if the index was written; in the first two cases it
      // must report a failure.
      EXPECT_EQ(created.has_value(), c.committed);
    }

    // After the restart the store holds the new passkey only when the create got that far.
    auto after = restarted();
    ASSERT_TRUE(load_passkeys(*after));
    // That makes 50 records when the index was written and 49 when it was not, even if the entry
    // of alice's record is already there.
    EXPECT_EQ(list_passkeys(*after).size(), kMaxPasskeys - 1 + (c.committed ? 1 : 0));
    EXPECT_EQ(example_org_users(*after), c.committed ? std::vector<std::string>{"alice"} : std::vector<std::string>{});

    // The last place is free unless the passkey was made, and a later save never lists a record the
    // index did not name.
    auto another = create_passkey(*after, create_for("bob"));
    if (c.committed) {
      ASSERT_FALSE(another);
      EXPECT_EQ(another.error().message(), "Failed to store passkey: Passkey limit reached (50)");
    } else {
      ASSERT_TRUE(another) << another.error().message();
    }
    auto final_state = restarted();
    ASSERT_TRUE(load_passkeys(*final_state));
    EXPECT_EQ(list_passkeys(*final_state).size(), kMaxPasskeys);
    // If a save picked up alice's unlisted entry as well as bob's, the index would name 51
    // records.
    EXPECT_EQ(stored_index().size(), kMaxPasskeys);
    EXPECT_EQ(example_org_users(*final_state), std::vector<std::string>{c.committed ? "alice" : "bob"});

    // Back to the 49 records for the next case.
    ASSERT_TRUE(write_entry(entry::kPasskeysIndex, baseline_index));
    for (const auto& name : passkey_entries()) {
      // What is left over is alice's or bob's entry; if it stayed, the next case would not begin
      // from the state of the first.
      if (std::ranges::find(baseline_entries, name) == baseline_entries.end()) {
        ASSERT_TRUE(remove_entry(name));
      }
    }
  }
}

TEST_F(PasskeyStore, ASaveWritesOnlyTheRecordItChanges) {
  store_many(5);
  const std::string changed = record_entry(3);
  struct Case {
    std::string operation;
    // The operations capture the fixture and run later, inside the loop, so that the recorder is
    // in place before they start.
    std::function<Status()> run;
    std::vector<std::string> writes;
  };
  // The cases build on each other and must keep this order: record 6 is added, record 3 is
  // replaced, bumped from 3 to 40 and then removed. Replacing or bumping leaves the keys as they
  // are, so the index is not written; a removal writes only the index, since deleting an entry is
  // not a write.
  const std::vector<Case> cases = {
      {"a new record", [&] { return store_passkey(storage, record(6)); }, {record_entry(6), entry::kPasskeysIndex}},
      {"a replaced record", [&] { return store_passkey(storage, record(3)); }, {changed}},
      {"a counter bump", [&] { return bump_passkey_counter(storage, Bytes(16, 3), 40); }, {changed}},
      {"a removal", [&] { return remove_passkey(storage, Bytes(16, 3)); }, {entry::kPasskeysIndex}},
      {"a save of nothing", [&] { return save_passkeys(storage, {}); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    // A new recorder for each case, so its list holds only the writes of that one operation.
    RecordingKeyring recorder;
    ASSERT_TRUE(c.run());
    EXPECT_EQ(recorder.writes(), c.writes);
    // No save lists the key store to find its records.
    EXPECT_TRUE(recorder.names(KeyringCall::List).empty());
  }
  EXPECT_EQ(entry_text(changed), "(absent)") << "the removed record's entry goes after the index";
  // Key 3 left with the removal, and key 6 stands last, after the five saved at the start.
  EXPECT_EQ(stored_index(), (std::vector<std::string>{key_of(1), key_of(2), key_of(4), key_of(5), key_of(6)}));
}

TEST_F(PasskeyStore, LoadFailuresLeaveTheStoreAsItWas) {
  store_all({1});
  struct Case {
    std::string index;
    std::string error;
  };
  // The columns count characters from 1: the first text ends after its fifth character, and in the
  // second the stray "x" is the seventh.
  const std::vector<Case> cases = {
      {"[\"a\",", "Failed to parse passkeys_index: EOF while parsing a list at line 1 column 5"},
      {"[\"a\"] x", "Failed to parse passkeys_index: trailing characters at line 1 column 7"},
      {"{}", "Failed to parse passkeys_index: invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_entry(entry::kPasskeysIndex, c.index));
    auto loaded = load_passkeys(storage);
    ASSERT_FALSE(loaded) << c.index;
    EXPECT_EQ(loaded.error().message(), c.error);
    // Record 1 is still in memory after each bad index, so the load must parse the index before it
    // touches the store.
    EXPECT_EQ(loaded_keys(storage), std::vector<std::string>{key_of(1)});
  }
  // With no index and no older entry there is nothing to load, and the store stays.
  ASSERT_TRUE(remove_entry(entry::kPasskeysIndex));
  ASSERT_TRUE(load_passkeys(storage));
  EXPECT_EQ(loaded_keys(storage), std::vector<std::string>{key_of(1)});
}

}  // namespace
}  // namespace hollistern::enclave::storage
