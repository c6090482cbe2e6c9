// The programs' leveled log records, beside the plain lines of log.h: each module's records carry a
// target ("hollistern_host", "hollistern_app_lib::ipc_server") and go to standard error through one
// sink, behind the filter of the logging facility's conventional variable. Nothing here redacts:
// callers never pass a secret.
#pragma once

#include <spdlog/logger.h>

#include <string_view>

namespace hollistern::log_records {

// The variable whose directives filter the records, in spdlog's own syntax: "info",
// "off,hollistern_host=debug".
inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";

// At start-up, before other threads run: reads the filter from kFilterVariable once and the colour
// style from `style_variable` ("auto", the default and the style without a variable, "always" or
// "never"). Without one valid directive for a target or for all, only error records pass. Applies
// to the loggers made before and after.
void install(const char* style_variable = nullptr);

// The logger of `target`, made on first use and kept for the process. Before install has run (unit
// tests) it writes error records only, without colour. Safe from every thread.
spdlog::logger& logger(std::string_view target);

}  // namespace hollistern::log_records
