// Whole runs through the entry point: SelPrepare, SelStart, SelContinue for
// every band, SelFinish, on small in-memory images; and the same runs with
// each allocation failing in turn.
#include <gtest/gtest.h>

#include <random>

#include "PhaseHost.h"
#include "curve/CurveParams.h"
#include "host/PluginLib.h"
#include "scripting/ScriptingParams.h"

namespace {

using phasetest::Image;
using phasetest::PhaseHost;

Image RandomImage(int32_t width, int32_t height, int32_t planes, uint32_t seed) {
    Image image;
    image.width = width;
    image.height = height;
    image.planes = planes;
    image.pixels.resize((size_t)width * height * planes);
    std::mt19937 random(seed);
    for (uint8_t &v : image.pixels)
        v = (uint8_t)(random() & 0xff);
    return image;
}

struct RunCase {
    const char *name;
    int32_t imageWidth, imageHeight;
    Rect16 area;
    int16_t planeCount;    // image planes beyond these travel as one extra group
    double value;          // constant curve value, grid units
    int32_t shift;         // the pixels that value stands for on this area
    uint32_t edge;
    uint16_t baseUnitHeight;
    int threads;
    int bands;
};

// Independent reference: every row of the area moved right by shift pixels,
// wrapped around within the area or with its edge pixels repeated.
uint8_t Expected(Image &src, const RunCase &c, int32_t x, int32_t y, int32_t p) {
    const Rect16 &a = c.area;
    if (y < a.top || y >= a.bottom || x < a.left || x >= a.right)
        return src.At(x, y, p);
    const int32_t w = a.right - a.left;
    int32_t from = x - a.left - c.shift;
    if (c.edge == kEdgeWrap)
        from = ((from % w) + w) % w;
    else
        from = from < 0 ? 0 : (from >= w ? w - 1 : from);
    return src.At(a.left + from, y, p);
}

// A constant whole-pixel curve gives the rolled (or edge-clamped) image; the
// spline leaves a constant curve a hair short of its value, hence one level.
TEST(PhaseRun, ConstantCurveMovesEveryRow) {
    const RunCase cases[] = {
        {"tall area, two bands", 37, 256, {0, 0, 256, 37}, 3, 2.0, 4, kEdgeWrap, 16, 1, 2},
        {"tall area, three threads, three bands", 37, 256, {0, 0, 256, 37}, 3, 2.0, 4,
         kEdgeWrap, 8, 3, 3},
        {"128 rows", 41, 128, {0, 0, 128, 41}, 3, 5.0, 5, kEdgeWrap, 16, 2, 1},
        {"short area", 37, 64, {0, 0, 64, 37}, 3, 8.0, 4, kEdgeWrap, 16, 1, 1},
        {"shift left, repeat edge pixels", 41, 128, {0, 0, 128, 41}, 3, -5.0, -5, kEdgeRepeat,
         16, 2, 1},
        {"repeat edge pixels", 37, 256, {0, 0, 256, 37}, 3, 2.0, 4, kEdgeRepeat, 16, 2, 2},
        {"selection inside the image", 50, 300, {20, 5, 276, 42}, 3, 3.0, 6, kEdgeWrap, 13, 2,
         2},
        {"transparency as an extra plane", 29, 256, {0, 0, 256, 29}, 3, 1.0, 2, kEdgeWrap, 16,
         1, 2},
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.name);
        const bool alpha = c.name[0] == 't' && c.name[1] == 'r';
        const int32_t planes = c.planeCount + (alpha ? 1 : 0);
        Image src = RandomImage(c.imageWidth, c.imageHeight, planes, 7);
        Image dst = src;
        phasetest::gTestBaseUnits = (uint32_t)c.baseUnitHeight << 16;
        PISetThreadCount(c.threads);
        {
            PhaseHost h(c.imageWidth, c.imageHeight, c.planeCount);
            h.block.areaRect = c.area;
            if (alpha) {
                const int16_t group[4] = {3, 1, 0, 0};
                for (int i = 0; i < 4; ++i)
                    h.block.inExtraPlanes[i] = h.block.outExtraPlanes[i] = group[i];
            }
            h.PlayBack({{c.value, 0}, {c.value, 128}}, c.edge, 0, 1);
            ASSERT_EQ(h.Call(kSelPrepare), 0);
            ASSERT_EQ(h.Call(kSelStart), 0);
            int bands = 0;
            EXPECT_EQ(h.ContinueAll(src, dst, &bands), 0);
            EXPECT_EQ(bands, c.bands);
            EXPECT_GT(h.progressCalls, 0);
            EXPECT_EQ(h.Call(kSelFinish), 0);
            ASSERT_EQ(h.store.recorded.size(), 4u);
            EXPECT_EQ(h.store.recorded[0].list,
                      (std::vector<double>{c.value, 0, c.value, 128}));
        }
        PISetThreadCount(0);
        int worst = 0, wrong = 0;
        for (int32_t y = 0; y < c.imageHeight; ++y)
            for (int32_t x = 0; x < c.imageWidth; ++x)
                for (int32_t p = 0; p < planes; ++p) {
                    const int d = abs(dst.At(x, y, p) - Expected(src, c, x, y, p));
                    worst = d > worst ? d : worst;
                    if (d > 1 && wrong++ < 3)
                        ADD_FAILURE() << "pixel " << x << "," << y << " plane " << p;
                }
        EXPECT_LE(worst, 1);
    }
    phasetest::gTestBaseUnits = 0x00100008;
}

