// The row procedure: one thread's SourceMap rows from the RowOffsetTable.
#include <gtest/gtest.h>
#include <limits.h>

#include <vector>

#include "engine/Band.h"

namespace {

const int32_t kCol = 0x10000;

struct MapCase {
    const char *name;
    int16_t edgeMode;
    int32_t width;
    int64_t offset;  // 16.16 columns
};

const MapCase kMaps[] = {
    {"wrap, no offset", 0, 5, 0},
    {"wrap, -1.5 columns", 0, 5, -3 * kCol / 2},
    {"wrap, +2.25 widths", 0, 4, 9 * kCol},  // 2.25 x W for W = 4 columns
    {"wrap, one whole width left", 0, 4, -4 * kCol},
    {"wrap, fraction only", 0, 3, 0x8000},
    // A left shift a hair short of one column: the seam column lies just
    // under W and must read column 0, not the clamped last column.
    {"wrap, a hair short of one column left", 0, 5, kCol - 3},
    {"wrap, seam just nearer the last column", 0, 5, kCol / 2 - 1},
    {"wrap, most negative offset", 0, 3, INT32_MIN},
    {"wrap, most positive offset", 0, 7, INT32_MAX},
    // offset + x columns passes 2^31 on the widest row the host can send.
    {"wrap, widest row, offset just under W", 0, 32767, 32767LL * kCol - 1},
    {"wrap, widest row, offset -0.5", 0, 32767, -kCol / 2},
    {"repeat, no offset", 1, 5, 0},
    {"repeat, -1.5 columns", 1, 5, -3 * kCol / 2},
    {"repeat, any nonzero mode", 7, 5, kCol / 4},
    // Entries beyond the signed 32-bit range saturate (right of the row).
    {"repeat, widest row pushed right", 1, 32767, 30000LL * kCol},
    {"repeat, most positive offset", 1, 3, INT32_MAX},
    {"repeat, most negative offset", 1, 3, INT32_MIN},
};

// What entry x must hold, worked out in 64 bits.
int64_t Expected(const MapCase &c, int32_t x) {
    const int64_t pos = c.offset + (int64_t)x * kCol;
    if (c.edgeMode == 0) {
        const int64_t W = (int64_t)c.width * kCol;
        const int64_t wrapped = ((pos % W) + W) % W;
        // Between the last column and W, nearer to W: column 0.
        return W - wrapped < kCol / 2 ? 0 : wrapped;
    }
    return pos > INT32_MAX ? INT32_MAX : pos;
}

TEST(RowProcedure, MapsEveryColumnForBothEdgeModes) {
    for (const MapCase &c : kMaps) {
        SCOPED_TRACE(c.name);
        PluginData d{};
        HostParamBlock host{};
        d.host = &host;
        d.dialogPending = 1;  // no progress callback needed
        d.width = c.width;
        d.widthFixed = c.width << 16;
        d.height = 4;
        d.edgeMode = c.edgeMode;
        std::vector<int32_t> table(d.height + 8, 0);
        table[3] = (int32_t)c.offset;  // row 2
        d.activeTable = d.rowOffsets = table.data();
        std::vector<int32_t> map(c.width, 0x7e7e7e7e);
        BandJob job = {&d, map.data(), 2, 3};
        BandRowProcedure(&job, 0);
        for (int32_t x = 0; x < c.width; ++x) ASSERT_EQ(map[x], Expected(c, x)) << "column " << x;
    }
}

// Progress calls seen by the host, on the test's own thread.
std::vector<std::pair<int32_t, int32_t>> gProgress;
void PI_CALL RecordProgress(int32_t done, int32_t total) { gProgress.push_back({done, total}); }

struct Rows : ::testing::Test {
    HostParamBlock host{};
    PluginData d{};
    std::vector<int32_t> table, map;
    void SetUp() override {
        gProgress.clear();
        host.progressCallback = RecordProgress;
        d.host = &host;
        d.width = 2;
        d.widthFixed = 2 << 16;
        d.height = 10;
        d.edgeMode = 1;
        table.resize(d.height + 8);
        for (size_t i = 0; i < table.size(); ++i) table[i] = (int32_t)i * 1000;
        d.activeTable = d.rowOffsets = table.data();
        map.assign(2 * 20, -1);
    }
    // Entry 0 of each mapped row: the table entry it read.
    std::vector<int32_t> firstEntries(int rows) {
        std::vector<int32_t> v;
        for (int r = 0; r < rows; ++r) v.push_back(map[r * 2]);
        return v;
    }
};

TEST_F(Rows, EachRowReadsTheEntryAfterItAndAdvancesByTheWidth) {
    BandJob job = {&d, map.data(), 3, 6};
    BandRowProcedure(&job, 1);
    EXPECT_EQ(firstEntries(3), (std::vector<int32_t>{4000, 5000, 6000}));
    EXPECT_EQ(map[6], -1) << "nothing past the job's rows";
}

TEST_F(Rows, RowsOutsideTheTableReadItsNearestEntry) {
    // A proxy placed below its whole-factor position may number rows a
    // little outside the area; they must not read outside the table.
    BandJob job = {&d, map.data(), -2, 0};
    BandRowProcedure(&job, 1);
    EXPECT_EQ(firstEntries(2), (std::vector<int32_t>{1000, 1000}));
    BandJob low = {&d, map.data(), 15, 18};
    BandRowProcedure(&low, 1);
    EXPECT_EQ(firstEntries(3), (std::vector<int32_t>{16000, 17000, 17000}));
}

TEST_F(Rows, AnUnfilledBlockOrAnEmptyRowDoesNothing) {
    BandJob zero = {};
    BandRowProcedure(&zero, 0);
    d.width = 0;
    BandJob job = {&d, map.data(), 0, 3};
    BandRowProcedure(&job, 1);
    EXPECT_EQ(map[0], -1);
}

TEST_F(Rows, OnlyThreadZeroReportsAndNeverInThePreview) {
    struct Case {
        const char *name;
        int32_t threadIndex;
        uint8_t dialogPending;
        size_t reports;
    } cases[] = {
        {"thread 0", 0, 0, 3},
        {"thread 1", 1, 0, 0},
        {"index 65536 is 0 as a 16-bit value", 65536, 0, 3},
        {"thread 0 in the preview", 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gProgress.clear();
        d.dialogPending = c.dialogPending;
        BandJob job = {&d, map.data(), 4, 7};
        BandRowProcedure(&job, c.threadIndex);
        ASSERT_EQ(gProgress.size(), c.reports);
        for (size_t i = 0; i < c.reports; ++i)
            EXPECT_EQ(gProgress[i], std::make_pair((int32_t)(4 + i), (int32_t)10));
    }
}

}  // namespace
