// Band processing through the library's thread pool and row resampler, with
// the test acting as the host: it hands over the rows each request asks for.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "curve/RowOffsets.h"
#include "engine/Band.h"
#include "host/PluginLib.h"

namespace {

const int32_t kCol = 0x10000;

// Host callbacks; the pool runs thread index 0 on the calling thread, and
// only that index reports, so the log is written by the test's thread.
std::vector<int32_t> gProgressRows;
int gAbortCalls;
uint8_t gAbortAnswer;
void PI_CALL RecordProgress(int32_t done, int32_t) { gProgressRows.push_back(done); }
uint8_t PI_CALL Abort() {
    ++gAbortCalls;
    return gAbortAnswer;
}

Rect16 R(int16_t top, int16_t bottom, int16_t left = 0, int16_t right = 0) {
    return Rect16{top, left, bottom, right};
}
bool Same(const Rect16 &a, const Rect16 &b) { return memcmp(&a, &b, sizeof a) == 0; }
std::string Show(const Rect16 &r) {
    return "(" + std::to_string(r.top) + "," + std::to_string(r.left) + "," +
           std::to_string(r.bottom) + "," + std::to_string(r.right) + ")";
}

struct Area {
    int32_t top = 0, width = 7, height = 6, rowsPerBand = 4, planes = 3, threads = 1;
    int16_t edgeMode = 0;
};

struct Band : ::testing::Test {
    HostParamBlock host{};
    PluginData d{};
    ThreadPoolHandle pool = 0;
    std::vector<uint8_t> src, dst;
    Area a;

    void TearDown() override {
        if (pool) PIThreadsEndThreads(pool);
        PISetThreadCount(0);
        ReleaseTables(&d);
    }

    // An area with a flat curve, its first band requested, and a pool.
    void Start(const Area &area) {
        a = area;
        gProgressRows.clear();
        gAbortCalls = 0;
        gAbortAnswer = 0;
        host.abortCallback = Abort;
        host.progressCallback = RecordProgress;
        host.areaRect = R((int16_t)a.top, (int16_t)(a.top + a.height), 0, (int16_t)a.width);
        host.outTileRect = R((int16_t)a.top, (int16_t)(a.top + std::min(a.rowsPerBand, a.height)), 0,
                             (int16_t)a.width);
        host.inTileRect = host.outTileRect;
        host.inSampleRate = kCol;
        host.inFirstPlane = host.outFirstPlane = 0;
        host.inLastPlane = host.outLastPlane = (int16_t)(a.planes - 1);
        host.inRowBytes = host.outRowBytes = a.width * a.planes;
        d.host = &host;
        d.edgeMode = a.edgeMode;
        d.pointCount = 2;
        d.startIndex = 0;
        d.endIndex = 1;
        d.pointValue[0] = d.pointValue[1] = 0;
        d.pointTime[0] = 1;
        d.pointTime[1] = 128;
        d.height = a.height;
        d.width = a.width;
        d.widthFixed = a.width << 16;
        d.rowsPerBand = a.rowsPerBand;
        AllocateTables(&d);
        ASSERT_EQ(d.result, 0);
        PISetThreadCount(a.threads);
        pool = PIThreadsInit(16);
        ASSERT_NE(pool, 0u);
        d.threadPool = pool;
        src.resize((size_t)a.width * a.height * a.planes);
        for (size_t i = 0; i < src.size(); ++i) src[i] = (uint8_t)(i * 37 + i / 11);
        dst.assign(src.size(), 0xaa);
        Deliver();
    }

    // Points the pixel buffers at the requested rows of the image.
    void Deliver() {
        const size_t row = (size_t)a.width * a.planes;
        host.inPixels = src.data() + (host.inTileRect.top - a.top) * row;
        host.outPixels = dst.data() + (host.outTileRect.top - a.top) * row;
    }

