// A secret byte string of fixed size in secret memory (locked pages, wiped when released; see
// secret_memory.h), move-only so a copy can only be made on purpose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "hollistern/secret_memory.h"

namespace hollistern {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  // `size` zero bytes.
  explicit SecretBuffer(std::size_t size);
  // A locked copy of `bytes`; the caller remains responsible for wiping its own source.
  explicit SecretBuffer(std::span<const std::uint8_t> bytes);
  static SecretBuffer from_text(std::string_view text);

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer();

  // The deliberate copy.
  SecretBuffer clone() const;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_, size_}; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }

  // Wipes and frees; the buffer is empty afterwards. Safe to call more than once.
  void clear();

  // Constant-time comparison of contents (sizes are not secret).
  bool equals(std::span<const std::uint8_t> other) const;

  // Whether the bytes sit in locked memory (an empty buffer holds none and is not).
  bool locked() const;

 private:
  void allocate(std::size_t size);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace hollistern
