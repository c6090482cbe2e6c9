// The logger on spdlog: one colour-capable standard-error sink, its level set from SPDLOG_LEVEL
// before the logger is registered so that a directive naming "hollistern_host" applies to it.
#include "diagnostics/host_log.h"

#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace hollistern::host {
namespace {

spdlog::color_mode style_from_environment() {
  const char* style = std::getenv(kLogStyleVariable);
  const std::string_view value = style != nullptr ? style : "";
  if (value == "always") return spdlog::color_mode::always;
  if (value == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

std::shared_ptr<spdlog::logger> make_logger(spdlog::color_mode mode) {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
  return std::make_shared<spdlog::logger>(std::string(kLogTarget), std::move(sink));
}

std::shared_ptr<spdlog::logger>& current() {
  static std::shared_ptr<spdlog::logger> logger = [] {
    auto l = make_logger(spdlog::color_mode::never);
    l->set_level(spdlog::level::err);
    return l;
  }();
  return logger;
}

}  // namespace

void install_logger() {
  // Error records only unless a directive says otherwise: spdlog keeps its global level where
  // SPDLOG_LEVEL names none, and skips directives whose level it does not know.
  spdlog::set_level(spdlog::level::err);
  spdlog::cfg::load_env_levels();
  auto logger = make_logger(style_from_environment());
  spdlog::drop(std::string(kLogTarget));
  spdlog::initialize_logger(logger);  // applies the level the directives gave this name
  current() = std::move(logger);
}

spdlog::logger& records() { return *current(); }

unsigned process_id() { return static_cast<unsigned>(::getpid()); }

void stop_host(std::string_view why) {
  kNativeHostLine.write(why);
  std::exit(EXIT_FAILURE);
}

}  // namespace hollistern::host
