// SecretBuffer over the pool of secret memory, which locks, zeroes and wipes its blocks.
#include "hollistern/secret_buffer.h"

#include <openssl/crypto.h>

#include <cstring>
#include <utility>

namespace hollistern {

// The bytes start as zero, since the pool hands out only fresh or wiped blocks; size 0 takes no
// block.
SecretBuffer::SecretBuffer(std::size_t size) { allocate(size); }

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes) {
  allocate(bytes.size());
  // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBuffer SecretBuffer::from_text(std::string_view text) {
  return SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The source is left null and empty, so its destructor releases nothing.
SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // Without the self check above, this would wipe the very block being moved.
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { clear(); }

SecretBuffer SecretBuffer::clone() const { return SecretBuffer(span()); }

void SecretBuffer::allocate(std::size_t size) {
  if (size == 0) return;
  data_ = static_cast<std::uint8_t*>(secret_memory::allocate(size));
  // Release must get this same size back, as it selects the free list: 20 bytes occupy a 32-byte
  // block.
  size_ = size;
}

void SecretBuffer::clear() {
  if (data_ == nullptr) return;
  secret_memory::release(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

bool SecretBuffer::equals(std::span<const std::uint8_t> other) const {
  if (other.size() != size_) return false;
  if (size_ == 0) return true;
  // Comparison time depends on the length, not on where the bytes differ.
  return CRYPTO_memcmp(data_, other.data(), size_) == 0;
}

bool SecretBuffer::locked() const { return data_ != nullptr && secret_memory::is_locked(data_); }

}  // namespace hollistern
