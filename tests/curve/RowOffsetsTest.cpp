// The RowOffsetTable on the short and the tall path, and its allocation.
#include <gtest/gtest.h>
#include <string.h>

#include "CurveTestSupport.h"
#include "curve/CurveParams.h"
#include "curve/RowOffsets.h"

using namespace curvetest;

namespace {

// A PluginData with tables allocated for height rows of a small width.
struct Area {
    PluginData d{};
    explicit Area(int32_t height, std::initializer_list<Point> points, int16_t s = 0,
                  int16_t e = -1) {
        SetCurve(&d, points, s, e);
        d.height = height;
        d.width = 3;
        d.widthFixed = 3 << 16;
        d.rowsPerBand = 8;
        d.activeTable = d.curveTable;
    }
    ~Area() { ReleaseTables(&d); }
    Fixed entry(int32_t i) const { return d.rowOffsets[i]; }
};

// Row offsets follow the natural spline through the curve, in negated
// pixels: on the short path the grid spline sampled linearly at grid row
// (r + 1) x 128 / height and scaled by height / 128; on the tall path the
// spline through the points rescaled to pixel rows.  The tolerance covers the
// linear sampling of a gentle curve and the hair-under constants.
TEST(RowOffsets, FollowTheSplineOnBothPathsAtTheListedHeights) {
    const int32_t heights[] = {1, 64, 96, 127, 128, 200, 256, 1000};
    for (int32_t h : heights) {
        SCOPED_TRACE("height " + std::to_string(h));
        Area a(h, {{10, 0}, {-20, 50}, {30, 100}, {5, 128}});
        const NaturalSpline grid = SplineOf(a.d);  // before the tall path rescales
        AllocateTables(&a.d);
        ASSERT_EQ(a.d.result, 0);
        ASSERT_EQ(a.d.activeTable, a.d.rowOffsets);
        const NaturalSpline pixels = SplineOf(a.d);  // the tall path's rescaled points
        const double unit = h / 128.0;               // pixels per grid unit
        for (int32_t r = 0; r < h; ++r) {
            const double expected =
                h < 128 ? -grid((r + 1) * 128.0 / h) * unit : pixels(r + 1);
            ASSERT_NEAR(a.entry(r + 1) / 65536.0, expected, 0.01 + 30 * unit / 4096) << "row " << r;
        }
    }
}

TEST(RowOffsets, ShortPathReadsTheGridRowsTheStepLandsOn) {
    {
        Area a(1, {{0, 0}, {40, 128}});  // step 128.0: row 0 is grid row 128
        AllocateTables(&a.d);
        EXPECT_EQ(a.entry(1), FixMul(-a.d.curveTable[128], 1 << 9));
    }
    {
        Area a(64, {{0, 0}, {40, 128}});  // the last row lands on grid row 128 exactly
        AllocateTables(&a.d);
        EXPECT_EQ(a.entry(64), FixMul(-a.d.curveTable[128], 64 << 9));
    }
    {
        Area a(96, {{0, 0}, {40, 128}});  // 32/65536 short: blends grid rows 127 and 128
        AllocateTables(&a.d);
        const Fixed f = 0x10000 - 32;
        EXPECT_EQ(a.entry(96), FixMul(-(FixMul(a.d.curveTable[127], 0x10000 - f) +
                                        FixMul(a.d.curveTable[128], f)),
                                      96 << 9));
    }
}

TEST(RowOffsets, TallPathFillsOnePastTheBottomRowAndNoFurther) {
    Area a(128, {{0, 0}, {-30, 128}});
    AllocateTables(&a.d);
    EXPECT_EQ(a.d.pointTime[0], 1);
    EXPECT_EQ(a.d.pointTime[1], 129);
    EXPECT_EQ(a.entry(129), FixMul(30 << 16, 0xfffe));  // -30 units = 30 px, negated
    for (int i = 130; i < 136; ++i) EXPECT_EQ(a.entry(i), 0) << i;
}

TEST(RowOffsets, ScaleByTheAreaHeight) {
    {
        Area a(200, {{0, 0}, {64, 64}, {0, 128}});  // +64 units on 200 rows: 100 px
        AllocateTables(&a.d);
        EXPECT_EQ(a.d.pointTime[1], 100);
        EXPECT_EQ(a.entry(100), FixMul(-(100 << 16), 0xfffe));
    }
    {
        Area a(256, {{0, 0}, {-1.5, 64}, {0, 128}});  // -1.5 units on 256 rows: 3 px left
        AllocateTables(&a.d);
        EXPECT_EQ(a.d.pointValue[1], 3 << 16);
        EXPECT_EQ(a.entry(128), FixMul(3 << 16, 0xfffe));
    }
}

// A played-back value far outside the grid: its pixel offset does not fit
// 16.16 and saturates (negated: the most negative entry) instead of wrapping
// round to a shift the other way.
TEST(RowOffsets, ValuesBeyondTheRangeSaturate) {
    Area a(32767, {{0, 0}, {32767, 64}, {0, 128}});
    AllocateTables(&a.d);
    EXPECT_EQ(a.d.pointValue[1], INT32_MIN);
    EXPECT_EQ(a.d.result, 0);
    EXPECT_LT(a.entry(16383), -(32000 << 16));
}

TEST(RowOffsets, DefaultCurveIsZeroOnBothPaths) {
    for (int32_t h : {1, 50, 127, 128, 300, 5000}) {
        Area a(h, {{0, 1}, {0, 128}});
        AllocateTables(&a.d);
        for (int32_t i = 1; i <= h; ++i) ASSERT_EQ(a.entry(i), 0) << "height " << h << " entry " << i;
    }
}

// Rows the spline does not reach (here startIndex 1 and endIndex 2 of four
// points) read 0 on both paths, whatever the tables held before: the grid
// table and the row table are cleared first.
TEST(RowOffsets, RowsTheSplineDoesNotReachReadZeroOnBothPaths) {
    for (int32_t h : {100, 1000}) {
        SCOPED_TRACE("height " + std::to_string(h));
        Area a(h, {{64, 0}, {10, 40}, {10, 90}, {64, 128}}, 1, 2);
        AllocateTables(&a.d);
        // Stale contents, as a table reused from an earlier computation holds.
        for (Fixed &e : a.d.curveTable) e = 0x123456;
        for (int32_t i = 0; i < h + 8; ++i) a.d.rowOffsets[i] = 0x123456;
        SetCurve(&a.d, {{64, 0}, {10, 40}, {10, 90}, {64, 128}}, 1, 2);
        ComputeRowOffsets(&a.d);
        const double unit = h / 128.0;
        const int32_t before = (int32_t)(20 * unit), inside = (int32_t)(64 * unit),
                      after = (int32_t)(110 * unit);
        EXPECT_EQ(a.entry(before), 0);
        EXPECT_EQ(a.entry(after), 0);
        EXPECT_NEAR(a.entry(inside) / 65536.0, -10 * unit, 0.01);
    }
}

TEST(RowOffsets, CurveFailingTheCheckLeavesZeroOffsetsAndAParameterError) {
    // Two equal times, as only a played-back curve can hold them.
    Area a(200, {{0, 0}, {10, 40}, {-10, 40}, {0, 128}});
    AllocateTables(&a.d);
    EXPECT_EQ(a.d.result, kResultParamError);
    ASSERT_NE(a.d.rowOffsets, nullptr);
    EXPECT_EQ(a.d.activeTable, a.d.rowOffsets);
    for (int32_t i = 0; i < 208; ++i) ASSERT_EQ(a.entry(i), 0) << i;
    EXPECT_EQ(a.d.pointTime[1], 40) << "the points are not rescaled";
}

// (0,0), (10,1), (0,128): point 1 at grid time 1 rescales onto row 1 on
// areas of 128 to 255 rows, where point 0 is pinned.  There point 0 takes row
// 0 instead, and the area's first row (entry 1) is point 1's own row; on
// either side of those heights point 0 keeps row 1 and entry 1 is its value,
// 0.  Everything else is the established arithmetic bit for bit: the whole
// table equals the literal rescaling and spline with point 0 on that row.
TEST(RowOffsets, PointOneOnGridRowOneFiltersAtEveryHeight) {
    struct Case {
        int32_t height;
        int32_t firstRow;  // point 0's row on the tall path
        int32_t point1Row;
    } cases[] = {
        {128, 0, 1}, {129, 0, 1}, {191, 0, 1}, {192, 0, 1}, {200, 0, 1},
        {254, 0, 1}, {255, 0, 1}, {256, 1, 2}, {257, 1, 2}, {383, 1, 2}, {384, 1, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("height " + std::to_string(c.height));
        Area a(c.height, {{0, 0}, {10, 1}, {0, 128}});
        PluginData literal = a.d;
        LiteralRescale(&literal, c.height, c.firstRow);
        std::vector<int32_t> table(c.height + 8, 0);
        Fixed slopes[kMaxPoints];
        LiteralSpline(literal, table.data(), slopes);
        AllocateTables(&a.d);
        ASSERT_EQ(a.d.result, 0);
        EXPECT_EQ(a.d.pointTime[0], c.firstRow);
        EXPECT_EQ(a.d.pointTime[1], c.point1Row);
        const Fixed point1 = FixMul(TallPathValue(10 << 16, c.height), 0xfffe);
        EXPECT_EQ(a.entry(1), c.firstRow == 0 ? point1 : 0);
        EXPECT_EQ(a.entry(c.point1Row), point1);
        for (int32_t i = 1; i <= c.height + 1; ++i) ASSERT_EQ(a.entry(i), table[i]) << "entry " << i;
    }
    // Below 128 rows the short path never rescales: the area's first row
    // takes the grid curve at about row 1, about 10 units (height / 128 px each).
    Area a(127, {{0, 0}, {10, 1}, {0, 128}});
    AllocateTables(&a.d);
    ASSERT_EQ(a.d.result, 0);
    EXPECT_NEAR(a.entry(1) / 65536.0, -10 * 127 / 128.0, 0.2);
}

TEST(RowOffsets, EitherAllocationFailingLeavesNoBufferHeld) {
    for (int nth : {1, 2}) {
        SCOPED_TRACE(nth == 1 ? "row table fails" : "source map fails");
        Area a(300, {{0, 1}, {0, 128}});
        PITestFailAllocation(nth);
        AllocateTables(&a.d);
        PITestFailAllocation(0);
        EXPECT_EQ(a.d.result, kResultNoMemory);
        EXPECT_EQ(a.d.rowOffsets, nullptr);
        EXPECT_EQ(a.d.sourceMap, nullptr);
    }
}

TEST(RowOffsets, ReleaseIsSafeTwiceAndNeverLeavesADanglingTable) {
    Area a(300, {{0, 1}, {0, 128}});
    AllocateTables(&a.d);
    ASSERT_NE(a.d.sourceMap, nullptr);
    ReleaseTables(&a.d);
    EXPECT_EQ(a.d.rowOffsets, nullptr);
    EXPECT_EQ(a.d.sourceMap, nullptr);
    EXPECT_EQ(a.d.activeTable, a.d.curveTable);
    ReleaseTables(&a.d);
}

TEST(RowOffsets, AnAreaOfNoRowsLeavesTheTablesAlone) {
    Area a(0, {{5, 1}, {5, 128}});
    AllocateTables(&a.d);
    ASSERT_NE(a.d.rowOffsets, nullptr);
    EXPECT_EQ(a.d.activeTable, a.d.curveTable);
    EXPECT_EQ(a.d.pointValue[0], Fix(5));
}

}  // namespace

// A tall table computed on the run's pool (its entries shared out among the
// threads) is the table computed on one thread, bit for bit: for curves
// whose fill stays in the 32-bit range and for the zig-zag whose fill leaves
// it, with shares that start inside an interval and on a shared time.
TEST(RowOffsets, TallTablesSharedOverThePoolMatchTheSingleThreadedOnes) {
    struct Curve {
        const char *name;
        std::initializer_list<Point> points;
    };
    const Curve curves[] = {
        {"four points", {{10, 0}, {-20, 50}, {30, 100}, {5, 128}}},
        {"zig-zag", {{64, 0}, {-64, 4}, {64, 8}, {-64, 12}, {0, 128}}},
        {"two points", {{-64, 0}, {64, 128}}},
    };
    const int32_t heights[] = {1024, 4000, 32767};
    const int32_t threadCounts[] = {2, 3, 16};
    for (const Curve &c : curves)
        for (int32_t h : heights) {
            SCOPED_TRACE(std::string(c.name) + ", height " + std::to_string(h));
            Area alone(h, c.points);
            AllocateTables(&alone.d);
            ASSERT_EQ(alone.d.result, 0);
            for (int32_t threads : threadCounts) {
                SCOPED_TRACE(std::to_string(threads) + " threads");
                PISetThreadCount(threads);
                Area shared(h, c.points);
                shared.d.threadPool = PIThreadsInit(16);
                ASSERT_NE(shared.d.threadPool, 0);
                AllocateTables(&shared.d);
                PIThreadsEndThreads(shared.d.threadPool);
                PISetThreadCount(0);
                ASSERT_EQ(shared.d.result, 0);
                ASSERT_EQ(memcmp(shared.d.rowOffsets, alone.d.rowOffsets,
                                 (size_t)(h + 8) * sizeof(int32_t)), 0);
                EXPECT_EQ(shared.d.splineFromTime, alone.d.splineFromTime);
                EXPECT_EQ(shared.d.splineToTime, alone.d.splineToTime);
            }
        }
}
