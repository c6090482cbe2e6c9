// Fuzz target: the text of one reply as the host reads it from the bridge. Whatever answers on the
// bridge socket, reading its reply and writing the reply's debug text must not crash the host.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "messaging/ipc_response.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto reply = hollistern::host::read_ipc_response_json(text)) {
    if (hollistern::host::fmt_ipc_response(*reply).empty()) std::abort();
  }
  return 0;
}
