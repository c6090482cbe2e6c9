// The PIN that the two set-up page numbers make. The application writes "pin-hash" over it when the
// PIN is set up and the daemon at an unlock with the pepper, so both must make the same six digits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hollistern/error.h"
#include "hollistern/secret_buffer.h"

namespace hollistern {

// Each page fills three digits of the PIN.
inline constexpr std::uint32_t kMaxPinPage = 999;
inline constexpr std::size_t kPinDigits = 6;

// page1 and page2 as three digits each, "012345" for pages 12 and 345, written straight into locked
// memory (the PIN is as secret as the pages). A page over 999 cannot be written in three digits;
// rather than cut it (and let two answers share a PIN) it is refused with "Page numbers above 999
// cannot form a PIN", and no PIN unlock is offered for such answers.
Result<SecretBuffer> pin_from_pages(std::uint32_t page1, std::uint32_t page2);

}  // namespace hollistern