    void SetAllOffsets(Fixed offset) {
        for (int32_t i = 0; i < a.height + 8; ++i) d.rowOffsets[i] = offset;
    }

    // Band after band until the requests are empty; returns the band count.
    int RunArea() {
        int bands = 0;
        while (!EmptyRect(&host.outTileRect) && bands < 1000) {
            Deliver();
            ProcessOneBand(&d);
            if (d.result != 0) break;
            ++bands;
        }
        return bands;
    }

    BandJob job(int j) { return *(BandJob *)PIThreadsGetParamsPtr(pool, j); }
    uint8_t srcAt(int r, int x, int p) { return src[((size_t)r * a.width + x) * a.planes + p]; }
    uint8_t dstAt(int r, int x, int p) { return dst[((size_t)r * a.width + x) * a.planes + p]; }
};

struct SplitCase {
    const char *name;
    int32_t threads, bandRows, areaTop, bandTop;
    struct {
        int32_t first, end;
    } jobs[4];
};

const SplitCase kSplits[] = {
    {"one thread takes the whole band", 1, 10, 0, 0, {{0, 10}}},
    {"100 rows on 3 threads", 3, 100, 0, 0, {{0, 33}, {33, 66}, {66, 100}}},
    {"2 rows on 4 threads: the last takes both", 4, 2, 0, 0, {{0, 0}, {0, 0}, {0, 0}, {0, 2}}},
    {"rows count from the area's top", 3, 100, 40, 140, {{100, 133}, {133, 166}, {166, 200}}},
};

TEST_F(Band, SplitsTheBandOverThePoolsThreads) {
    for (const SplitCase &c : kSplits) {
        SCOPED_TRACE(c.name);
        Area area;
        area.threads = c.threads;
        area.top = c.areaTop;
        area.height = c.bandTop - c.areaTop + c.bandRows + 3;
        area.rowsPerBand = c.bandRows;
        area.width = 5;
        Start(area);
        host.outTileRect = R((int16_t)c.bandTop, (int16_t)(c.bandTop + c.bandRows), 0, 5);
        host.inTileRect = host.outTileRect;
        Deliver();
        ProcessOneBand(&d);
        ASSERT_EQ(d.result, 0);
        ASSERT_EQ(PIThreadsGetNumThreads(), c.threads);
        for (int j = 0; j < c.threads; ++j) {
            const BandJob b = job(j);
            EXPECT_EQ(b.data, &d) << j;
            EXPECT_EQ(b.firstRow, c.jobs[j].first) << j;
            EXPECT_EQ(b.endRow, c.jobs[j].end) << j;
            EXPECT_EQ(b.map, d.sourceMap + (c.jobs[j].first - c.jobs[0].first) * 5) << j;
        }
        // Only thread 0 reports, one call per row before it is mapped.
        std::vector<int32_t> rows;
        for (int32_t r = c.jobs[0].first; r < c.jobs[0].end; ++r) rows.push_back(r);
        EXPECT_EQ(gProgressRows, rows);
        TearDown();
        pool = 0;
    }
}

struct MoveCase {
    const char *name;
    int16_t areaTop, areaBottom, bandTop, bandBottom;
    int32_t rowsPerBand;
    uint8_t maskAvailable;
    Rect16 out, in, mask;
};

const Rect16 kMask = {3, 0, 9, 2};  // set once at the start; does not follow the bands
const Rect16 kEmpty = {0, 0, 0, 0};

const MoveCase kMoves[] = {
    {"next band", 0, 10, 0, 4, 4, 1, {4, 0, 8, 2}, {4, 0, 8, 2}, kMask},
    {"next band cut at the area's bottom", 0, 10, 4, 8, 4, 1, {8, 0, 10, 2}, {8, 0, 10, 2}, kMask},
    {"last band empties every request", 0, 10, 8, 10, 4, 1, kEmpty, kEmpty, kEmpty},
    {"last band leaves an unused mask request alone", 0, 10, 8, 10, 4, 0, kEmpty, kEmpty, kMask},
    // 32700 + 200 would pass the 16-bit limit; the band is cut first.
    {"near the 16-bit limit", 32000, 32760, 32500, 32700, 200, 0, {32700, 0, 32760, 2},
     {32700, 0, 32760, 2}, kMask},
};

TEST_F(Band, MovesTheRequestsOnOrEmptiesThem) {
    for (const MoveCase &c : kMoves) {
        SCOPED_TRACE(c.name);
        Area area;
        area.top = c.areaTop;
        area.height = c.areaBottom - c.areaTop;
        area.width = 2;
        area.rowsPerBand = c.rowsPerBand;
        Start(area);
        host.maskAvailable = c.maskAvailable;
        host.maskTileRect = kMask;
        host.outTileRect = R(c.bandTop, c.bandBottom, 0, 2);
        host.inTileRect = host.outTileRect;
        Deliver();
        ProcessOneBand(&d);
        ASSERT_EQ(d.result, 0);
        EXPECT_TRUE(Same(host.outTileRect, c.out)) << Show(host.outTileRect);
        EXPECT_TRUE(Same(host.inTileRect, c.in)) << Show(host.inTileRect);
        EXPECT_TRUE(Same(host.maskTileRect, c.mask)) << Show(host.maskTileRect);
        TearDown();
        pool = 0;
    }
}

TEST_F(Band, AbortStopsBeforeAnyPixelIsWritten) {
    Start(Area());
    gAbortAnswer = 1;
    const Rect16 out = host.outTileRect, in = host.inTileRect;
    ProcessOneBand(&d);
    EXPECT_EQ(d.result, kResultStop);
    EXPECT_EQ(gAbortCalls, 1);
    EXPECT_TRUE(gProgressRows.empty());
    EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0xaa));
    EXPECT_TRUE(Same(host.outTileRect, out));
    EXPECT_TRUE(Same(host.inTileRect, in));
}

