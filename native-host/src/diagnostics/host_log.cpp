// The host's process facts for its lines, and its stop on a machine fault.
#include "diagnostics/host_log.h"

#include <unistd.h>

#include <cstdlib>

namespace hollistern::host {

unsigned process_id() { return static_cast<unsigned>(::getpid()); }

void stop_host(std::string_view why) {
  kNativeHostLine.write(why);
  std::exit(EXIT_FAILURE);
}

}  // namespace hollistern::host
