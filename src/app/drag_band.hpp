#pragma once
// The drag band of the frameless main window: a strip along the top of the client area that
// counts as the caption, so that dragging it moves the window. Pure functions.

#include <cstdint>

#include "platform/shell.hpp"

namespace ostrel::app {

inline constexpr std::int32_t kBandHeight = 56;   // physical pixels
inline constexpr std::int32_t kLeftMargin = 80;
inline constexpr std::int32_t kRightMargin = 200;

// The point packed in a hit-test message's parameter: low 16 bits x, next 16 bits y, each a
// signed 16-bit number (screen coordinates, negative on some multi-monitor desktops).
struct Point {
    std::int32_t x;
    std::int32_t y;
};
Point point_from_lparam(std::intptr_t lparam);

// The band's answer to a hit test, given the previous procedure's answer and the point in
// client coordinates with the client area's right edge: anything but Client passes unchanged;
// y < 56 and 80 < x < right - 200 is the caption; the rest is client area.
HitTest drag_band_hit_test(HitTest previous, std::int32_t x, std::int32_t y, std::int32_t right);

}  // namespace ostrel::app
