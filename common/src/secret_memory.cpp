// The pool of locked secret memory. Blocks come in sizes that double from 16 bytes; each size keeps
// a list of returned blocks, and new blocks are cut from the newest run of locked pages. Runs are
// never unmapped: a daemon's secrets come and go in the same few sizes, so the pool settles after
// the first commands. Only blocks above kLargestPooledBlock map (and unmap) pages of their own.
#include "hollistern/secret_memory.h"

#include <openssl/crypto.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "hollistern/log.h"

namespace hollistern {

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

namespace secret_memory {
namespace {

constexpr Logger kLog("[SecureMemory] ");

constexpr std::size_t kSmallestBlock = kAlignment;
// 16, 32, ... kLargestPooledBlock.
constexpr std::size_t kSizeClasses = std::bit_width(kLargestPooledBlock / kSmallestBlock);
static_assert(kSmallestBlock << (kSizeClasses - 1) == kLargestPooledBlock);
static_assert(kPoolGrowth % kLargestPooledBlock == 0, "a run holds whole blocks of every size");

constexpr std::size_t block_size(std::size_t size_class) { return kSmallestBlock << size_class; }

std::size_t size_class_of(std::size_t size) {
  const std::size_t blocks = (size + kSmallestBlock - 1) / kSmallestBlock;
  return static_cast<std::size_t>(std::bit_width(blocks - 1));
}

void warn_lock_failure_once() {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    kLog.write("Warning: could not lock secret memory; it may be swapped to disk. Check ulimit -l.");
  }
}

struct Run {
  std::byte* base = nullptr;
  std::size_t size = 0;
  bool locked = false;
  bool contains(const void* p) const {
    const auto* b = static_cast<const std::byte*>(p);
    return b >= base && b < base + size;
  }
};

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Fresh anonymous pages are zero. A run that cannot be locked is used all the same.
Run map_run(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const bool locked = ::mlock(p, size) == 0;
  if (!locked) warn_lock_failure_once();
  return Run{static_cast<std::byte*>(p), size, locked};
}

// A returned block is a link in its size's list; the link is cleared when the block is handed out.
struct FreeBlock {
  FreeBlock* next;
};

class Pool {
 public:
  void* take(std::size_t size) {
    if (size > kLargestPooledBlock) return take_large(size);
    const std::size_t size_class = size_class_of(size);
    std::lock_guard lock(mutex_);
    void* block = nullptr;
    if (FreeBlock* returned = free_[size_class]) {
      free_[size_class] = returned->next;
      returned->next = nullptr;  // the rest of the block was wiped when it came back
      block = returned;
    } else {
      block = cut(block_size(size_class));
    }
    ++in_use_;
    return block;
  }

  void give(void* block, std::size_t size) noexcept {
    if (block == nullptr) return;
    secure_wipe(block, size);
    if (size > kLargestPooledBlock) return give_large(block, size);
    const std::size_t size_class = size_class_of(size);
    std::lock_guard lock(mutex_);
    --in_use_;
    push(block, size_class);
  }

  bool locked(const void* block) {
    std::lock_guard lock(mutex_);
    for (const Run& run : runs_) {
      if (run.contains(block)) return run.locked;
    }
    auto large = large_.find(block);
    return large != large_.end() && large->second.locked;
  }

  Usage usage() {
    std::lock_guard lock(mutex_);
    Usage u;
    for (const Run& run : runs_) add(u, run);
    for (const auto& [base, run] : large_) add(u, run);
    u.blocks_in_use = in_use_;
    return u;
  }

 private:
  static void add(Usage& u, const Run& run) {
    u.mapped_bytes += run.size;
    if (run.locked) u.locked_bytes += run.size;
  }

  void push(void* block, std::size_t size_class) {
    auto* link = static_cast<FreeBlock*>(block);
    link->next = free_[size_class];
    free_[size_class] = link;
  }

  // A new block from the newest run; when it is used up, what is left of it goes to the lists of
  // the smaller sizes and a new run is mapped.
  void* cut(std::size_t size) {
    if (static_cast<std::size_t>(end_ - next_) < size) {
      scatter_rest();
      const Run run = map_run(kPoolGrowth);
      runs_.push_back(run);
      next_ = run.base;
      end_ = run.base + run.size;
    }
    std::byte* block = next_;
    next_ += size;
    return block;
  }

  void scatter_rest() {
    for (std::size_t size_class = kSizeClasses; size_class-- > 0;) {
      while (static_cast<std::size_t>(end_ - next_) >= block_size(size_class)) {
        push(next_, size_class);
        next_ += block_size(size_class);
      }
    }
  }

  void* take_large(std::size_t size) {
    const std::size_t pages = (size + page_size() - 1) / page_size() * page_size();
    const Run run = map_run(pages);
    std::lock_guard lock(mutex_);
    large_.emplace(run.base, run);
    ++in_use_;
    return run.base;
  }

  void give_large(void* block, std::size_t) noexcept {
    Run run;
    {
      std::lock_guard lock(mutex_);
      auto found = large_.find(block);
      if (found == large_.end()) return;  // not ours: nothing to unmap
      run = found->second;
      large_.erase(found);
      --in_use_;
    }
    // Unmapping ends the lock of these pages only; no other block lives on them.
    ::munmap(run.base, run.size);
  }

  std::mutex mutex_;
  std::array<FreeBlock*, kSizeClasses> free_{};
  std::byte* next_ = nullptr;
  std::byte* end_ = nullptr;
  std::vector<Run> runs_;
  std::map<const void*, Run> large_;
  std::size_t in_use_ = 0;
};

// Never destroyed: secrets in objects with static storage may be released after every destructor
// of this file has run.
Pool& pool() {
  static Pool* const instance = new Pool;
  return *instance;
}

}  // namespace

void* allocate(std::size_t size) { return pool().take(size == 0 ? 1 : size); }

void release(void* block, std::size_t size) noexcept { pool().give(block, size == 0 ? 1 : size); }

bool is_locked(const void* block) { return pool().locked(block); }

Usage usage() { return pool().usage(); }

}  // namespace secret_memory
}  // namespace hollistern
