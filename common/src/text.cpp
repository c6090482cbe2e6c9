// UTF-8 decoding one character at a time, strict about malformed input so that no byte sequence
// can pass for white space or for an ASCII character it is not.
#include "hollistern/text.h"

namespace hollistern::text {

Utf8Char next_utf8(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return {lead, 1};
  std::size_t size = 0;
  char32_t code = 0;
  char32_t smallest = 0;  // below this the sequence is an overlong form of a shorter one
  if ((lead & 0xE0) == 0xC0) {
    size = 2, code = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3, code = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4, code = lead & 0x07, smallest = 0x10000;
  } else {
    return {kMalformed, 1};
  }
  if (s.size() - i < size) return {kMalformed, 1};
  for (std::size_t k = 1; k < size; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kMalformed, 1};
    code = (code << 6) | (b & 0x3F);
  }
  if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {kMalformed, 1};
  return {code, size};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = next_utf8(s, i);
    if (c.code == kMalformed) return false;
    i += c.size;
  }
  return true;
}

std::size_t white_space_at(std::string_view s, std::size_t i) {
  const Utf8Char c = next_utf8(s, i);
  return c.code != kMalformed && is_white_space(c.code) ? c.size : 0;
}

}  // namespace hollistern::text
