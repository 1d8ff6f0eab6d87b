// The check every curve passes before the spline or the row offsets run.
#include <gtest/gtest.h>

#include <random>

#include "CurveTestSupport.h"
#include "curve/CurveParams.h"
#include "curve/RowOffsets.h"

using namespace curvetest;

namespace {

struct BrokenCase {
    const char *name;
    int16_t count, s, e;
    int32_t times[4];
    int32_t height;
    CurveRule rule;  // the first rule broken
    int32_t point;   // the point a time rule names
    bool tallPath;
};

// Four points (values irrelevant) with the given count, indices and times.
const BrokenCase kBroken[] = {
    {"one point", 1, 0, 0, {1, 128}, 100, kCurvePointCount, 0, false},
    {"no points", 0, 0, 1, {1, 128}, 100, kCurvePointCount, 0, false},
    {"negative count", -3, 0, 1, {1, 128}, 100, kCurvePointCount, 0, false},
    {"51 points", 51, 0, 50, {1, 128}, 100, kCurvePointCount, 0, false},
    {"start index negative", 4, -1, 3, {1, 40, 80, 128}, 100, kCurveStartIndex, 0, false},
    {"end index past the list", 3, 0, 3, {1, 40, 80, 128}, 100, kCurveEndIndex, 0, false},
    {"start equals end", 4, 2, 2, {1, 40, 80, 128}, 100, kCurveIndexOrder, 0, false},
    {"start after end", 4, 3, 1, {1, 40, 80, 128}, 100, kCurveStartIndex, 0, false},
    {"time below 0", 4, 0, 3, {-1, 40, 80, 128}, 100, kCurveTimeOutside, 0, false},
    {"time beyond 128", 4, 0, 3, {1, 40, 80, 129}, 100, kCurveTimeOutside, 3, false},
    {"equal times", 4, 0, 3, {1, 40, 40, 128}, 100, kCurveTimesNotRising, 2, false},
    {"decreasing times", 4, 0, 3, {1, 80, 40, 128}, 100, kCurveTimesNotRising, 2, false},
    {"equal times on the tall path too", 4, 0, 3, {1, 40, 40, 128}, 1000, kCurveTimesNotRising, 2,
     false},
    {"area taller than 32767 rows", 2, 0, 1, {1, 128}, 32768, kCurveAreaTooTall, 0, false},
};

TEST(Validation, RejectsEveryBrokenCurve) {
    for (const BrokenCase &c : kBroken) {
        PluginData d{};
        for (int i = 0; i < 4; ++i) {
            d.pointTime[i] = c.times[i];
            d.pointValue[i] = Fix(10 * i);
        }
        d.pointCount = c.count;
        d.startIndex = c.s;
        d.endIndex = c.e;
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(CurveIsComputable(&d, c.height));
        // The reason a host words for the user.
        const CurveRefusal why = CheckCurve(&d, c.height);
        EXPECT_EQ(why.rule, c.rule);
        EXPECT_EQ(why.tallPath, c.tallPath);
        if (c.rule == kCurveTimeOutside || c.rule == kCurveTimesNotRising) {
            EXPECT_EQ(why.point, c.point);
        }
    }
}

struct GoodCase {
    const char *name;
    int16_t count, s, e;
    int32_t times[4];
    int32_t height;
};

const GoodCase kGood[] = {
    // An interior point at grid time 1 rescales onto row 1 from 128 to 255
    // rows, where point 0 then takes row 0; it must filter on every height.
    {"row 1 interior on the short path", 3, 0, 2, {0, 1, 128}, 127},
    {"row 1 interior at 128 rows", 3, 0, 2, {0, 1, 128}, 128},
    {"row 1 interior at 200 rows", 3, 0, 2, {0, 1, 128}, 200},
    {"row 1 interior at 255 rows", 3, 0, 2, {0, 1, 128}, 255},
    {"row 1 interior from 256 rows", 3, 0, 2, {0, 1, 128}, 256},
    // Points outside startIndex..endIndex are never read.
    {"broken time outside the range used", 4, 1, 3, {500, 10, 60, 128}, 1000},
    {"last point unused and broken", 4, 0, 2, {0, 10, 60, -7}, 100},
    {"sub-range short of both ends", 4, 1, 2, {0, 30, 90, 128}, 50},
    {"tallest area", 2, 0, 1, {0, 128}, 32767},
};

TEST(Validation, AcceptsPlayedBackCurvesThatAreSound) {
    for (const GoodCase &c : kGood) {
        PluginData d{};
        for (int i = 0; i < 4; ++i) d.pointTime[i] = c.times[i];
        d.pointCount = c.count;
        d.startIndex = c.s;
        d.endIndex = c.e;
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(CurveIsComputable(&d, c.height));
    }
}

TEST(Validation, AcceptsEditorCurvesAtEveryHeight) {
    std::mt19937 rng(20261222);
    const int32_t heights[] = {1, 2, 64, 96, 127, 128, 129, 200, 255, 256, 1000, 4000, 32767};
    for (int n = 0; n < 300; ++n) {
        PluginData d{};
        RandomEditorCurve(rng, &d);
        for (int32_t h : heights) {
            SCOPED_TRACE(Describe(d) + " height " + std::to_string(h));
            EXPECT_TRUE(CurveIsComputable(&d, h));
        }
    }
}

// What the grid rules accept as stored filters at every height: random
// played-back curves with times anywhere in 0..128 (neighbours one row apart
// included, and point 1 on grid row 1), at every height up to 600 and a few
// tall ones.
TEST(Validation, EveryCurveThatPassesTheGridRulesPassesAtEveryHeight) {
    std::mt19937 rng(1280255);
    std::uniform_int_distribution<int> count(2, 50), gap(1, 4), coin(0, 1);
    for (int n = 0; n < 200; ++n) {
        PluginData d{};
        d.pointCount = (int16_t)count(rng);
        d.startIndex = 0;
        d.endIndex = (int16_t)(d.pointCount - 1);
        int32_t t = coin(rng) ? 0 : gap(rng) - 1;
        for (int i = 0; i < d.pointCount; ++i, t += gap(rng)) d.pointTime[i] = t;
        // Squeezed into 0..128 where the gaps ran past it: the last points
        // close up one row apart below 128.
        for (int i = d.pointCount - 1, limit = 128; i >= 0 && d.pointTime[i] > limit; --i, --limit)
            d.pointTime[i] = limit;
        if (!CurveIsComputable(&d, kGridRows)) continue;  // a squeeze that reached the top
        SCOPED_TRACE(Describe(d));
        for (int32_t h = 1; h <= 600; ++h) ASSERT_TRUE(CurveIsComputable(&d, h)) << "height " << h;
        for (int32_t h : {1000, 4000, 32767}) ASSERT_TRUE(CurveIsComputable(&d, h)) << "height " << h;
    }
}

}  // namespace

