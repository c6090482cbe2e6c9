// The bridge's logger over the common records sink.
#include "bridge/log.h"

#include "hollistern/log_records.h"

namespace hollistern::app::bridge {

spdlog::logger& log() { return log_records::logger(kLogTarget); }

}  // namespace hollistern::app::bridge
