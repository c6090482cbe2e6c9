// The records' one colour-capable standard-error sink and the loggers over it. A logger's level is
// set from the filter through spdlog's registry, so that a directive naming a target applies to it.
#include "hollistern/log_records.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace hollistern::log_records {
namespace {

spdlog::color_mode style_from_environment(const char* style_variable) {
  const char* style = style_variable != nullptr ? std::getenv(style_variable) : nullptr;
  const std::string_view value = style != nullptr ? style : "";
  if (value == "always") return spdlog::color_mode::always;
  if (value == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

struct Records {
  std::mutex mutex;
  bool installed = false;
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink =
      std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::never);
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Records& records() {
  static Records state;
  return state;
}

// Gives `logger` the level the filter names for it (error records only where it names none).
void apply_filter(const std::shared_ptr<spdlog::logger>& logger) {
  spdlog::drop(logger->name());
  spdlog::initialize_logger(logger);
}

}  // namespace

void install(const char* style_variable) {
  Records& state = records();
  std::lock_guard lock(state.mutex);
  // Error records only unless a directive says otherwise: spdlog keeps its global level where the
  // variable names none, and skips directives whose level it does not know.
  spdlog::set_level(spdlog::level::err);
  spdlog::cfg::load_env_levels();
  state.sink->set_color_mode(style_from_environment(style_variable));
  state.installed = true;
  for (const auto& [target, logger] : state.loggers) apply_filter(logger);
}

spdlog::logger& logger(std::string_view target) {
  Records& state = records();
  std::lock_guard lock(state.mutex);
  auto found = state.loggers.find(target);
  if (found != state.loggers.end()) return *found->second;
  auto made = std::make_shared<spdlog::logger>(std::string(target), state.sink);
  if (state.installed) {
    apply_filter(made);
  } else {
    made->set_level(spdlog::level::err);
  }
  return *state.loggers.emplace(std::string(target), std::move(made)).first->second;
}

}  // namespace hollistern::log_records
