// The memory every secret lives in: blocks carved from a few pages that are locked into RAM once,
// when they are mapped, and never unlocked while in use, so releasing one secret can never unlock
// another on the same page, and taking or returning a block costs no system call. Each block is
// wiped when it is returned, so a block is zero whenever it is handed out again.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <type_traits>

namespace hollistern {

// Wipes memory in a way the compiler cannot drop.
void secure_wipe(void* data, std::size_t size);

namespace secret_memory {

// Every block is aligned for any scalar type.
inline constexpr std::size_t kAlignment = 16;
// Blocks up to this size are carved from the shared locked pages; a larger block gets locked pages
// of its own, mapped when it is taken and unmapped when it is returned.
inline constexpr std::size_t kLargestPooledBlock = 16 * 1024;
// The locked pages are mapped in runs of this size, one more whenever the pool runs out.
inline constexpr std::size_t kPoolGrowth = 64 * 1024;

// `size` zero bytes (at least one), aligned to kAlignment. When the pages cannot be locked (a small
// RLIMIT_MEMLOCK) the block is still given and the user is told once, on standard error, how to
// raise the limit. Throws std::bad_alloc when no memory can be mapped. Any thread may call it.
void* allocate(std::size_t size);

// Wipes the `size` bytes at `block` (as given to allocate) and returns them to the pool. A null
// block is ignored.
void release(void* block, std::size_t size) noexcept;

// Whether the block that starts at `block` sits in locked memory.
bool is_locked(const void* block);

// What the pool holds now, for tests and benchmarks.
struct Usage {
  std::size_t mapped_bytes = 0;  // pages mapped for secrets, pooled and large
  std::size_t locked_bytes = 0;  // of those, the ones that could be locked
  std::size_t blocks_in_use = 0;
};
Usage usage();

}  // namespace secret_memory

// A standard allocator over secret memory: every block a container takes is locked, and wiped
// when the container frees it (on growth, on shrinking and at its end).
template <class T>
class SecretAllocator {
 public:
  static_assert(alignof(T) <= secret_memory::kAlignment, "secret memory aligns to 16 bytes");
  using value_type = T;
  using is_always_equal = std::true_type;

  SecretAllocator() noexcept = default;
  template <class U>
  SecretAllocator(const SecretAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(secret_memory::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { secret_memory::release(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const SecretAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace hollistern
