// The row resampler against a straightforward per-sample reference, on maps
// of every shape the filter makes and on arbitrary ones.
#include <gtest/gtest.h>
#include <windows.h>

#include <limits.h>
#include <atomic>
#include <random>
#include <vector>

#include "host/PluginLib.h"

namespace {

const uint8_t kSentinel = 0xA5;

// The sample at 16.16 column pos of a row holding columns first .. first +
// columns - 1, as the resampler's contract states it.
uint8_t Reference(const uint8_t *row, ptrdiff_t step, int64_t first, int32_t columns, int32_t pos,
                  int32_t mode) {
    const int64_t p = pos, lo = first * 65536, hi = (first + columns - 1) * 65536;
    if (p <= lo)
        return row[0];
    if (p >= hi)
        return row[(columns - 1) * step];
    const int64_t rel = p - lo;
    const uint32_t a = row[(rel >> 16) * step], b = row[((rel >> 16) + 1) * step];
    const uint32_t f = (uint32_t)(rel & 0xffff);
    if (mode == 1)
        return (uint8_t)(f >= 0x8000 ? b : a);
    const uint32_t w = (f + 128) >> 8;
    return (uint8_t)((a * (256 - w) + b * w + 128) >> 8);
}

// A buffer whose last byte is followed by an inaccessible page, so a read or
// write past the end faults instead of passing unnoticed.
struct GuardedBuffer {
    uint8_t *base = nullptr;
    size_t pages = 0;
    uint8_t *data = nullptr;
    explicit GuardedBuffer(size_t size) {
        const size_t page = 4096;
        pages = (size + page - 1) / page + 1;
        base = (uint8_t *)VirtualAlloc(nullptr, pages * page, MEM_COMMIT | MEM_RESERVE,
                                       PAGE_READWRITE);
        DWORD old;
        VirtualProtect(base + (pages - 1) * page, page, PAGE_NOACCESS, &old);
        data = base + (pages - 1) * page - size;
    }
    ~GuardedBuffer() { VirtualFree(base, 0, MEM_RELEASE); }
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
};

enum MapKind { kArbitrary, kWrap, kRepeat, kStretches, kExtremes };

struct Case {
    const char *name;
    int32_t rows, width;
    int32_t srcStep, dstStep;   // bytes between samples (interleaved planes)
    int32_t srcPad, dstPad;     // extra bytes per row (not on the last row)
    int32_t firstColumn, columns;
    MapKind kind;
    int32_t mode;
};

const Case kCases[] = {
    {"wrap, 1 plane", 5, 300, 1, 1, 0, 0, 0, 300, kWrap, 2},
    {"wrap, 3 planes", 5, 301, 3, 3, 0, 0, 0, 301, kWrap, 2},
    {"wrap, 4 planes, padded", 5, 257, 4, 4, 12, 7, 0, 257, kWrap, 2},
    {"wrap, 2 planes", 4, 99, 2, 2, 1, 3, 0, 99, kWrap, 2},
    {"repeat, 3 planes", 6, 400, 3, 3, 5, 2, 0, 400, kRepeat, 2},
    {"repeat, 4 planes", 6, 333, 4, 4, 0, 0, 0, 333, kRepeat, 2},
    {"repeat, 1 plane, padded", 6, 129, 1, 1, 3, 9, 0, 129, kRepeat, 2},
    {"stretches and jumps, 3 planes", 8, 500, 3, 3, 0, 0, 0, 480, kStretches, 2},
    {"stretches and jumps, 1 plane", 8, 500, 1, 1, 0, 0, 0, 512, kStretches, 2},
    {"arbitrary, 4 planes", 6, 200, 4, 4, 0, 0, 0, 150, kArbitrary, 2},
    {"arbitrary, 1 plane", 6, 200, 1, 1, 2, 0, 0, 220, kArbitrary, 2},
    {"INT32 extremes", 4, 64, 3, 3, 0, 0, 0, 64, kExtremes, 2},
    {"different steps 4 -> 3", 5, 250, 4, 3, 0, 1, 0, 250, kStretches, 2},
    {"different steps 3 -> 1", 5, 250, 3, 1, 0, 0, 0, 250, kWrap, 2},
    {"wide steps 6", 5, 120, 6, 6, 0, 0, 0, 120, kRepeat, 2},
    {"width 1", 7, 1, 3, 3, 0, 0, 0, 1, kRepeat, 2},
    {"width 1 from many columns", 7, 1, 1, 1, 0, 0, 0, 90, kArbitrary, 2},
    {"one source column", 3, 80, 3, 3, 0, 0, 0, 1, kStretches, 2},
    {"first column negative", 4, 300, 3, 3, 0, 0, -37, 300, kStretches, 2},
    {"first column positive", 4, 300, 4, 4, 0, 0, 1000, 200, kArbitrary, 2},
    // The last column lies beyond the 32-bit 16.16 range, so a stretch near
    // INT32_MAX must not be continued past the wrap to negative positions.
    {"last column beyond 32 bits", 4, 300, 1, 1, 0, 0, 32700, 200, kExtremes, 2},
    {"first column beyond 32 bits", 3, 100, 1, 1, 0, 0, 40000, 50, kArbitrary, 2},
    {"nearest, wrap", 5, 300, 3, 3, 0, 0, 0, 300, kWrap, 1},
    {"nearest, arbitrary", 5, 300, 1, 1, 0, 0, 0, 280, kArbitrary, 1},
    {"unknown mode is linear", 4, 200, 3, 3, 0, 0, 0, 200, kStretches, 7},
    // Big enough for the library to share the rows among its threads.
    {"many rows, wrap, 3 planes", 64, 3000, 3, 3, 4, 4, 0, 3000, kWrap, 2},
    {"many rows, repeat, 4 planes", 40, 2100, 4, 4, 0, 0, 0, 2100, kRepeat, 2},
};

int32_t Clamp32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v;
}

