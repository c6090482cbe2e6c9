// The byte views the crypto primitives take and give: read-only spans in, owned vectors or
// SecretBuffers out, so callers pass std::vector, std::array, SecretBuffer::span() or text alike.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace hollistern::crypto {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// The bytes of `text`, without a copy; the view lives as long as the text does.
inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace hollistern::crypto
