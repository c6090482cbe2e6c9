#include "hollistern/secret_memory.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hollistern/secret_buffer.h"

namespace hollistern {
namespace {

// The "Locked:" figure (kB) of the mapping that holds `address`, from /proc/self/smaps.
long locked_kb_of_mapping(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long begin = 0;
    unsigned long end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2 && line.find(':') > line.find(' ')) {
      inside = target >= begin && target < end;
      continue;
    }
    if (inside && line.starts_with("Locked:")) return std::stol(line.substr(7));
  }
  return -1;
}

// The address sanitizer turns mlock into a call that locks nothing and always succeeds.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kLockingIsReal = false;
#else
constexpr bool kLockingIsReal = true;
#endif

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

TEST(SecretMemory, ReleasingABufferLeavesItsNeighboursOnTheSamePageLocked) {
  if (!kLockingIsReal) GTEST_SKIP() << "no real mlock under the address sanitizer";
  std::vector<SecretBuffer> neighbours;
  for (int i = 0; i < 8; ++i) neighbours.emplace_back(32);
  ASSERT_TRUE(neighbours.back().locked());
  const long before = locked_kb_of_mapping(neighbours.back().data());
  ASSERT_GT(before, 0);
  for (std::size_t i = 0; i + 1 < neighbours.size(); ++i) neighbours[i].clear();
  EXPECT_TRUE(neighbours.back().locked());
  EXPECT_EQ(locked_kb_of_mapping(neighbours.back().data()), before);
}

TEST(SecretMemory, AReturnedBlockIsWipedAndEveryBlockIsHandedOutZero) {
  for (std::size_t size : {1u, 16u, 17u, 100u, 4096u, 16384u, 16385u, 200000u}) {
    auto* block = static_cast<std::uint8_t*>(secret_memory::allocate(size));
    ASSERT_TRUE(all_zero(block, size)) << size;
    std::memset(block, 0xA5, size);
    secret_memory::release(block, size);
    if (size <= secret_memory::kLargestPooledBlock) {
      // Pooled memory stays mapped: the block's bytes (past the pool's own link) are zero again.
      EXPECT_TRUE(all_zero(block + sizeof(void*), size > sizeof(void*) ? size - sizeof(void*) : 0)) << size;
    }
    auto* again = static_cast<std::uint8_t*>(secret_memory::allocate(size));
    EXPECT_TRUE(all_zero(again, size)) << size;
    secret_memory::release(again, size);
  }
}

TEST(SecretMemory, BlocksAreAlignedAndTheirCountIsKept) {
  const auto start = secret_memory::usage();
  std::vector<std::pair<void*, std::size_t>> blocks;
  for (std::size_t size = 1; size < 40000; size = size * 3 + 1) {
    void* p = secret_memory::allocate(size);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % secret_memory::kAlignment, 0u) << size;
    blocks.emplace_back(p, size);
  }
  EXPECT_EQ(secret_memory::usage().blocks_in_use, start.blocks_in_use + blocks.size());
  for (auto [p, size] : blocks) secret_memory::release(p, size);
  EXPECT_EQ(secret_memory::usage().blocks_in_use, start.blocks_in_use);
}

TEST(SecretMemory, ThreadsTakeAndReturnBlocksAtTheSameTime) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      std::vector<SecretBuffer> held;
      for (int i = 0; i < 2000; ++i) {
        held.emplace_back(static_cast<std::size_t>(1 + (i * 7 + t) % 300));
        held.back().data()[0] = static_cast<std::uint8_t>(t + 1);
        if (held.size() > 50) held.erase(held.begin(), held.begin() + 25);
      }
      for (const auto& b : held) EXPECT_EQ(b.data()[0], t + 1);
    });
  }
  for (auto& thread : threads) thread.join();
}

constexpr uid_t kNobody = 65534;

TEST(SecretMemory, PagesThatCannotBeLockedAreUsedAfterOneWarning) {
  if (!kLockingIsReal) GTEST_SKIP() << "no real mlock under the address sanitizer";
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(err[1], STDERR_FILENO);
    // Root may lock past the limit; an ordinary user may not.
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(12);
    rlimit none{0, 0};
    ::getrlimit(RLIMIT_MEMLOCK, &none);
    none.rlim_cur = 0;
    if (::setrlimit(RLIMIT_MEMLOCK, &none) != 0) ::_exit(10);
    // Large blocks map pages of their own, so these cannot come from pages locked before.
    SecretBuffer first(100000);
    SecretBuffer second(100000);
    first.data()[99999] = 1;
    second.data()[0] = 2;
    ::_exit(first.locked() || second.locked() ? 11 : 0);
  }
  ::close(err[1]);
  std::string text;
  char chunk[256];
  for (ssize_t n; (n = ::read(err[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(text,
            "[SecureMemory] Warning: could not lock secret memory; it may be swapped to disk. Check ulimit -l.\n");
}

}  // namespace
}  // namespace hollistern
