// The corner arithmetic of the window "main".
#include "core/main_window.h"

#include <algorithm>
#include <limits>

namespace hollistern::app {
namespace {

// a + b - c, computed wide and then held inside the signed 32-bit range.
std::int32_t offset_within(std::int32_t a, std::int32_t b, std::int32_t c) {
  // Three 32-bit values cannot overflow 64 bits, so the clamp sees the true result: 2147483647 +
  // 100 - 50 is 2147483697, held at 2147483647.
  const std::int64_t wide = std::int64_t{a} + std::int64_t{b} - std::int64_t{c};
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(wide, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

PhysicalPoint corner_position(const PhysicalRect& monitor, const PhysicalRect& outer_window, WindowPosition corner) {
  const std::int32_t left = monitor.x;
  const std::int32_t top = monitor.y;
  // On a monitor at x 1920 and 1920 wide, a window 400 wide gets 1920 + 1920 - 400 = 3440. A
  // window wider than the monitor starts left of the monitor's edge.
  const std::int32_t right = offset_within(monitor.x, monitor.width, outer_window.width);
  const std::int32_t bottom = offset_within(monitor.y, monitor.height, outer_window.height);
  switch (corner) {
    case WindowPosition::TopLeft: return {left, top};
    case WindowPosition::TopRight: return {right, top};
    case WindowPosition::BottomLeft: return {left, bottom};
    case WindowPosition::BottomRight: return {right, bottom};
  }
  // A value that matches no case gets the top right corner.
  return {right, top};
}

}  // namespace hollistern::app
