// The bridge's logger, without sinks.
#include "ipc_server/log.h"

namespace hollistern::app::ipc_server {

spdlog::logger& log() {
  static spdlog::logger logger(kLogTarget);
  return logger;
}

}  // namespace hollistern::app::ipc_server
