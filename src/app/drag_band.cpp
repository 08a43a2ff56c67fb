/*
 * Answers hit tests so that a strip along the top of the client area, between a left and a right
 * margin, counts as the caption, and unpacks the hit-test point.
 */
#include "app/drag_band.hpp"

namespace ostrel::app {

Point point_from_lparam(std::intptr_t lparam) {
    const auto bits = static_cast<std::uint64_t>(lparam);
    // Each half goes through int16_t, so a 16-bit half of 0xffff becomes -1 rather than 65535.
    return {static_cast<std::int16_t>(bits & 0xffff), static_cast<std::int16_t>((bits >> 16) & 0xffff)};
}

HitTest drag_band_hit_test(HitTest previous, std::int32_t x, std::int32_t y, std::int32_t right) {
    if (previous != HitTest::Client) return previous;
    // right - 200 in 32 bits, with wrap-around as the system computes it.
    const auto limit = static_cast<std::int32_t>(static_cast<std::uint32_t>(right) - static_cast<std::uint32_t>(kRightMargin));
    if (y < kBandHeight && x > kLeftMargin && x < limit) return HitTest::Caption;
    return HitTest::Client;
}

}  // namespace ostrel::app
