// The 16.16 spline on the curve grid.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "CurveTestSupport.h"
#include "curve/Spline.h"

using namespace curvetest;

namespace {

const Fixed kUntouched = 0x5eed5eed;

struct GridFixture : ::testing::Test {
    PluginData d{};
    void SetUp() override {
        for (Fixed &e : d.curveTable) e = kUntouched;
        for (Fixed &s : d.pointSlope) s = kUntouched;
        d.activeTable = d.curveTable;
    }
};

TEST_F(GridFixture, DefaultCurveIsZeroFromRowOneAndLeavesRowZero) {
    SetCurve(&d, {{0, 1}, {0, 128}});
    ComputeCurve(&d);
    EXPECT_EQ(d.curveTable[0], kUntouched);
    for (int y = 1; y <= 128; ++y) ASSERT_EQ(d.curveTable[y], 0) << y;
}

TEST_F(GridFixture, TwoPointRampIsAStraightLine) {
    SetCurve(&d, {{0, 1}, {64, 128}});
    ComputeCurve(&d);
    const Fixed chord = FixDiv(64 * 65536, 127 << 16);
    EXPECT_EQ(d.pointSlope[0], chord);
    EXPECT_EQ(d.pointSlope[1], chord);
    EXPECT_EQ(d.curveTable[128], FixMul(64 * 65536, 0xfffe));
    EXPECT_EQ(d.curveTable[1], 0);
    for (int y = 1; y <= 128; ++y) {
        const double line = (y - 1) * 64.0 * 65536 / 127;
        // The 0x1fffe weights and the rounded t and u cost a few 2^-17 of
        // the end value: within 1/256 unit.
        ASSERT_NEAR(d.curveTable[y], line, 256) << y;
    }
}

TEST_F(GridFixture, ThreePointsMirrorAroundTheMiddle) {
    SetCurve(&d, {{0, 0}, {32, 64}, {0, 128}});
    ComputeCurve(&d);
    EXPECT_EQ(d.curveTable[64], FixMul(32 * 65536, 0xfffe));
    for (int k = 1; k <= 64; ++k) ASSERT_NEAR(d.curveTable[64 - k], d.curveTable[64 + k], 4) << k;
    // Zero curvature at both ends: the first differences barely change there.
    const double endCurvature = d.curveTable[0] - 2.0 * d.curveTable[1] + d.curveTable[2];
    const double midCurvature = d.curveTable[63] - 2.0 * d.curveTable[64] + d.curveTable[65];
    EXPECT_LT(fabs(endCurvature), fabs(midCurvature) / 50);
}

TEST_F(GridFixture, StartIndexOneIgnoresTheFirstPoint) {
    SetCurve(&d, {{50, 0}, {0, 10}, {20, 60}, {0, 128}}, 1, 3);
    ComputeCurve(&d);
    for (int y = 0; y < 10; ++y) EXPECT_EQ(d.curveTable[y], kUntouched) << y;
    EXPECT_EQ(d.pointSlope[0], kUntouched);
    EXPECT_EQ(d.curveTable[10], 0);
    EXPECT_EQ(d.curveTable[60], FixMul(20 * 65536, 0xfffe));
    // Point 0 (50 units) is not part of the curve at all.
    const NaturalSpline ref = SplineOf(d);
    for (int y = 10; y <= 128; ++y) ASSERT_NEAR(d.curveTable[y] / 65536.0, ref(y), 0.01) << y;
}

TEST_F(GridFixture, NoSlopeOrEntryChangesWhenStartIsNotBeforeEnd) {
    const int16_t indices[][2] = {{1, 1}, {2, 1}};
    for (const auto &ix : indices) {
        SetCurve(&d, {{5, 0}, {10, 60}, {0, 128}}, ix[0], ix[1]);
        ComputeCurve(&d);
        for (Fixed e : d.curveTable) ASSERT_EQ(e, kUntouched);
        for (Fixed s : d.pointSlope) ASSERT_EQ(s, kUntouched);
    }
}

TEST_F(GridFixture, BrokenCurveWritesNothing) {
    // Must not index the table at time 300, nor divide by the zero span.
    SetCurve(&d, {{5, 0}, {10, 60}, {0, 300}});
    ComputeCurve(&d);
    SetCurve(&d, {{5, 0}, {10, 60}, {0, 60}});
    ComputeCurve(&d);
    for (Fixed e : d.curveTable) ASSERT_EQ(e, kUntouched);
}

// On the grid the established arithmetic never leaves its range, so the
// table must be exactly what it gives.
TEST_F(GridFixture, EditorCurvesMatchTheEstablishedArithmeticBitForBit) {
    std::mt19937 rng(7);
    for (int n = 0; n < 200; ++n) {
        RandomEditorCurve(rng, &d);
        SCOPED_TRACE(Describe(d));
        ComputeCurve(&d);
        Fixed table[kCurveTableSize], slopes[kMaxPoints];
        LiteralSpline(d, table, slopes);
        for (int k = 0; k < d.pointCount; ++k) ASSERT_EQ(d.pointSlope[k], slopes[k]) << k;
        for (int y = d.pointTime[0]; y <= 128; ++y) ASSERT_EQ(d.curveTable[y], table[y]) << y;
    }
}

// The table is a natural cubic spline: compared with one computed in double
// precision by a separate solver, it stays within 1/64 grid unit plus 1/4096
// of the curve's peak magnitude (the hair-under constants 0xffff, 0x7fff and
// 0x1fffe and the rounded weights cost a few parts in 2^16 of the values and
// slope terms; curves with close points next to distant ones overshoot to
// hundreds of units).
TEST_F(GridFixture, EditorCurvesFollowTheNaturalSplineWithinAFractionOfAUnit) {
    std::mt19937 rng(1234);
    double worst = 0;
    for (int n = 0; n < 300; ++n) {
        RandomEditorCurve(rng, &d);
        SCOPED_TRACE(Describe(d));
        ComputeCurve(&d);
        const NaturalSpline ref = SplineOf(d);
        double peak = 0;
        for (int y = d.pointTime[0]; y <= 128; ++y) peak = std::max(peak, fabs(ref(y)));
        for (int y = d.pointTime[0]; y <= 128; ++y) {
            const double err = fabs(d.curveTable[y] / 65536.0 - ref(y));
            worst = std::max(worst, err);
            ASSERT_LT(err, 1.0 / 64 + peak / 4096) << "row " << y << " peak " << peak;
        }
    }
    RecordProperty("worst_error_units", std::to_string(worst));
}

}  // namespace
