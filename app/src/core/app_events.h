// How events leave the application's core for the page: the application shell implements this
// interface with its windows; tests record what was sent. Only the events of the page's list
// (core/page_events.h) can be sent.
#pragma once

#include <string_view>

#include "core/page_events.h"
#include "hollistern/error.h"
#include "hollistern/json.h"

namespace hollistern::app {

// The label of the application's one window.
inline constexpr std::string_view kMainWindow = "main";

// Implementations may be called from any thread and hand delivery to the shell's own threads.
class AppEvents {
 public:
  virtual ~AppEvents() = default;

  // `event` with `payload` to every window and listener of the application.
  virtual Status emit_all(const PageEvent& event, const json::Value& payload) = 0;
  // Whether a window with `label` exists now.
  virtual bool has_window(std::string_view label) const = 0;
  // `event` through the window `label` only; fails when that window is gone or refuses it.
  virtual Status emit_to_window(std::string_view label, const PageEvent& event, const json::Value& payload) = 0;
};

}  // namespace hollistern::app