TEST_F(Band, NullPixelBuffersDoNothing) {
    for (int which = 0; which < 2; ++which) {
        SCOPED_TRACE(which == 0 ? "no source" : "no destination");
        Start(Area());
        const Rect16 out = host.outTileRect;
        memset(d.sourceMap, 0x5b, (size_t)a.width * (a.rowsPerBand + 2) * 4);
        (which == 0 ? host.inPixels : host.outPixels) = nullptr;
        ProcessOneBand(&d);
        EXPECT_EQ(d.result, 0);
        EXPECT_TRUE(Same(host.outTileRect, out));
        EXPECT_EQ(d.sourceMap[0], 0x5b5b5b5b) << "no map written";
        EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0xaa));
        TearDown();
        pool = 0;
    }
}

TEST_F(Band, WithoutAPoolNothingIsProcessed) {
    Start(Area());
    d.threadPool = 0;
    const Rect16 out = host.outTileRect;
    ProcessOneBand(&d);
    EXPECT_EQ(d.result, kResultNoMemory);
    EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0xaa));
    EXPECT_TRUE(Same(host.outTileRect, out));
}

TEST_F(Band, ABandTallerThanTheSourceMapIsRefused) {
    Start(Area());
    host.outTileRect.bottom = (int16_t)(host.outTileRect.top + a.rowsPerBand + 3);
    ProcessOneBand(&d);
    EXPECT_EQ(d.result, kResultParamError);
    EXPECT_EQ(dst, std::vector<uint8_t>(dst.size(), 0xaa));
}