std::vector<int32_t> MakeMap(const Case &c, std::mt19937 &rng) {
    std::vector<int32_t> map((size_t)c.rows * c.width);
    const int64_t lo = (int64_t)c.firstColumn * 65536;
    const int64_t span = (int64_t)c.columns * 65536;
    std::uniform_int_distribution<int64_t> any(lo - 5 * 65536, lo + span + 5 * 65536);
    std::uniform_int_distribution<int64_t> fraction(0, 65535);
    std::uniform_int_distribution<int32_t> length(1, 60);
    const int32_t extremes[] = {INT32_MIN, INT32_MAX, INT32_MIN + 1, INT32_MAX - 1, 0, -1, 65535};
    for (int32_t r = 0; r < c.rows; ++r) {
        int32_t *row = &map[(size_t)r * c.width];
        switch (c.kind) {
        case kArbitrary:
            for (int32_t x = 0; x < c.width; ++x)
                row[x] = Clamp32(any(rng));
            break;
        case kWrap: {
            const int64_t w = (int64_t)c.width * 65536;
            const int64_t offset = std::uniform_int_distribution<int64_t>(0, w - 1)(rng);
            for (int32_t x = 0; x < c.width; ++x)
                row[x] = (int32_t)((offset + (int64_t)x * 65536) % w);
            break;
        }
        case kRepeat: {
            const int64_t reach = ((int64_t)c.width + 5) * 65536;
            const int64_t offset = std::uniform_int_distribution<int64_t>(-reach, reach)(rng);
            for (int32_t x = 0; x < c.width; ++x)
                row[x] = Clamp32(offset + (int64_t)x * 65536);
            break;
        }
        case kStretches:
        case kExtremes:
            for (int32_t x = 0; x < c.width;) {
                int64_t start = any(rng);
                if (c.kind == kExtremes || rng() % 8 == 0)
                    start = extremes[rng() % 7] - (int64_t)(rng() % 4) * 65536 * (rng() % 2);
                if (c.kind == kExtremes && rng() % 3 == 0)
                    start = (int64_t)INT32_MAX - (int64_t)(rng() % 20) * 65536 - fraction(rng);
                // Some extreme stretches wrap around 32 bits, as a careless
                // sum would: past INT32_MAX they continue from INT32_MIN.
                const bool wraps = c.kind == kExtremes && rng() % 2 == 0;
                const int32_t n = length(rng);
                for (int32_t k = 0; k < n && x < c.width; ++k, ++x) {
                    const int64_t v = start + (int64_t)k * 65536;
                    row[x] = wraps ? (int32_t)(uint32_t)(uint64_t)v : Clamp32(v);
                }
            }
            break;
        }
    }
    return map;
}

