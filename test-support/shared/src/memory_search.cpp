/*
 * Keeps test secrets XORed with kMask and searches the process's own memory for their clear form.
 * XOR with one fixed byte keeps equal bytes equal, so masked data can be searched, cut and
 * compared without unmasking it. Where clear bytes are needed for hex, Base32 or a comparison,
 * they are worked out one at a time. found_in_memory() ties the parts together: it lists the
 * readable mappings, copies them chunk by chunk through /proc/self/mem and runs holds() on each
 * chunk for every needle.
 */
#include "hollistern/testing/memory_search.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>

namespace hollistern::testing {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Unmasks the needle a byte at a time while comparing, so the search itself never writes the
// secret out whole. An empty needle is never found.
bool holds(const std::uint8_t* data, std::size_t size, const std::vector<std::uint8_t>& masked) {
  const std::size_t n = masked.size();
  if (n == 0 || size < n) return false;
  // The last place a match can start: with 10 bytes of data and a needle of 4, that is offset 6.
  // The memchr length keeps p within it.
  const std::uint8_t* const last = data + (size - n);
  for (const std::uint8_t* p = data; p <= last; ++p) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, masked[0] ^ kMask, static_cast<std::size_t>(last - p) + 1));
    if (p == nullptr) return false;
    std::size_t i = 1;
    while (i < n && p[i] == (masked[i] ^ kMask)) ++i;
    if (i == n) return true;
  }
  return false;
}

struct Region {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::string line;
};

std::vector<Region> readable_regions() {
  std::vector<Region> regions;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long begin = 0;
    unsigned long end = 0;
    char perms[5] = {};
    // Keeps the mapping's whole line for the report; only the address range and the first
    // permission letter decide whether it is searched.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3 || perms[0] != 'r') continue;
    if (line.ends_with("[vvar]") || line.ends_with("[vsyscall]") || end - begin > kLargestMapping) continue;
    regions.push_back({begin, end, line});
  }
  return regions;
}

}  // namespace

Needle SecretMaker::text(std::string name, std::string_view alphabet, std::size_t length) {
  Needle n{std::move(name), {}};
  for (std::size_t i = 0; i < length; ++i) {
    n.masked.push_back(
        static_cast<std::uint8_t>(static_cast<std::uint8_t>(alphabet[rng_() % alphabet.size()]) ^ kMask));
  }
  return n;
}

Needle SecretMaker::bytes(std::string name, std::size_t length) {
  Needle n{std::move(name), {}};
  // The random byte is stored as the masked form directly. XOR with a constant keeps it uniform,
  // so the clear secret is never formed here.
  for (std::size_t i = 0; i < length; ++i) n.masked.push_back(static_cast<std::uint8_t>(rng_()));
  return n;
}

SecretString clear_text_of(const Needle& secret) {
  SecretString out;
  // Room for the whole secret up front, so that appending does not have to move a half-built copy
  // to a larger buffer.
  out.reserve(secret.masked.size());
  for (const std::uint8_t m : secret.masked) out.push_back(static_cast<char>(m ^ kMask));
  return out;
}

Needle needle_of(std::string name, std::string_view secret) { return Needle{std::move(name), masked_of(secret)}; }

std::vector<std::uint8_t> masked_of(std::string_view plain) {
  std::vector<std::uint8_t> out;
  for (const char c : plain) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(c) ^ kMask));
  return out;
}

// Expects lower-case digits and does not check them; an odd last digit is dropped. "4f" becomes
// 0x4F ^ 0xA5 = 0xEA.
std::vector<std::uint8_t> masked_from_hex(std::string_view hex) {
  const auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(((digit(hex[i]) << 4) | digit(hex[i + 1])) ^ kMask));
  }
  return out;
}

std::string plain_of(const std::vector<std::uint8_t>& masked) {
  std::string out;
  for (const std::uint8_t m : masked) out.push_back(static_cast<char>(m ^ kMask));
  return out;
}

std::string hex_of(std::string_view plain) {
  std::string out;
  for (const char c : plain) {
    out += kHex[static_cast<std::uint8_t>(c) >> 4];
    out += kHex[static_cast<std::uint8_t>(c) & 0xF];
  }
  return out;
}

std::string hex_of(const Needle& secret) {
  std::string out;
  for (const std::uint8_t m : secret.masked) {
    out += kHex[(m ^ kMask) >> 4];
    out += kHex[(m ^ kMask) & 0xF];
  }
  return out;
}

// Takes 5 bits at a time from the top of pending. At most 4 bits are left over before a byte is
// added, so 12 are in use and the 16-bit mask loses none. The single byte 0x66 gives 01100 = 12,
// 'M', then the remaining 110 padded to 11000 = 24, 'Y'.
Needle base32_of(std::string name, const Needle& raw) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  Needle out{std::move(name), {}};
  std::uint32_t pending = 0;
  int bits = 0;
  for (const std::uint8_t m : raw.masked) {
    pending = ((pending << 8) | (m ^ kMask)) & 0xFFFF;
    for (bits += 8; bits >= 5; bits -= 5) {
      out.masked.push_back(static_cast<std::uint8_t>(kAlphabet[(pending >> (bits - 5)) & 31] ^ kMask));
    }
  }
  if (bits > 0) out.masked.push_back(static_cast<std::uint8_t>(kAlphabet[(pending << (5 - bits)) & 31] ^ kMask));
  return out;
}

// Looks for the exact masked bytes "member":" with no space after the colon, and takes the value
// up to the next quote, or to the line's end if there is none.
std::optional<Needle> text_member_of(const std::vector<std::uint8_t>& line, std::string name, std::string_view member) {
  const std::vector<std::uint8_t> key = masked_of("\"" + std::string(member) + "\":\"");
  auto at = std::search(line.begin(), line.end(), key.begin(), key.end());
  if (at == line.end()) return std::nullopt;
  at += static_cast<std::ptrdiff_t>(key.size());
  const auto end = std::find(at, line.end(), static_cast<std::uint8_t>('"' ^ kMask));
  return Needle{std::move(name), std::vector<std::uint8_t>(at, end)};
}

std::vector<std::string> found_in_memory(const std::vector<const Needle*>& needles) {
  constexpr std::size_t kChunk = 1 << 20;
  constexpr std::size_t kOverlap = 4096;  // longer than any secret, so none is missed at a chunk's end
  // What is read goes to pages of their own; whatever they hold was somewhere in memory already.
  void* buffer = ::mmap(nullptr, kChunk + kOverlap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const int fd = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  // Returned as if it were a finding, so a test that expects an empty list fails instead of
  // passing without a search.
  if (buffer == MAP_FAILED || fd < 0) return {"the search could not start"};
  std::set<std::string> found;
  for (const Region& region : readable_regions()) {
    // Steps by kChunk but reads kOverlap more, so a secret that starts in the last bytes of one
    // chunk is still whole in the buffer. One seen in both chunks is reported once, because found
    // is a set.
    for (std::uintptr_t at = region.begin; at < region.end; at += kChunk) {
      const std::size_t want = std::min<std::uintptr_t>(kChunk + kOverlap, region.end - at);
      // Reading through the descriptor makes an unreadable address a failed call, where following
      // a pointer to it would crash the test.
      const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(at));
      if (n <= 0) continue;  // a page that cannot be read
      for (const Needle* needle : needles) {
        if (holds(static_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n), needle->masked)) {
          found.insert(needle->name + " in " + region.line);
        }
      }
    }
  }
  ::close(fd);
  ::munmap(buffer, kChunk + kOverlap);
  return {found.begin(), found.end()};
}

}  // namespace hollistern::testing
