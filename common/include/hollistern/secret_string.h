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

  ~SecretString() { wipe_inline(); }

  std::string_view view() const { return {data(), size()}; }

 private:
  // A moved-from or destroyed string may keep characters in its inline buffer.
  static void wipe_inline(SecretStringBase& s) noexcept {
    const auto* object = reinterpret_cast<const char*>(&s);
    if (s.data() >= object && s.data() < object + sizeof s) secure_wipe(s.data(), s.capacity() + 1);
  }
  void wipe_inline() noexcept { wipe_inline(*this); }
};

// Compares with an ordinary string without making a copy of either.
inline bool operator==(const SecretStringBase& a, const std::string& b) {
  return std::string_view(a) == std::string_view(b);
}

// A byte string in secret memory (a vector keeps nothing inside the object, so the allocator's
// wiping covers it).
using SecretBytes = std::vector<std::uint8_t, SecretAllocator<std::uint8_t>>;

}  // namespace hollistern
