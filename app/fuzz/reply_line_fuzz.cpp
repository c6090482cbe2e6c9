// Fuzz target: one reply line as the application reads it from the daemon. A daemon that was
// replaced or is broken must not be able to crash the application with any line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "enclave_client/response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto reply = hollistern::app::parse_enclave_response(line)) {
    if (hollistern::app::response_name(*reply).empty()) std::abort();
  }
  return 0;
}
