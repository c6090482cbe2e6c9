// The cost of one secret buffer: taking it, writing it and giving it back. "PerBufferLock" is the
// way every SecretBuffer used to work, written out here as the reference: its own heap block,
// locked and unlocked with a system call each (and unlocking whole pages, live neighbours
// included). The pool's buffers come from pages locked once.
#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "hollistern/secret_buffer.h"
#include "hollistern/secret_string.h"

namespace hollistern {
namespace {

// Sizes the daemon takes most: a 32-byte key, a set-up JSON text, a reply line.
constexpr std::size_t kSizes[] = {32, 256, 4096};

void BM_PerBufferLock(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    void* block = std::calloc(size, 1);
    if (block == nullptr) throw std::bad_alloc();
    const bool locked = ::mlock(block, size) == 0;
    std::memset(block, 0x5a, size);
    benchmark::DoNotOptimize(block);
    secure_wipe(block, size);
    if (locked) ::munlock(block, size);
    std::free(block);
  }
}

void BM_SecretBuffer(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    SecretBuffer buffer(size);
    std::memset(buffer.data(), 0x5a, size);
    benchmark::DoNotOptimize(buffer.data());
  }
}

// A reply line grown piece by piece, as the JSON writer builds it.
void BM_SecretStringGrowth(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    SecretString text;
    for (std::size_t i = 0; i < size; ++i) text.push_back('x');
    benchmark::DoNotOptimize(text.data());
  }
}

// Many buffers held at once, as the stores of a session hold them, then all given back.
void BM_HeldBuffers(benchmark::State& state) {
  constexpr std::size_t kHeld = 256;
  std::vector<SecretBuffer> held;
  held.reserve(kHeld);
  for (auto _ : state) {
    for (std::size_t i = 0; i < kHeld; ++i) held.emplace_back(kSizes[i % std::size(kSizes)]);
    held.clear();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kHeld));
}

BENCHMARK(BM_PerBufferLock)->Arg(32)->Arg(256)->Arg(4096);
BENCHMARK(BM_SecretBuffer)->Arg(32)->Arg(256)->Arg(4096);
BENCHMARK(BM_SecretStringGrowth)->Arg(256)->Arg(4096);
BENCHMARK(BM_HeldBuffers);

}  // namespace
}  // namespace hollistern
