// Fuzz target: the text of one bridge frame as the application reads it as a request. Whatever a
// process on the user's account sends over the bridge socket, reading it must not crash the
// application.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto message = hollistern::app::bridge::parse_ipc_message(text)) {
    if (hollistern::json::tag_name(*message).empty()) std::abort();
  }
  return 0;
}
