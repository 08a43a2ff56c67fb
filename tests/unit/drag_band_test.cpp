// The drag band's hit test: the caption strip along the top of the frameless window.

#include <gtest/gtest.h>

#include "app/drag_band.hpp"

using ostrel::HitTest;
using ostrel::app::drag_band_hit_test;
using ostrel::app::point_from_lparam;

// With a client width of 1100 the band is expected where 80 < x < 900 and y < 56, so 900 is the
// right edge minus 200. A point above the client area, such as y = -3, still counts as caption.
TEST(DragBand, BandBoundsAreExclusive) {
    struct Case {
        int x, y;
        HitTest expected;
    };
    for (const auto& c : std::vector<Case>{{81, 0, HitTest::Caption},
                                           {899, 55, HitTest::Caption},
                                           {500, 30, HitTest::Caption},
                                           {80, 10, HitTest::Client},
                                           {900, 10, HitTest::Client},
                                           {500, 56, HitTest::Client},
                                           {500, -3, HitTest::Caption},
                                           {1050, 20, HitTest::Client},
                                           {20, 20, HitTest::Client}}) {
        // The first argument is the answer the default hit test gave. Only a Client answer is
        // turned into Caption.
        EXPECT_EQ(drag_band_hit_test(HitTest::Client, c.x, c.y, 1100), c.expected) << c.x << "," << c.y;
    }
}

TEST(DragBand, OtherAnswersPassUnchanged) {
    // Any answer other than Client or Caption will do here.
    const auto border = static_cast<HitTest>(13);  // a resize border, say
    EXPECT_EQ(drag_band_hit_test(border, 500, 10, 1100), border);
    EXPECT_EQ(drag_band_hit_test(HitTest::Caption, 5, 500, 1100), HitTest::Caption);
}

// At width 281 the right bound is 81, which leaves no x with 80 < x < 81. At 282, x = 81 fits
// inside.
TEST(DragBand, NarrowOrMissingClientAreaHasNoBand) {
    for (int x = -5; x <= 300; ++x) {
        EXPECT_EQ(drag_band_hit_test(HitTest::Client, x, 10, 281), HitTest::Client) << x;
        EXPECT_EQ(drag_band_hit_test(HitTest::Client, x, 10, 0), HitTest::Client) << x;
    }
    EXPECT_EQ(drag_band_hit_test(HitTest::Client, 81, 10, 282), HitTest::Caption);
    // right - 200 wraps in 32 bits rather than overflowing.
    EXPECT_EQ(drag_band_hit_test(HitTest::Client, 81, 10, INT32_MIN + 5), HitTest::Caption);
}

TEST(DragBand, PointFromParameterIsSigned16Bit) {
    // The low 16 bits give x and the next 16 give y: 0x0051 is 81 and 0x0037 is 55.
    auto p = point_from_lparam(0x0037'0051);
    EXPECT_EQ(p.x, 0x51);
    EXPECT_EQ(p.y, 0x37);
    // Each half is read as signed, so 0xFF9C becomes -100 and 0xFFFE becomes -2.
    p = point_from_lparam(static_cast<std::intptr_t>(0xFFFE'FF9C));
    EXPECT_EQ(p.x, -100);
    EXPECT_EQ(p.y, -2);
}