// Runs the resampler on each plane of the case separately and checks every
// byte of the destination: the plane's samples against the reference, every
// other byte (other planes, row padding) unchanged.
void CheckCase(const Case &c, uint32_t seed) {
    SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
    std::mt19937 rng(seed);
    const std::vector<int32_t> map = MakeMap(c, rng);
    const int32_t srcRowBytes = c.columns * c.srcStep + c.srcPad;
    const int32_t dstRowBytes = c.width * c.dstStep + c.dstPad;
    const size_t srcSize = (size_t)(c.rows - 1) * srcRowBytes + (size_t)c.columns * c.srcStep;
    const size_t dstSize = (size_t)(c.rows - 1) * dstRowBytes + (size_t)c.width * c.dstStep;
    GuardedBuffer src(srcSize), dst(dstSize);
    for (size_t i = 0; i < srcSize; ++i)
        src.data[i] = (uint8_t)rng();
    const int32_t planes = c.srcStep < c.dstStep ? c.srcStep : c.dstStep;
    for (int32_t p = 0; p < planes; ++p) {
        SCOPED_TRACE(::testing::Message() << "plane " << p);
        memset(dst.data, kSentinel, dstSize);
        Interpolate1D(nullptr, map.data(), src.data + p, dst.data + p, c.rows, (int16_t)c.width,
                      srcRowBytes, c.srcStep, dstRowBytes, c.dstStep, c.firstColumn,
                      (int16_t)c.columns, c.mode);
        int failures = 0;
        for (size_t i = 0; i < dstSize && failures < 5; ++i) {
            const int32_t r = (int32_t)(i / dstRowBytes);
            const int32_t inRow = (int32_t)(i % dstRowBytes);
            uint8_t want = kSentinel;
            int32_t x = -1;
            if (inRow < c.width * c.dstStep && inRow % c.dstStep == p) {
                x = inRow / c.dstStep;
                want = Reference(src.data + (size_t)r * srcRowBytes + p, c.srcStep, c.firstColumn,
                                 c.columns, map[(size_t)r * c.width + x], c.mode);
            }
            if (dst.data[i] != want) {
                ++failures;
                ADD_FAILURE() << "row " << r << " column " << x << " byte " << inRow << ": got "
                              << (int)dst.data[i] << ", want " << (int)want
                              << (x >= 0 ? ", position " : "")
                              << (x >= 0 ? map[(size_t)r * c.width + x] : 0);
            }
        }
    }
}

TEST(Interpolate1D, MatchesTheReferenceOnEveryKindOfMap) {
    for (const Case &c : kCases)
        for (uint32_t seed = 1; seed <= 3; ++seed)
            CheckCase(c, seed * 7919 + (uint32_t)c.width);
}

// The same on the SSE2 loops alone, as a processor without AVX2 runs them
// (with AVX2 they only take the last bytes of a run).
TEST(Interpolate1D, MatchesTheReferenceWithoutAvx2) {
    PITestUseAvx2(0);
    for (const Case &c : kCases)
        for (uint32_t seed = 1; seed <= 3; ++seed)
            CheckCase(c, seed * 7919 + (uint32_t)c.width);
    PITestUseAvx2(1);
}

TEST(Interpolate1D, BlendsAndRoundsAsDocumented) {
    const uint8_t row[] = {0, 255, 10, 11};
    struct Point {
        int32_t pos, mode;
        uint8_t want;
    } points[] = {
        {0x8000, 2, 128},    // halfway between 0 and 255: 127.5 rounds up
        {0x4000, 2, 64},     // 63.75 rounds to 64
        {0x00ff, 2, 1},      // the smallest fraction that moves: w = 1
        {0x007f, 2, 0},      // below it the weight is 0
        {0xff80, 2, 255},    // weight 256: the right-hand sample exactly
        {0x28000, 2, 11},    // 10.5 rounds up
        {0x7fff, 1, 0},      // nearest: below half takes the left column
        {0x8000, 1, 255},    // half takes the right column
        {-0x10000, 2, 0},    // left of the first column
        {0x30000, 2, 11},    // exactly the last column
        {0x7fffffff, 2, 11},
    };
    for (const Point &pt : points) {
        uint8_t out = 0x5a;
        Interpolate1D(nullptr, &pt.pos, row, &out, 1, 1, 4, 1, 1, 1, 0, 4, pt.mode);
        EXPECT_EQ(out, pt.want) << "position " << pt.pos << " mode " << pt.mode;
    }
}

