// Cost of a sync cycle's two daemon calls over a full store: GetSyncDocuments (every record, built
// and encrypted) and ApplySyncDocuments, first over records the receiver holds as they are (no
// store written), then over records that all differ (every store saved, every passkey record
// written), and an apply in which every document was seen before, as the cycle after a quiet spell
// finds it. The store holds the registry, 100 notes, 50 passkeys and from 50 to 500 sites, to show
// how the work grows with the sites. Saves go to the key store and the configuration directory:
// run it inside scripts/test-env.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "enclave_testing/keyring_seam.h"
#include "enclave_testing/sample_answers.h"
#include "storage/lifecycle.h"
#include "storage/notes.h"
#include "storage/passkey_store.h"
#include "storage/site_metadata.h"
#include "storage/sync_documents.h"
#include "storage/usernames.h"

namespace hollistern::enclave::storage {
namespace {

constexpr std::size_t kNotes = 100;
constexpr std::size_t kUsernames = 16;

// A site record as the page leaves it: two usernames, one TOTP account, one counter.
SiteMetadata typical_site(std::size_t n) {
  SiteMetadata m;
  m.flags = 0x0F;
  m.length_override = 20;
  m.username_ids = {static_cast<std::uint8_t>(n % kUsernames), static_cast<std::uint8_t>((n + 1) % kUsernames)};
  m.usernames = {"user" + std::to_string(n % kUsernames), "user" + std::to_string((n + 1) % kUsernames)};
  m.totp_configs["user0"] = TotpConfig{SecretBytes(20, 0x5a), TotpAlgorithm::SHA1, 6, 30, "Issuer", "user0"};
  m.password_counters["user0"] = 3;
  return m;
}

PasskeyCredential typical_passkey(std::size_t n) {
  PasskeyCredential p;
  p.credential_id = Bytes(32, static_cast<std::uint8_t>(n));
  p.public_key = Bytes(65, 0x04);
  p.site = "site" + std::to_string(n) + ".example";
  p.rp_id = p.site;
  p.user_handle = Bytes(16, 0x11);
  p.username = "user0";
  p.version = 1;
  p.counter = 12;
  p.created_at = 1'796'083'200;
  return p;
}

// A configured storage holding `sites` sites and the other records; false (after SkipWithError)
// when it cannot be made.
bool fill(benchmark::State& state, EnclaveStorage& storage, std::size_t sites) {
  if (!clear_all(storage) || !hold_passphrase_data(storage, testing::sample_answers())) {
    state.SkipWithError("cannot configure the storage");
    return false;
  }
  {
    auto store = storage.site_metadata.lock();
    for (std::size_t n = 0; n < sites; ++n) (*store)["site" + std::to_string(n) + ".example#0"] = typical_site(n);
  }
  {
    auto registry = storage.username_registry.lock();
    for (std::size_t id = 0; id < kUsernames; ++id)
      (*registry)[static_cast<std::uint8_t>(id)] = "user" + std::to_string(id);
  }
  {
    auto notes = storage.notes.lock();
    for (std::size_t n = 0; n < kNotes; ++n)
      (*notes)["site" + std::to_string(n) + ".example#user0"] = "PIN is on the card\nask the desk";
  }
  std::vector<std::string> passkey_keys;
  {
    auto passkeys = storage.passkeys.lock();
    for (std::size_t n = 0; n < kMaxPasskeys; ++n) {
      PasskeyCredential p = typical_passkey(n);
      passkey_keys.push_back(passkey_store_key(p.credential_id));
      (*passkeys)[passkey_keys.back()] = std::move(p);
    }
  }
  // Stored as a daemon that made them over time leaves them.
  if (!save_site_metadata(storage) || !save_username_registry(storage) || !save_notes_or_fail(storage) ||
      !save_passkeys(storage, passkey_keys)) {
    state.SkipWithError("cannot save the stores");
    return false;
  }
  return true;
}

std::vector<SyncDocument> all_documents(benchmark::State& state, EnclaveStorage& storage) {
  auto built = build_sync_documents(storage, {});
  if (!built) {
    state.SkipWithError("the build fails");
    return {};
  }
  return std::move(*built);
}

void BM_BuildSyncDocuments(benchmark::State& state) {
  EnclaveStorage storage;
  if (!fill(state, storage, static_cast<std::size_t>(state.range(0)))) return;
  std::size_t documents = 0;
  for (auto _ : state) {
    auto built = build_sync_documents(storage, {});
    documents = built ? built->size() : 0;
    benchmark::DoNotOptimize(built);
  }
  state.counters["documents"] = static_cast<double>(documents);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BuildSyncDocuments)->RangeMultiplier(2)->Range(50, 500)->Unit(benchmark::kMillisecond)->Complexity();

// Applies the deliveries in turn, each as a first apply (the clock map cleared before it), and
// reports the documents and the key-store writes of one apply beside the time.
void run_first_applies(benchmark::State& state, EnclaveStorage& storage,
                       std::span<const std::vector<SyncDocument>> deliveries) {
  std::size_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    storage.sync.lock()->doc_clocks.clear();
    const auto& documents = deliveries[turn++ % deliveries.size()];
    testing::RecordingKeyring recorder;
    state.ResumeTiming();
    auto counts = apply_sync_documents(storage, documents);
    state.PauseTiming();
    if (!counts || counts->applied != documents.size()) state.SkipWithError("not every document applied");
    state.counters["keystore_writes"] = static_cast<double>(recorder.writes().size());
    state.ResumeTiming();
  }
  state.counters["documents"] = static_cast<double>(deliveries.front().size());
  state.SetComplexityN(state.range(0));
}

// A first apply of documents whose records the receiver holds as they are (nothing changed here
// but the documents' clock values): each document is decrypted, merged and recorded, and no store is
// written; only the clock and the clock map are saved.
void BM_ApplyUnchangedSyncDocuments(benchmark::State& state) {
  EnclaveStorage storage;
  if (!fill(state, storage, static_cast<std::size_t>(state.range(0)))) return;
  const std::array<std::vector<SyncDocument>, 1> delivery{all_documents(state, storage)};
  if (delivery[0].empty()) return;
  run_first_applies(state, storage, delivery);
}
BENCHMARK(BM_ApplyUnchangedSyncDocuments)
    ->RangeMultiplier(2)
    ->Range(50, 500)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// A first apply in which every record is new to the receiver: every site, note and passkey the
// documents carry differs from the local one, so every store is saved and every passkey record
// written. Two deliveries that differ in every record take turns; the receiver starts with the
// second one's records.
void BM_ApplyChangedSyncDocuments(benchmark::State& state) {
  EnclaveStorage storage;
  if (!fill(state, storage, static_cast<std::size_t>(state.range(0)))) return;
  std::array<std::vector<SyncDocument>, 2> deliveries;
  for (std::size_t version = 0; version < deliveries.size(); ++version) {
    for (auto& [key, record] : *storage.site_metadata.lock()) record.flags = static_cast<std::uint8_t>(version);
    for (auto& [key, text] : *storage.notes.lock()) text = "version " + std::to_string(version);
    for (auto& [key, record] : *storage.passkeys.lock()) record.counter = static_cast<std::uint32_t>(100 + version);
    deliveries[version] = all_documents(state, storage);
    if (deliveries[version].empty()) return;
  }
  run_first_applies(state, storage, deliveries);
}
BENCHMARK(BM_ApplyChangedSyncDocuments)
    ->RangeMultiplier(2)
    ->Range(50, 500)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// Every document was applied before: each is only observed and looked up in the clock map.
void BM_ApplySeenSyncDocuments(benchmark::State& state) {
  EnclaveStorage storage;
  if (!fill(state, storage, static_cast<std::size_t>(state.range(0)))) return;
  const auto documents = all_documents(state, storage);
  if (documents.empty() || !apply_sync_documents(storage, documents)) return;
  for (auto _ : state) benchmark::DoNotOptimize(apply_sync_documents(storage, documents));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ApplySeenSyncDocuments)->RangeMultiplier(2)->Range(50, 500)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
}  // namespace hollistern::enclave::storage
