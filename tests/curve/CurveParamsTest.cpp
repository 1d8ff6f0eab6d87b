// The settings block: defaults, the copies into and out of PluginData, and
// the snapshot that protects the curve around a tall-path computation.
#include <gtest/gtest.h>
#include <string.h>

#include "CurveTestSupport.h"
#include "curve/CurveParams.h"
#include "curve/RowOffsets.h"

using namespace curvetest;

namespace {

// Gives each test its own settings block behind a handle, with data.host set so that the load and
// store functions can reach it through PluginData.
struct ParamsFixture : ::testing::Test {
    HostParamBlock host{};
    PluginData data{};
    void SetUp() override {
        host.paramsHandle = NewHandle(sizeof(CurveParams));
        ASSERT_NE(host.paramsHandle, nullptr);
        // Junk instead of zeros, so that a field the code under test forgets to write does not
        // pass for a real 0.
        memset(*host.paramsHandle, 0xcd, sizeof(CurveParams));
        data.host = &host;
    }
    void TearDown() override { DisposeHandle(host.paramsHandle); }
    CurveParams *params() { return (CurveParams *)*host.paramsHandle; }
};

TEST_F(ParamsFixture, DefaultsAreAFlatLineInWrapMode) {
    // The defaults go into the block only; the two loads below bring them into data, the points
    // and indices by one call and the edge mode by the other.
    WriteDefaultCurveParams(params());
    LoadCurve(&data);
    LoadEdgeMode(&data);
    EXPECT_EQ(data.edgeMode, 0);
    EXPECT_EQ(data.pointCount, 2);
    EXPECT_EQ(data.startIndex, 0);
    EXPECT_EQ(data.endIndex, 1);
    EXPECT_EQ(data.pointValue[0], 0);
    EXPECT_EQ(data.pointTime[0], 1);
    EXPECT_EQ(data.pointValue[1], 0);
    EXPECT_EQ(data.pointTime[1], 128);
    EXPECT_TRUE(CurveIsComputable(&data, 1));
    EXPECT_TRUE(CurveIsComputable(&data, 4000));
}

TEST_F(ParamsFixture, StoreThenLoadKeepsPointsIndicesAndEdgeMode) {
    SetCurve(&data, {{-3.25, 0}, {10, 20}, {64, 70}, {-64, 128}}, 1, 3);
    data.edgeMode = 1;
    // This one call saves the edge mode along with the curve, although loading takes two.
    StoreCurve(&data);
    PluginData loaded{};
    loaded.host = &host;
    // A mark to show how far LoadCurve writes: with 4 points, entry 4 must still hold it
    // afterwards.
    memset(loaded.pointValue, 0x5a, sizeof loaded.pointValue);
    LoadCurve(&loaded);
    LoadEdgeMode(&loaded);
    EXPECT_EQ(loaded.edgeMode, 1);
    EXPECT_EQ(loaded.pointCount, 4);
    EXPECT_EQ(loaded.startIndex, 1);
    EXPECT_EQ(loaded.endIndex, 3);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(loaded.pointValue[i], data.pointValue[i]) << i;
        EXPECT_EQ(loaded.pointTime[i], data.pointTime[i]) << i;
    }
    EXPECT_EQ(loaded.pointValue[4], 0x5a5a5a5a) << "entries beyond the count are left alone";
}

TEST_F(ParamsFixture, LoadCopiesAllFiftyPointsAndNeverMoreWhateverTheCount) {
    CurveParams *p = params();
    for (int i = 0; i < kMaxPoints; ++i) {
        p->pointValue[i] = i * 65536;
        p->pointTime[i] = i;
    }
    p->pointCount = kMaxPoints;
    LoadCurve(&data);
    EXPECT_EQ(data.pointValue[49], 49 * 65536);
    EXPECT_EQ(data.pointTime[49], 49);

    // A played-back count beyond the arrays copies 50 points, and the curve
    // is refused before anything computes with it.
    p->pointCount = 3000;
    // Copying 3000 entries would run past the arrays and overwrite this value.
    data.height = 77;  // the field right after the point arrays
    LoadCurve(&data);
    EXPECT_EQ(data.height, 77);
    EXPECT_FALSE(CurveIsComputable(&data, 77));
}

// The snapshot has to come before AllocateTables, which on this path rescales the points in place
// from grid units to image pixels.
TEST_F(ParamsFixture, RestoreUndoesATallPathComputation) {
    SetCurve(&data, {{0, 1}, {-1.5, 64}, {0, 128}});
    data.height = 256;
    data.width = 4;
    data.rowsPerBand = 16;
    for (int y = 0; y < kCurveTableSize; ++y) data.curveTable[y] = y * 3;
    Fixed table[kCurveTableSize], values[kMaxPoints], times[kMaxPoints];
    SnapshotCurve(&data, table, values, times);

    AllocateTables(&data);
    ASSERT_NE(data.rowOffsets, nullptr);
    // Row 128 scales to 128 * 256 / 128 = 256, but the last point is set to one past the height.
    EXPECT_EQ(data.pointTime[2], 257);
    EXPECT_EQ(data.pointValue[1], 3 * 65536) << "-1.5 units on 256 rows: 3 pixels, negated";
    // Damages an entry that held 5 * 3 = 15, to show that the table is restored as well as the
    // points.
    data.curveTable[5] = -1;

    RestoreCurve(&data, table, values, times);
    EXPECT_EQ(data.activeTable, data.curveTable);
    EXPECT_EQ(data.pointTime[0], 1);
    EXPECT_EQ(data.pointTime[2], 128);
    EXPECT_EQ(data.pointValue[1], Fix(-1.5));
    EXPECT_EQ(data.curveTable[5], 15);
    // RestoreCurve brings back only the curve, so the tables still have to be released.
    ReleaseTables(&data);
}

// Two points are in use, so entry 2 is the first that neither copy may touch.
TEST_F(ParamsFixture, SnapshotAndRestoreCopyExactlyTheCountInUse) {
    SetCurve(&data, {{1, 0}, {2, 128}});
    data.pointValue[2] = 111;
    Fixed table[kCurveTableSize], values[kMaxPoints], times[kMaxPoints];
    for (int i = 0; i < kMaxPoints; ++i) values[i] = times[i] = -7;
    SnapshotCurve(&data, table, values, times);
    EXPECT_EQ(values[1], Fix(2));
    EXPECT_EQ(values[2], -7) << "beyond the count: not written";
    // Differs from the 111 in data, so a restore that copied one entry too many would show.
    values[2] = 999;
    RestoreCurve(&data, table, values, times);
    EXPECT_EQ(data.pointValue[2], 111) << "beyond the count: not restored";
}

}  // namespace
