// The RowOffsetTable on the short and the tall path, and its allocation.
#include <gtest/gtest.h>
#include <string.h>
#include <algorithm>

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

// Curves whose end points lie inside the area (only scripts and the command
// line give them) mean the same on every area: the spline between its end
// rows, and above the first point and below the last the value at that
// point.  Short areas (the dialog's preview, small selections) and tall ones
// used to disagree: the short path left those rows unshifted, the tall path
// stretched the curve over the whole area.  Tables that held an earlier
// curve must not show through.
TEST(RowOffsets, CurvesWithOtherEndRowsHoldTheirEndValuesOnBothPaths) {
    struct Curve {
        const char *name;
        std::initializer_list<Point> points;
        int16_t s, e;
    };
    const Curve curves[] = {
        {"ends at row 64", {{0, 0}, {40, 64}}, 0, -1},
        {"starts at row 64", {{20, 64}, {0, 128}}, 0, -1},
        {"both ends inside", {{10, 20}, {-30, 60}, {5, 100}}, 0, -1},
        {"indices inside the list", {{64, 0}, {10, 40}, {-10, 90}, {64, 128}}, 1, 2},
    };
    const int32_t heights[] = {37, 90, 100, 127, 128, 200, 256, 1000};
    for (const Curve &c : curves)
        for (int32_t h : heights) {
            SCOPED_TRACE(std::string(c.name) + ", height " + std::to_string(h));
            Area a(h, c.points, c.s, c.e);
            const NaturalSpline grid = SplineOf(a.d);
            const double first = a.d.pointTime[a.d.startIndex], last = a.d.pointTime[a.d.endIndex];
            AllocateTables(&a.d);
            // Stale contents, as tables reused from an earlier curve hold them.
            for (Fixed &e : a.d.curveTable) e = 0x123456;
            for (int32_t i = 0; i < h + 8; ++i) a.d.rowOffsets[i] = 0x123456;
            SetCurve(&a.d, c.points, c.s, c.e);
            ComputeRowOffsets(&a.d);
            ASSERT_EQ(a.d.result, 0);
            const double unit = h / 128.0;  // pixels per grid unit
            for (int32_t r = 0; r < h; ++r) {
                const double at = std::min(std::max((r + 1) * 128.0 / h, first), last);
                // A point's row is rounded to a whole image row on the tall
                // path; these slopes move less than a pixel per row.
                ASSERT_NEAR(a.entry(r + 1) / 65536.0, -grid(at) * unit, 1.0) << "row " << r;
            }
            // Below the last point every row is the last point's row exactly.
            const int32_t below = (int32_t)(last * h / 128) + 1;
            for (int32_t i = below + 1; i <= h; ++i) ASSERT_EQ(a.entry(i), a.entry(below)) << i;
        }
}

