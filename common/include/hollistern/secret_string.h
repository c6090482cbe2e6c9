// The one type for texts and byte strings that may hold a secret: request and reply lines, JSON
// texts and trees, passwords, codes, the pepper and the set-up answers. Their blocks live in secret
// memory (secret_memory.h), so every block they free is wiped; a SecretString also wipes the short
// text it keeps inside the object itself, which no allocator sees.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hollistern/secret_memory.h"

namespace hollistern {

using SecretStringBase = std::basic_string<char, std::char_traits<char>, SecretAllocator<char>>;

// A std::basic_string in secret memory. It converts to std::string_view on its own, but never to or
// from std::string, so a secret cannot slip into an ordinary string unnoticed: make the copy with
// std::string(secret.view()) where a secret must leave (and say why there).
class SecretString : public SecretStringBase {
 public:
  using SecretStringBase::SecretStringBase;
  using SecretStringBase::operator=;

  SecretString() noexcept = default;
  SecretString(const SecretString&) = default;
  SecretString(const SecretStringBase& other) : SecretStringBase(other) {}  // NOLINT(google-explicit-constructor)
  SecretString(SecretString&& other) noexcept : SecretStringBase(std::move(other)) { other.wipe_inline(); }
  SecretString(SecretStringBase&& other) noexcept  // NOLINT(google-explicit-constructor)
      : SecretStringBase(std::move(other)) {
    wipe_inline(other);
  }
  explicit SecretString(std::string_view text) : SecretStringBase(text) {}

  SecretString& operator=(const SecretString& other) {
    SecretStringBase::operator=(other);
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept {
    SecretStringBase::operator=(std::move(other));
    other.wipe_inline();
    return *this;
  }

  ~SecretString() {
    wipe_inline();
    wipe_inline_leftover();
  }

  std::string_view view() const { return {data(), size()}; }

 private:
  // A moved-from or destroyed string may keep characters in its inline buffer.
  static void wipe_inline(SecretStringBase& s) noexcept {
    const auto* object = reinterpret_cast<const char*>(&s);
    if (s.data() >= object && s.data() < object + sizeof s) secure_wipe(s.data(), s.capacity() + 1);
  }
  void wipe_inline() noexcept { wipe_inline(*this); }

  // Where the inline buffer lies in the object and how long it is, read off an empty string.
  struct InlineBuffer {
    std::size_t offset;
    std::size_t size;
  };
  static InlineBuffer inline_buffer() noexcept {
    static const InlineBuffer buffer = [] {
      const SecretStringBase empty;
      return InlineBuffer{static_cast<std::size_t>(empty.data() - reinterpret_cast<const char*>(&empty)),
                          empty.capacity() + 1};
    }();
    return buffer;
  }

  // A text that outgrew the inline buffer leaves the characters past the word the library reuses
  // for the heap block's capacity there; that word itself must stay for the block's release.
  void wipe_inline_leftover() noexcept {
    auto* object = reinterpret_cast<char*>(this);
    if (data() >= object && data() < object + sizeof *this) return;  // inline: already wiped
    const InlineBuffer buffer = inline_buffer();
    constexpr std::size_t kCapacityWord = sizeof(SecretStringBase::size_type);
    if (buffer.size <= kCapacityWord || buffer.offset + buffer.size > sizeof *this) return;
    secure_wipe(object + buffer.offset + kCapacityWord, buffer.size - kCapacityWord);
  }
};

// Compares with an ordinary string without making a copy of either.
inline bool operator==(const SecretStringBase& a, const std::string& b) {
  return std::string_view(a) == std::string_view(b);
}

// A byte string in secret memory (a vector keeps nothing inside the object, so the allocator's
// wiping covers it).
using SecretBytes = std::vector<std::uint8_t, SecretAllocator<std::uint8_t>>;

}  // namespace hollistern
