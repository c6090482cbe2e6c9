// The bridge's logger over the common records sink.
#include "ipc_server/log.h"

#include "hollistern/log_records.h"

namespace hollistern::app::ipc_server {

spdlog::logger& log() { return log_records::logger(kLogTarget); }

}  // namespace hollistern::app::ipc_server
