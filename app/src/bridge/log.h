// The bridge's leveled records, on standard error through the common records sink (error records
// unless SPDLOG_LEVEL admits more); what users see goes to standard error with the "[Hollistern] "
// prefix. Never pass a secret.
#pragma once

#include <spdlog/logger.h>

namespace hollistern::app::bridge {

inline constexpr char kLogTarget[] = "hollistern_app_lib::ipc_server";

// The bridge's logger, made on first use; safe from every thread.
spdlog::logger& log();

}  // namespace hollistern::app::bridge
