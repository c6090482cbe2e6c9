// Cost of a sync cycle's two daemon calls over a full store: GetSyncDocuments (every record, built
// and encrypted) and ApplySyncDocuments (every document merged, each changed store saved once), and
// an apply in which every document was seen before, as the cycle after a quiet spell finds it. The
// store holds the registry, 100 notes, 50 passkeys and from 50 to 500 sites, to show how the work
// grows with the sites. Saves go to the key store and the data directory: run it inside
// scripts/test-env.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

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
  m.totp_configs["user0"] = TotpConfig{Bytes(20, 0x5a), TotpAlgorithm::SHA1, 6, 30, "Issuer", "user0"};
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
    for (std::size_t id = 0; id < kUsernames; ++id) (*registry)[static_cast<std::uint8_t>(id)] = "user" + std::to_string(id);
  }
  {
    auto notes = storage.notes.lock();
    for (std::size_t n = 0; n < kNotes; ++n) (*notes)["site" + std::to_string(n) + ".example#user0"] = "PIN is on the card\nask the desk";
  }
  {
    auto passkeys = storage.passkeys.lock();
    for (std::size_t n = 0; n < kMaxPasskeys; ++n) {
      PasskeyCredential p = typical_passkey(n);
      (*passkeys)[passkey_store_key(p.credential_id)] = std::move(p);
    }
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

// Every document is new to the receiver, so each one is decrypted, merged and its store saved.
void BM_ApplySyncDocuments(benchmark::State& state) {
  EnclaveStorage storage;
  if (!fill(state, storage, static_cast<std::size_t>(state.range(0)))) return;
  const auto documents = all_documents(state, storage);
  if (documents.empty()) return;
  std::uint64_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    storage.sync.lock()->doc_clocks.clear();
    state.ResumeTiming();
    auto counts = apply_sync_documents(storage, documents);
    applied = counts ? counts->applied : 0;
  }
  if (applied != documents.size()) state.SkipWithError("not every document applied");
  state.counters["documents"] = static_cast<double>(documents.size());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ApplySyncDocuments)->RangeMultiplier(2)->Range(50, 500)->Unit(benchmark::kMillisecond)->Complexity();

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
