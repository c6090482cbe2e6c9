// Fuzz target: one request line as the daemon reads it from a client. Whatever the bytes, reading
// must end in a command or an error, never a crash; and every text the JSON layer accepts must
// survive its own writer unchanged, since replies are built by that writer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hollistern/json.h"
#include "types/command.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);

  if (auto command = hollistern::enclave::read_command(line)) {
    if (hollistern::enclave::command_name(*command).empty()) std::abort();
  }

  if (auto value = hollistern::json::parse(line)) {
    auto again = hollistern::json::parse(hollistern::json::write(*value));
    if (!again || !(*again == *value)) std::abort();
  }
  return 0;
}