// The preview renders the whole proxy: no abort check, no progress, the
// requests stay, and rows count from the area's top over the sample rate.
TEST_F(Band, PreviewRendersWithoutAbortProgressOrMovingOn) {
    Area area;
    area.height = 6;
    area.rowsPerBand = 6;
    Start(area);
    d.dialogPending = 1;
    gAbortAnswer = 1;
    host.areaRect = R(40, 64, 0, 28);  // the full area; the proxy is a quarter of it
    host.inSampleRate = 4 * kCol;
    host.outTileRect = host.inTileRect = R(10, 16, 0, 7);
    SetAllOffsets(0);
    ProcessOneBand(&d);
    EXPECT_EQ(d.result, 0);
    EXPECT_EQ(gAbortCalls, 0);
    EXPECT_TRUE(gProgressRows.empty());
    EXPECT_TRUE(Same(host.outTileRect, R(10, 16, 0, 7)));
    EXPECT_EQ(job(0).firstRow, 0);
    EXPECT_EQ(job(0).endRow, 6);
    EXPECT_EQ(dst, src) << "a flat curve copies the proxy";
}

struct ShiftCase {
    const char *name;
    int16_t edgeMode;
    int32_t shift;  // whole pixels to the right
    int32_t planes, threads;
};

const ShiftCase kShifts[] = {
    {"wrap, 2 right, 3 planes, 1 thread", 0, 2, 3, 1},
    {"wrap, 3 left, 4 planes, 4 threads", 0, -3, 4, 4},
    {"wrap, 9 right (more than the width)", 0, 9, 3, 2},
    {"repeat, 2 right, 3 planes, 3 threads", 1, 2, 3, 3},
    {"repeat, 3 left, 4 planes, 1 thread", 1, -3, 4, 1},
    {"repeat, 9 right (more than the width)", 1, 9, 4, 4},
};

// A constant whole-pixel shift moves every row: rolled round in wrap mode,
// edge pixels repeated in repeat mode; over several bands, on any thread count.
TEST_F(Band, ConstantShiftRollsOrClampsEveryRow) {
    for (const ShiftCase &c : kShifts) {
        SCOPED_TRACE(c.name);
        Area area;
        area.width = 7;
        area.height = 10;
        area.rowsPerBand = 4;
        area.planes = c.planes;
        area.threads = c.threads;
        area.edgeMode = c.edgeMode;
        Start(area);
        SetAllOffsets(-c.shift * kCol);  // the table holds the negated shift
        EXPECT_EQ(RunArea(), 3);
        EXPECT_EQ(d.result, 0);
        for (int r = 0; r < a.height; ++r)
            for (int x = 0; x < a.width; ++x) {
                int from = x - c.shift;
                if (c.edgeMode == 0)
                    from = ((from % a.width) + a.width) % a.width;
                else
                    from = std::min(std::max(from, 0), a.width - 1);
                for (int p = 0; p < a.planes; ++p)
                    ASSERT_EQ(dstAt(r, x, p), srcAt(r, from, p)) << r << "," << x << "," << p;
            }
        TearDown();
        pool = 0;
    }
}

// The whole pipeline from the curve: -1 grid unit on 256 rows shifts every
// row 2 pixels left (a hair less, which the resampler's rounding absorbs).
TEST_F(Band, CurveDrivenShiftThroughTheTallPath) {
    Area area;
    area.width = 9;
    area.height = 256;
    area.rowsPerBand = 100;
    area.threads = 3;
    area.edgeMode = 1;
    Start(area);
    // The first build rescaled the points in place; start again from the grid.
    ReleaseTables(&d);
    d.pointValue[0] = d.pointValue[1] = -kCol;
    d.pointTime[0] = 1;
    d.pointTime[1] = 128;
    AllocateTables(&d);
    ASSERT_EQ(d.result, 0);
    EXPECT_EQ(RunArea(), 3);
    for (int r = 0; r < a.height; ++r)
        for (int x = 0; x < a.width; ++x)
            for (int p = 0; p < a.planes; ++p)
                ASSERT_EQ(dstAt(r, x, p), srcAt(r, std::min(x + 2, a.width - 1), p))
                    << r << "," << x << "," << p;
}

}  // namespace
