// The six PIN digits from the two set-up pages.
#include "hollistern/pin_pages.h"

#include <fmt/format.h>

namespace hollistern {

Result<SecretBuffer> pin_from_pages(std::uint32_t page1, std::uint32_t page2) {
  if (page1 > kMaxPinPage || page2 > kMaxPinPage) return fail("Page numbers above 999 cannot form a PIN");
  SecretBuffer pin(kPinDigits);
  fmt::format_to_n(reinterpret_cast<char*>(pin.data()), pin.size(), "{:03}{:03}", page1, page2);
  return pin;
}

}  // namespace hollistern
