// Tall areas: where the established 32-bit arithmetic leaves its range, and
// times up to 32768.
#include <gtest/gtest.h>

#include "CurveTestSupport.h"
#include "curve/CurveParams.h"
#include "curve/RowOffsets.h"

using namespace curvetest;

namespace {

struct Tall {
    PluginData d{};
    PluginData literal{};            // the points as the established arithmetic rescales them
    std::vector<int32_t> literalTable;
    Fixed literalSlopes[kMaxPoints];
    LiteralRanges ranges;
    Tall(int32_t height, std::initializer_list<Point> points) {
        PluginData curve{};
        SetCurve(&curve, points);
        Build(curve, height);
    }
    Tall(const PluginData &curve, int32_t height) { Build(curve, height); }
    void Build(const PluginData &curve, int32_t height) {
        d = curve;
        d.height = height;
        d.width = 1;
        d.rowsPerBand = 1;
        literal = d;
        LiteralRescale(&literal, height);
        literalTable.assign(height + 8, 0);
        ranges = LiteralSpline(literal, literalTable.data(), literalSlopes);
        AllocateTables(&d);
    }
    ~Tall() { ReleaseTables(&d); }
};

// The Hermite form at row y evaluated exactly, with the module's slopes and
// the weights t, u, t^2 and u^2 as the 16.16 arithmetic forms them: the value
// the established arithmetic means to compute (its in-range entries differ
// from it only by the rounding of its products).
double Intended(const PluginData &d, int32_t y) {
    int k = d.startIndex;
    while (k + 1 < d.endIndex && y >= d.pointTime[k + 1]) ++k;
    const int32_t a = d.pointTime[k], b = d.pointTime[k + 1], h = b - a;
    const Fixed tf = FixDiv(y - a, h), uf = FixDiv(b - y, h);
    const double t = tf / 65536.0, u = uf / 65536.0, two = 0x1fffe / 65536.0;
    const double tt = FixMul(tf, tf) / 65536.0, uu = FixMul(uf, uf) / 65536.0;
    const double vk = d.pointValue[k], vn = d.pointValue[k + 1];
    const double dk = d.pointSlope[k], dn = d.pointSlope[k + 1];
    return (vn * (u - t + two) - dn * h * u) * tt + (dk * h * t + vk * (t - u + two)) * uu;
}

// The 16.16 range in pixels: intended values beyond it saturate.
double InRange(double pixels) {
    return std::min(std::max(pixels, -32768.0), 32767.0 + 65535.0 / 65536);
}

struct Threshold {
    const char *name;
    std::initializer_list<Point> points;
    bool slopes;          // the slope solution leaves the range (else the fill)
    int32_t lastInRange;  // tallest area on which that part stays in range
};

// Each threshold found by running the established arithmetic at every height.
const Threshold kThresholds[] = {
    // FixMul(V, u - t + 0x1fffe) of a constant curve at +64 units.
    {"constant +64, fill", {{64, 1}, {64, 128}}, false, 21845},
    // A steep zig-zag near the top: first the Hermite terms leave the range...
    {"zig-zag, fill", {{64, 0}, {-64, 4}, {64, 8}, {-64, 12}, {0, 128}}, false, 660},
    // ...then the slope solver's parabola slopes.
    {"zig-zag, slopes", {{64, 0}, {-64, 4}, {64, 8}, {-64, 12}, {0, 128}}, true, 1107},
    // A narrow bump after a long flat span.
    {"bump, fill", {{0, 0}, {0, 100}, {64, 105}, {0, 128}}, false, 3088},
    {"bump, slopes", {{0, 0}, {0, 100}, {64, 105}, {0, 128}}, true, 3266},
};

void ExpectBitIdentical(const Threshold &c, const Tall &t) {
    const int32_t h = t.d.height;
    ASSERT_TRUE(c.slopes ? t.ranges.slopes : t.ranges.fill) << "the case is below its threshold";
    for (int k = 0; k < t.d.pointCount; ++k)
        ASSERT_EQ(t.d.pointSlope[k], t.literalSlopes[k]) << "slope " << k;
    if (c.slopes) return;  // the fill may already have left the range
    for (int32_t y = 1; y <= h + 1; ++y) ASSERT_EQ(t.d.rowOffsets[y], t.literalTable[y]) << y;
}

void ExpectIntended(const Threshold &c, const Tall &t) {
    const int32_t h = t.d.height;
    ASSERT_FALSE(c.slopes ? t.ranges.slopes : t.ranges.fill) << "the case is above its threshold";
    for (int32_t y = 1; y <= h + 1; ++y)
        ASSERT_NEAR(t.d.rowOffsets[y], InRange(Intended(t.d, y) / 65536) * 65536, 65536.0 / 256)
            << "entry " << y;
    if (!c.slopes) return;
    // The slopes solved in double precision: the natural spline's own, up to
    // the hair-under constants.
    const NaturalSpline ref = SplineOf(t.d);
    for (int k = t.d.startIndex; k <= t.d.endIndex; ++k) {
        const double want = ref.slope(k - t.d.startIndex);
        ASSERT_NEAR(t.d.pointSlope[k] / 65536.0, want, 1.0 / 256 + fabs(want) / 4096) << k;
    }
}

TEST(Overflow, InRangeIsBitIdenticalAndBeyondIsTheIntendedValue) {
    for (const Threshold &c : kThresholds) {
        {
            SCOPED_TRACE(std::string(c.name) + ", last height in range");
            Tall t(c.lastInRange, c.points);
            ExpectBitIdentical(c, t);
        }
        {
            SCOPED_TRACE(std::string(c.name) + ", one row taller");
            Tall t(c.lastInRange + 1, c.points);
            ExpectIntended(c, t);
        }
    }
}

// Well beyond the thresholds the established arithmetic is off by thousands
// of pixels; the module still follows the natural spline through the
// rescaled points within 1/64 pixel plus 1/4096 of the curve's peak.
TEST(Overflow, SteepCurvesOnTallAreasFollowTheSpline) {
    const std::initializer_list<Point> curves[] = {
        {{64, 0}, {-64, 4}, {64, 8}, {-64, 12}, {0, 128}},
        {{0, 0}, {0, 100}, {64, 105}, {0, 128}},
        {{-64, 0}, {64, 3}, {-64, 125}, {64, 128}},
    };
    for (const auto &points : curves) {
        for (int32_t h : {4000, 20000, 32767}) {
            Tall t(h, points);
            SCOPED_TRACE(Describe(t.d) + " height " + std::to_string(h));
            const NaturalSpline ref = SplineOf(t.d);
            double peak = 0, literalWorst = 0;
            for (int32_t y = 1; y <= h + 1; ++y) peak = std::max(peak, fabs(ref(y)));
            for (int32_t y = 1; y <= h + 1; ++y) {
                ASSERT_NEAR(t.d.rowOffsets[y] / 65536.0, InRange(ref(y)), 1.0 / 64 + peak / 4096) << y;
                literalWorst = std::max(literalWorst, fabs(t.literalTable[y] / 65536.0 - ref(y)));
            }
            EXPECT_GT(literalWorst, 1000.0) << "the case shows the fault it guards against";
        }
    }
}

// A 32767-row area pins the last time to 32768, which a 16-bit time would
// make -32768; below that, full-width times change nothing.
TEST(Overflow, TimesUpTo32768) {
    const std::initializer_list<Point> gentle = {{1, 1}, {-1, 64}, {1, 128}};
    {
        Tall t(32766, gentle);
        for (int32_t y = 1; y <= 32767; ++y) ASSERT_EQ(t.d.rowOffsets[y], t.literalTable[y]) << y;
    }
    {
        Tall t(32767, gentle);
        EXPECT_EQ(t.d.pointTime[2], 32768);
        const NaturalSpline ref = SplineOf(t.d);
        for (int32_t y = 1; y <= 32768; ++y) ASSERT_NEAR(t.d.rowOffsets[y] / 65536.0, ref(y), 0.05) << y;
        EXPECT_GT(fabs(t.literalTable[32768] - t.d.rowOffsets[32768]) / 65536.0, 100.0)
            << "16-bit times break the last interval";
    }
}

}  // namespace