TEST(Interpolate1D, WritesNothingForEmptyOrMissingArguments) {
    const uint8_t src[4] = {1, 2, 3, 4};
    const int32_t map[4] = {0, 0x10000, 0x20000, 0x30000};
    struct Bad {
        const char *name;
        const int32_t *map;
        const uint8_t *src;
        int32_t rows;
        int16_t width, columns;
    } bad[] = {
        {"no rows", map, src, 0, 4, 4},
        {"negative rows", map, src, -3, 4, 4},
        {"no width", map, src, 1, 0, 4},
        {"negative width", map, src, 1, -4, 4},
        {"no columns", map, src, 1, 4, 0},
        {"no map", nullptr, src, 1, 4, 4},
        {"no source", map, nullptr, 1, 4, 4},
    };
    for (const Bad &b : bad) {
        uint8_t dst[4] = {9, 9, 9, 9};
        Interpolate1D(nullptr, b.map, b.src, dst, b.rows, b.width, 4, 1, 4, 1, 0, b.columns, 2);
        for (uint8_t v : dst)
            EXPECT_EQ(v, 9) << b.name;
    }
}

}  // namespace

namespace {

// The resampler borrows idle pools; the pool's owner must not notice, and a
// resampler called from inside a running pool must neither wait for that
// pool nor go wrong.
const Case &ManyRowsCase() { return kCases[sizeof kCases / sizeof kCases[0] - 2]; }

TEST(Interpolate1D, SharesRowsOverAnIdlePoolWithoutDisturbingIt) {
    PISetThreadCount(4);
    ThreadPoolHandle pool = PIThreadsInit(16);
    PISetThreadCount(0);
    ASSERT_NE(pool, 0u);
    CheckCase(ManyRowsCase(), 99);
    uint8_t *block = (uint8_t *)PIThreadsGetParamsPtr(pool, 3);
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(block[i], 0) << "the owner's block was written";
    PIThreadsEndThreads(pool);
    CheckCase(ManyRowsCase(), 100);  // and again once the pool is gone
}

std::atomic<int> gNestedBad;
std::atomic<int> gNestedRuns;

// Each pool thread resamples a large image of its own and compares it with
// the reference; failures are counted and checked on the test thread.
void PI_CALL NestedProc(void *, int32_t index) {
    const int32_t rows = 40, width = 2000;
    std::vector<int32_t> map((size_t)rows * width);
    std::vector<uint8_t> src((size_t)rows * width), dst((size_t)rows * width);
    std::mt19937 rng(1000 + index);
    for (auto &v : src)
        v = (uint8_t)rng();
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t x = 0; x < width; ++x)
            map[(size_t)r * width + x] = (int32_t)((r * 7777 + 3) + x * 65536 - 500 * 65536);
    Interpolate1D(nullptr, map.data(), src.data(), dst.data(), rows, (int16_t)width, width, 1,
                  width, 1, 0, (int16_t)width, 2);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t x = 0; x < width; ++x)
            if (dst[(size_t)r * width + x] !=
                Reference(&src[(size_t)r * width], 1, 0, width, map[(size_t)r * width + x], 2))
                ++gNestedBad;
    ++gNestedRuns;
}

TEST(Interpolate1D, CalledFromInsideARunningPool) {
    PISetThreadCount(3);
    ThreadPoolHandle pool = PIThreadsInit(16);
    PISetThreadCount(0);
    ASSERT_NE(pool, 0u);
    gNestedBad = 0;
    gNestedRuns = 0;
    PIThreadsDoAll(0, pool, NestedProc);
    EXPECT_EQ(gNestedRuns, 3);
    EXPECT_EQ(gNestedBad, 0);
    PIThreadsEndThreads(pool);
}

}  // namespace