namespace {

// Played-back settings hold whatever the descriptor held.  Whatever the
// count, indices, times and values, the computation either refuses the curve
// (-50, offsets 0) or fills the table; it never reads or writes outside the
// point arrays or the tables (the native sanitizer build checks the heap).
TEST(Validation, ArbitraryPlayedBackCurvesNeverReachOutsideTheTables) {
    std::mt19937 rng(4242);
    std::uniform_int_distribution<int> small(-3, 53), time(-20, 140), pick(0, 9);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    const int32_t heights[] = {1, 5, 127, 128, 200, 700};
    int refused = 0, computed = 0;
    for (int n = 0; n < 400; ++n) {
        PluginData d{};
        d.pointCount = (int16_t)small(rng);
        d.startIndex = (int16_t)(pick(rng) < 7 ? 0 : small(rng));
        d.endIndex = (int16_t)(pick(rng) < 7 ? d.pointCount - 1 : small(rng));
        int32_t t = time(rng) / 8;
        for (int i = 0; i < kMaxPoints; ++i) {
            t += pick(rng) < 8 ? 1 + pick(rng) : -pick(rng);  // mostly increasing
            d.pointTime[i] = pick(rng) == 0 ? time(rng) : t;
            d.pointValue[i] = pick(rng) == 0 ? any(rng) : (any(rng) >> 9);
        }
        const int32_t h = heights[n % 6];
        d.height = h;
        d.width = 2;
        d.rowsPerBand = 2;
        const bool ok = CurveIsComputable(&d, h);
        AllocateTables(&d);
        ASSERT_NE(d.rowOffsets, nullptr);
        EXPECT_EQ(d.result, ok ? 0 : kResultParamError) << Describe(d);
        if (!ok) {
            ++refused;
            for (int32_t i = 0; i < h + 8; ++i) ASSERT_EQ(d.rowOffsets[i], 0);
        } else {
            ++computed;
        }
        ReleaseTables(&d);
    }
    EXPECT_GT(refused, 0);
    EXPECT_GT(computed, 0);
}

}  // namespace
