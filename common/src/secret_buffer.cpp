// Locked, wiped secret memory. mlock can fail under a small RLIMIT_MEMLOCK; the secret still works,
// it may just reach swap, so the user is told how to raise the limit and nothing else changes.
#include "hollistern/secret_buffer.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hollistern/log.h"

namespace hollistern {
namespace {

constexpr Logger kLog("[SecureMemory] ");

void warn_lock_failure_once() {
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    kLog.write("Warning: could not lock secret memory; it may be swapped to disk. Check ulimit -l.");
  }
}

}  // namespace

void secure_wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

SecretBuffer::SecretBuffer(std::size_t size) { allocate(size); }

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes) {
  allocate(bytes.size());
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBuffer SecretBuffer::from_text(std::string_view text) {
  return SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(other.data_), size_(other.size_), locked_(other.locked_) {
  other.data_ = nullptr;
  other.size_ = 0;
  other.locked_ = false;
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = other.data_;
    size_ = other.size_;
    locked_ = other.locked_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.locked_ = false;
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { clear(); }

SecretBuffer SecretBuffer::clone() const { return SecretBuffer(span()); }

void SecretBuffer::allocate(std::size_t size) {
  if (size == 0) return;
  data_ = static_cast<std::uint8_t*>(std::calloc(size, 1));
  if (data_ == nullptr) throw std::bad_alloc();
  size_ = size;
  locked_ = ::mlock(data_, size_) == 0;
  if (!locked_) warn_lock_failure_once();
}

void SecretBuffer::clear() {
  if (data_ == nullptr) return;
  secure_wipe(data_, size_);
  if (locked_) ::munlock(data_, size_);
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  locked_ = false;
}

bool SecretBuffer::equals(std::span<const std::uint8_t> other) const {
  if (other.size() != size_) return false;
  if (size_ == 0) return true;
  return CRYPTO_memcmp(data_, other.data(), size_) == 0;
}

}  // namespace hollistern
