// The corner arithmetic of the window "main": physical pixels, the whole monitor, the outer frame.
#include "core/main_window.h"

#include <gtest/gtest.h>

#include <limits>

namespace hollistern::app {
namespace {

TEST(CornerPosition, PutsTheOuterFrameInEachCornerOfTheMonitorThatHoldsIt) {
  struct Case {
    WindowPosition corner;
    PhysicalPoint expected;
  };
  // A second monitor right of a 1920-pixel one; the window's frame adds 30 pixels to its 620.
  const PhysicalRect monitor{1920, 0, 2560, 1440};
  const PhysicalRect window{100, 100, 340, 650};
  const Case cases[] = {
      {WindowPosition::TopRight, {4140, 0}},
      {WindowPosition::BottomLeft, {1920, 790}},
      {WindowPosition::BottomRight, {4140, 790}},
      {WindowPosition::TopLeft, {1920, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::wire_name(c.corner));
    EXPECT_EQ(corner_position(monitor, window, c.corner), c.expected);
  }
}

TEST(CornerPosition, ScaleEntersOnlyThroughTheWindowSizeAndSumsStopAtTheRangeEnd) {
  // 340 x 620 logical pixels at scale 2, plus a frame, on a monitor left of and above the origin.
  EXPECT_EQ(corner_position({-2560, -1440, 2560, 1440}, {0, 0, 680, 1300}, WindowPosition::BottomRight),
            (PhysicalPoint{-680, -1300}));
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  EXPECT_EQ(corner_position({kMax, kMax, kMax, kMax}, {0, 0, 0, 0}, WindowPosition::BottomRight),
            (PhysicalPoint{kMax, kMax}));
  EXPECT_EQ(corner_position({kMin, kMin, 0, 0}, {0, 0, kMax, kMax}, WindowPosition::BottomRight),
            (PhysicalPoint{kMin, kMin}));
}

}  // namespace
}  // namespace hollistern::app
