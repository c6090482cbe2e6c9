// The window "main" as the application's core drives it: bring it forward, hide it, change its
// stacking, put it in a screen corner, ask whether it is visible or has the focus. The application
// shell implements this with its real window; tests record the calls. The corner arithmetic is a pure
// function, so the shell and the tests share it.
#pragma once

#include <cstdint>

#include "hollistern/error.h"
#include "settings_storage.h"

namespace hollistern::app {

// Rectangles and points in physical pixels (the scale factor is already applied).
struct PhysicalRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const PhysicalRect&) const = default;
};
struct PhysicalPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};

// Where the window's outer frame goes so that it sits in `corner` of `monitor` (the whole monitor,
// panels included), with no margin; only the size of `outer_window` counts. Signed 32-bit
// arithmetic: a sum beyond that range stops at its end instead of wrapping.
PhysicalPoint corner_position(const PhysicalRect& monitor, const PhysicalRect& outer_window, WindowPosition corner);

// Every operation acts on "main" when it exists and does nothing otherwise. Operations are requests
// that the shell carries out on its own thread: they may be called from any thread, return at once,
// and a failure is dropped (the next request is still made). The two questions wait for the shell's
// answer and fail when it cannot be had.
class MainWindow {
 public:
  virtual ~MainWindow() = default;

  // Restores a minimised window.
  virtual void unminimize() = 0;
  virtual void show() = 0;
  // The window stays; it is not destroyed.
  virtual void hide() = 0;
  // Gives it the keyboard focus.
  virtual void focus() = 0;
  virtual void set_always_on_top(bool on_top) = 0;
  // False lists the window in the taskbar.
  virtual void set_skip_taskbar(bool skip) = 0;
  // Moves the outer frame to `corner` of the monitor that holds the window now (corner_position); when
  // the monitor or the window's size cannot be told, the window stays where it is.
  virtual void move_to_corner(WindowPosition corner) = 0;

  virtual Result<bool> is_visible() const = 0;
  virtual Result<bool> has_focus() const = 0;
};

}  // namespace hollistern::app
