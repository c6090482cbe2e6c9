// Kernel randomness: every shape is filled, interrupted and short kernel reads are resumed at the
// right offset, and failures (the kernel's or a source's) reach the caller.
#include "hollistern/crypto/random.h"

#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// The kernel gives short reads and EINTR only under signals, so this binary puts its own getrandom
// in front of libc's. Inactive, it passes straight to the system call.
struct KernelScript {
  bool active = false;
  int interrupts = 0;  // calls that fail with EINTR before any byte
  std::size_t chunk = 0;  // the most bytes one call returns
  int error = 0;  // when set, every call fails with it
  int calls = 0;
  std::uint8_t next = 0;  // bytes come out as a counter, so offsets can be checked
};
KernelScript g_kernel;

}  // namespace

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  if (!g_kernel.active) return syscall(SYS_getrandom, buffer, length, flags);
  ++g_kernel.calls;
  if (g_kernel.error != 0 || g_kernel.interrupts > 0) {
    errno = g_kernel.error != 0 ? g_kernel.error : EINTR;
    if (g_kernel.error == 0) --g_kernel.interrupts;
    return -1;
  }
  const std::size_t n = std::min(length, g_kernel.chunk);
  for (std::size_t i = 0; i < n; ++i) static_cast<std::uint8_t*>(buffer)[i] = g_kernel.next++;
  return static_cast<ssize_t>(n);
}

namespace hollistern::crypto {
namespace {

class ScriptedKernel {
 public:
  explicit ScriptedKernel(KernelScript script) {
    g_kernel = script;
    g_kernel.active = true;
  }
  ~ScriptedKernel() { g_kernel = KernelScript{}; }
};

bool all_zero(ByteView bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(Random, FillsEveryShapeFromTheKernel) {
  auto secret = random_secret(64);
  auto bytes = random_bytes(64);
  auto array = random_array<64>();
  ASSERT_TRUE(secret && bytes && array);
  EXPECT_EQ(secret->size(), 64u);
  EXPECT_FALSE(all_zero(secret->span()));
  EXPECT_FALSE(all_zero(*bytes));
  EXPECT_FALSE(all_zero(*array));
  EXPECT_FALSE(secret->equals(*bytes));
  EXPECT_TRUE(random_bytes(0).value().empty());
}

TEST(Random, InterruptedAndShortReadsResumeWhereTheyStopped) {
  const ScriptedKernel kernel({.interrupts = 2, .chunk = 7});
  auto bytes = random_bytes(40);
  ASSERT_TRUE(bytes) << bytes.error().chain();
  for (std::size_t i = 0; i < bytes->size(); ++i) ASSERT_EQ((*bytes)[i], i) << "byte " << i;
  EXPECT_EQ(g_kernel.calls, 2 + 6);  // two interruptions, then ceil(40 / 7) reads
}

TEST(Random, FailuresReachTheCaller) {
  {
    const ScriptedKernel kernel({.error = ENOSYS});
    auto r = random_secret(16);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to read random bytes");
  }
  struct Broken final : RandomSource {
    Status fill(std::span<std::uint8_t>) override { return fail("Failed to read random bytes"); }
  } broken;
  EXPECT_FALSE(random_bytes(16, broken));
  EXPECT_FALSE(random_array<8>(broken));
}

}  // namespace
}  // namespace hollistern::crypto