namespace {

// Editor curves at heights from the smallest tall area to the largest: an
// entry is the established arithmetic's wherever that stays in range, and the
// intended value (within 1/256 pixel) where it does not.
TEST(Overflow, EditorCurvesAreExactInRangeAndIntendedBeyond) {
    std::mt19937 rng(99);
    int inRange = 0, beyond = 0;
    for (int n = 0; n < 60; ++n) {
        PluginData curve{};
        RandomEditorCurve(rng, &curve);
        for (int32_t h : {128, 300, 1500, 6000}) {
            Tall t(curve, h);
            SCOPED_TRACE(Describe(curve) + " height " + std::to_string(h));
            ASSERT_EQ(t.d.result, 0);
            if (t.ranges.slopes && t.ranges.fill) {
                ++inRange;
                for (int32_t y = 1; y <= h + 1; ++y)
                    ASSERT_EQ(t.d.rowOffsets[y], t.literalTable[y]) << y;
            } else {
                ++beyond;
                for (int32_t y = 1; y <= h + 1; ++y)
                    ASSERT_NEAR(t.d.rowOffsets[y], InRange(Intended(t.d, y) / 65536) * 65536,
                                65536.0 / 256)
                        << y;
            }
        }
    }
    // Both kinds must occur, or the test checks only one side.
    EXPECT_GT(inRange, 0);
    EXPECT_GT(beyond, 0);
}

}  // namespace