// The case of the report: "0,0 40,64" on a 128-row image moved row 64 by 20
// pixels and row 127 by 40 (the curve stretched), while the dialog's preview
// left the lower half where it was.  Now the whole lower half moves 40.
TEST(RowOffsets, ACurveEndingHalfWayMovesTheLowerHalfByItsLastValue) {
    for (int32_t h : {64, 128}) {
        Area a(h, {{0, 0}, {40, 64}});
        AllocateTables(&a.d);
        const double px = 40 * h / 128.0;
        EXPECT_NEAR(a.entry(h / 2 + 1) / 65536.0, -px, 0.01) << h;
        EXPECT_NEAR(a.entry(h) / 65536.0, -px, 0.01) << h;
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

namespace {

// FNV-1a over the bytes of n entries.
uint32_t Checksum(const int32_t *entries, size_t n) {
    uint32_t h = 2166136261u;
    const unsigned char *b = (const unsigned char *)entries;
    for (size_t i = 0; i < n * sizeof(int32_t); ++i) h = (h ^ b[i]) * 16777619u;
    return h;
}

}  // namespace

// Curves from the top row (0 or 1) to row 128, the ones the dialog makes and
// stored scripts hold, give the bytes they gave before rows outside a
// curve's end rows were given a meaning.  The checksums cover the whole row
// table (with its spare rows) and the grid table, and were recorded from the
// code as it stood before that change.
TEST(RowOffsets, CurvesFromTheTopRowToTheBottomRowKeepTheirBytes) {
    struct Curve {
        const char *name;
        std::initializer_list<Point> points;
    };
    const Curve curves[] = {
        {"default", {{0, 1}, {0, 128}}},
        {"slant", {{0, 0}, {40, 128}}},
        {"four points", {{10, 0}, {-20, 50}, {30, 100}, {5, 128}}},
        {"dragged from the default", {{-12, 1}, {25.5, 70}, {-64, 128}}},
        {"zig-zag", {{64, 0}, {-64, 4}, {64, 8}, {-64, 12}, {0, 128}}},
    };
    struct Expected {
        const char *curve;
        int32_t height;
        uint32_t rows, grid;  // checksums of the row table and the grid table
    };
    const Expected expected[] = {
        {"default", 1, 0x17e22395u, 0xfd2edd15u},
        {"default", 37, 0x67e36cd5u, 0xfd2edd15u},
        {"default", 64, 0xcb5a1845u, 0xfd2edd15u},
        {"default", 90, 0x4ed2ff65u, 0xfd2edd15u},
        {"default", 96, 0x4eefb245u, 0xfd2edd15u},
        {"default", 127, 0x3be3e1f5u, 0xfd2edd15u},
        {"default", 128, 0x74d94c45u, 0xfd2edd15u},
        {"default", 200, 0xbb5a06c5u, 0xfd2edd15u},
        {"default", 256, 0x83c7b445u, 0xfd2edd15u},
        {"default", 1000, 0x7f0310c5u, 0xfd2edd15u},
        {"default", 4000, 0xe8271645u, 0xfd2edd15u},
        {"slant", 1, 0xba81fbfau, 0x171ec47cu},
        {"slant", 37, 0x87cfcce8u, 0x171ec47cu},
        {"slant", 64, 0x7c723453u, 0x171ec47cu},
        {"slant", 90, 0xd42649e6u, 0x171ec47cu},
        {"slant", 96, 0x9633ea5fu, 0x171ec47cu},
        {"slant", 127, 0x9d1afd62u, 0x171ec47cu},
        {"slant", 128, 0x2bd67506u, 0xfd2edd15u},
        {"slant", 200, 0x73631b0cu, 0xfd2edd15u},
        {"slant", 256, 0x18b9b51au, 0xfd2edd15u},
        {"slant", 1000, 0xf59cbcd3u, 0xfd2edd15u},
        {"slant", 4000, 0xc1439f80u, 0xfd2edd15u},
        {"four points", 1, 0x6b2f60b9u, 0xc8857141u},
        {"four points", 37, 0x6bf40f70u, 0xc8857141u},
        {"four points", 64, 0x3f0c76b6u, 0xc8857141u},
        {"four points", 90, 0xcada7e2cu, 0xc8857141u},
        {"four points", 96, 0xec8fbea8u, 0xc8857141u},
        {"four points", 127, 0x9254dd6fu, 0xc8857141u},
        {"four points", 128, 0x7ceed2c3u, 0xfd2edd15u},
        {"four points", 200, 0xca1fe8f3u, 0xfd2edd15u},
        {"four points", 256, 0x4f35a595u, 0xfd2edd15u},
        {"four points", 1000, 0xb252aeb8u, 0xfd2edd15u},
        {"four points", 4000, 0x113debf2u, 0xfd2edd15u},
        {"dragged from the default", 1, 0xe7ffb67bu, 0xb93cac3bu},
        {"dragged from the default", 37, 0x7e3027e7u, 0xb93cac3bu},
        {"dragged from the default", 64, 0x6817c2b4u, 0xb93cac3bu},
        {"dragged from the default", 90, 0x3ef1c834u, 0xb93cac3bu},
        {"dragged from the default", 96, 0x8809f4c2u, 0xb93cac3bu},
        {"dragged from the default", 127, 0x2072fc50u, 0xb93cac3bu},
        {"dragged from the default", 128, 0xbff1b34du, 0xfd2edd15u},
        {"dragged from the default", 200, 0xd7b42e38u, 0xfd2edd15u},
        {"dragged from the default", 256, 0xea550ad7u, 0xfd2edd15u},
        {"dragged from the default", 1000, 0xcc70d798u, 0xfd2edd15u},
        {"dragged from the default", 4000, 0x39a50527u, 0xfd2edd15u},
        {"zig-zag", 1, 0x17e22395u, 0x4c8f4f6cu},
        {"zig-zag", 37, 0x2d9c4d82u, 0x4c8f4f6cu},
        {"zig-zag", 64, 0x78a4d67fu, 0x4c8f4f6cu},
        {"zig-zag", 90, 0xb64334a2u, 0x4c8f4f6cu},
        {"zig-zag", 96, 0x4d3d1cd1u, 0x4c8f4f6cu},
        {"zig-zag", 127, 0x079be1aau, 0x4c8f4f6cu},
        {"zig-zag", 128, 0x370b3dbcu, 0xfd2edd15u},
        {"zig-zag", 200, 0xe56500dau, 0xfd2edd15u},
        {"zig-zag", 256, 0x29387657u, 0xfd2edd15u},
        {"zig-zag", 1000, 0x73498556u, 0xfd2edd15u},
        {"zig-zag", 4000, 0xca3154cfu, 0xfd2edd15u},
    };
    for (const Expected &x : expected) {
        const Curve *c = std::find_if(std::begin(curves), std::end(curves),
                                      [&](const Curve &k) { return strcmp(k.name, x.curve) == 0; });
        ASSERT_NE(c, std::end(curves)) << x.curve;
        SCOPED_TRACE(std::string(x.curve) + ", height " + std::to_string(x.height));
        Area a(x.height, c->points);
        AllocateTables(&a.d);
        ASSERT_EQ(a.d.result, 0);
        EXPECT_EQ(Checksum(a.d.rowOffsets, (size_t)x.height + 8), x.rows);
        EXPECT_EQ(Checksum(a.d.curveTable, kCurveTableSize), x.grid);
    }
}