// Each allocation of a run fails in turn: the phase that made it reports
// -108, nothing crashes, nothing stays held, and no block leaks.
TEST(PhaseRun, EveryAllocationFailureIsCleanlyReported) {
    for (bool dialog : {false, true}) {
        bool cleanRun = false;
        for (int n = 1; n <= 24 && !cleanRun; ++n) {
            SCOPED_TRACE(testing::Message() << (dialog ? "with" : "without")
                                            << " the dialog, allocation " << n);
            Image src = RandomImage(40, 200, 3, 3), dst = src;
            PhaseHost h(40, 200);
            h.store.records = false;  // the store's own memory would blur the count
            h.store.log.reserve(64);
            h.PlayBack({{4, 0}, {4, 128}}, kEdgeWrap, 0, 1, dialog ? 1 : 0);
            std::vector<int16_t> results;
            results.reserve(8);  // the test's own memory is had before counting
            const long live = phasetest::LiveHeapBlocks();
            PITestFailAllocation(n);
            // As a host runs it: a failure before SelStart ends the run;
            // after SelStart, SelFinish follows whatever happened.
            auto step = [&](int16_t selector) {
                results.push_back(h.Call(selector));
                return h.lastResult == 0;
            };
            bool ok = dialog ? step(kSelParameters) : true;
            const bool prepared = ok;  // PluginData's pool field is set from SelPrepare on
            ok = ok && step(kSelPrepare);
            const bool started = ok;
            if (started) {
                if (step(kSelStart))
                    results.push_back(h.ContinueAll(src, dst));
                step(kSelFinish);
            }
            PITestFailAllocation(0);

            int failures = 0;
            for (int16_t r : results) {
                if (r == kResultNoMemory)
                    ++failures;
                else if (!(r == 0 || (dialog && r == kResultDialogUnavailable)))
                    ADD_FAILURE() << "unexpected result " << r;
            }
            cleanRun = failures == 0;
            if (cleanRun && !dialog) {
                EXPECT_NE(dst.pixels, src.pixels) << "the clean run filtered the image";
            }
            EXPECT_LE(failures, 1);
            if (n <= 4) {
                EXPECT_EQ(failures, 1);  // PluginData, settings block, both tables
            }
            EXPECT_EQ(started, n >= 3);
            if (h.slot) {
                EXPECT_EQ(h.Data()->rowOffsets, nullptr);
                EXPECT_EQ(h.Data()->sourceMap, nullptr);
                if (prepared) {
                    EXPECT_EQ(h.Data()->threadPool, 0u);
                }
            }
            // The host releases what it owns; then nothing of the run is left.
            if (h.block.paramsHandle)
                DisposeHandle(h.block.paramsHandle);
            if (h.slot)
                DisposePtr((void *)h.slot);
            h.block.paramsHandle = nullptr;
            h.slot = 0;
            EXPECT_EQ(phasetest::LiveHeapBlocks(), live);
        }
        EXPECT_TRUE(cleanRun) << "every allocation point was reached";
    }
}

}  // namespace
