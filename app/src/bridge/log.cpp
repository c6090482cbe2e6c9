// The bridge's logger, without sinks.
#include "bridge/log.h"

namespace hollistern::app::bridge {

spdlog::logger& log() {
  static spdlog::logger logger(kLogTarget);
  return logger;
}

}  // namespace hollistern::app::bridge
