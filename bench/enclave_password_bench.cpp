// Cost of one site password as the daemon derives it for a GeneratePasswordV2 request in a memory
// tier (tier probe, session check, HKDF, rules, encoding), of the tier probe alone, and of the
// encoding step alone; beside the probe the floor under it: a synchronous GDBus call with no
// arguments on the same session-bus connection, to the bus daemon (GetId) and to the Secret
// Service (Peer.Ping). Each derivation, probe and call reports the CPU time of its own thread (the
// daemon's thread for blocking work) and of the whole process (which adds GDBus's I/O thread), in
// microseconds per call. Run it inside scripts/test-env so that the tier probe asks a private key
// store.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <time.h>

#include <cstdint>

#include "enclave_testing/sample_answers.h"
#include "storage/site_password.h"
#include "storage/tier.h"

namespace hollistern::enclave::storage {
namespace {

double cpu_micros(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// Runs `call` once per iteration and reports the thread's and the process's CPU time per call.
template <class Call>
void measure_cpu(benchmark::State& state, Call call) {
  double thread = 0;
  double process = 0;
  for (auto _ : state) {
    const double thread_start = cpu_micros(CLOCK_THREAD_CPUTIME_ID);
    const double process_start = cpu_micros(CLOCK_PROCESS_CPUTIME_ID);
    call();
    process += cpu_micros(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    thread += cpu_micros(CLOCK_THREAD_CPUTIME_ID) - thread_start;
  }
  const auto calls = static_cast<double>(state.iterations());
  state.counters["thread_cpu_us"] = thread / calls;
  state.counters["process_cpu_us"] = process / calls;
}

void BM_GeneratePasswordV2(benchmark::State& state) {
  if (probe_storage_tier() == StorageTier::Tpm2) {
    state.SkipWithError("this machine has a TPM: the memory tiers are not in use");
    return;
  }
  EnclaveStorage storage;
  const SecretBuffer seed(Bytes(32, 0x42));
  if (!open_session(storage, enclave::testing::sample_answers(), StorageTier::OsKeychain, seed.clone())) {
    state.SkipWithError("cannot open the session");
    return;
  }
  // A failing derivation would time the error path, so the run stops instead.
  if (!generate_password_v2(storage, "https://www.example.com/login", "alice", 0)) {
    state.SkipWithError("the derivation fails");
    return;
  }
  std::uint32_t counter = 0;
  measure_cpu(state, [&] {
    benchmark::DoNotOptimize(generate_password_v2(storage, "https://www.example.com/login", "alice", counter++));
  });
}
BENCHMARK(BM_GeneratePasswordV2);

// The share of the tier probe in the figure above: one look-up in the key store per password.
void BM_ProbeStorageTier(benchmark::State& state) {
  if (probe_storage_tier() != StorageTier::OsKeychain) {
    state.SkipWithError("the key store does not answer (or this machine has a TPM)");
    return;
  }
  measure_cpu(state, [] { benchmark::DoNotOptimize(probe_storage_tier()); });
}
BENCHMARK(BM_ProbeStorageTier);

// One GDBus round trip that does no work at the other end: the least any look-up in the key store
// costs through GDBus.
void BM_DBusCallFloor(benchmark::State& state, const char* destination, const char* path, const char* interface,
                      const char* method) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    state.SkipWithError(error->message);
    g_error_free(error);
    return;
  }
  bool answered = true;
  measure_cpu(state, [&] {
    GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    answered = answered && reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
  });
  if (!answered) state.SkipWithError("a call got no answer");
  g_object_unref(bus);
}
BENCHMARK_CAPTURE(BM_DBusCallFloor, BusGetId, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetId");
BENCHMARK_CAPTURE(BM_DBusCallFloor, SecretServicePing, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                  "org.freedesktop.DBus.Peer", "Ping");

void BM_PolicyEncodeV2(benchmark::State& state) {
  const Bytes site_key(32, 0x17);
  const PasswordRules rules{static_cast<std::size_t>(state.range(0)), true, true, true, true};
  for (auto _ : state) benchmark::DoNotOptimize(policy_encode_v2(site_key, rules));
}
BENCHMARK(BM_PolicyEncodeV2)->Arg(20)->Arg(255);

}  // namespace
}  // namespace hollistern::enclave::storage
