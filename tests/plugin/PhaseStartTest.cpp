// The Start, Continue and Finish phases, driven through the entry point.
#include <gtest/gtest.h>

#include "PhaseHost.h"
#include "curve/CurveParams.h"
#include "host/PluginLib.h"
#include "plugin/Phases.h"
#include "scripting/ScriptingParams.h"

namespace {

using phasetest::PhaseHost;

bool SameRect(const Rect16 &a, const Rect16 &b) {
    return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}

// Looks at the height alone, which is also what ends the request loop in ContinueAll.
bool RectIsEmpty(const Rect16 &r) { return r.bottom == r.top; }

// Nothing of the run is held: no table, no pool.
void ExpectNothingHeld(PhaseHost &h) {
    EXPECT_EQ(h.Data()->rowOffsets, nullptr);
    EXPECT_EQ(h.Data()->sourceMap, nullptr);
    EXPECT_EQ(h.Data()->threadPool, 0u);
}

// The services are taken away after SelPrepare has succeeded, so the refusal is SelStart's own. It
// has to come before any other work: the marked rectangles and padding stay, and no memory is
// taken.
TEST(PhaseStart, MissingHostServicesRefuseTheRun) {
    const struct {
        const char *name;
        bool a, b;
    } cases[] = {{"service A missing", false, true},
                 {"service B missing", true, false},
                 {"both missing", false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhaseHost h;
        ASSERT_EQ(h.Call(kSelPrepare), 0);
        if (!c.a) h.block.hostServiceA = nullptr;
        if (!c.b) h.block.hostServiceB = nullptr;
        const Rect16 marker = {-7, -7, -7, -7};
        h.block.inTileRect = h.block.outTileRect = marker;
        h.block.inPadding = 5;
        h.store.records = false;  // the store's own memory would blur the count
        // Counted after SelPrepare, so PluginData and the settings block are already included and
        // any difference is due to SelStart.
        const long live = phasetest::LiveHeapBlocks();
        EXPECT_EQ(h.Call(kSelStart), -30900);
        EXPECT_EQ(phasetest::LiveHeapBlocks(), live);
        ExpectNothingHeld(h);
        EXPECT_TRUE(SameRect(h.block.inTileRect, marker));  // nothing else is done
        EXPECT_EQ(h.block.inPadding, 5);
        // SelFinish afterwards releases nothing and ends no pool.
        EXPECT_EQ(h.Call(kSelFinish), 0);
        ExpectNothingHeld(h);
        EXPECT_EQ(phasetest::LiveHeapBlocks(), live);
    }
}

// With 16-pixel units a band has 180 rows, so the first one runs from row 20 to row 200 across all
// 300 columns. Source and destination ask for the same band here; after an accepted dialog the
// source is asked for whole instead.
TEST(PhaseStart, FirstBandWithoutTheDialog) {
    PhaseHost h(300, 500);
    h.block.areaRect = Rect16{20, 10, 520, 310};
    ASSERT_EQ(h.Call(kSelPrepare), 0);
    ASSERT_EQ(h.Data()->rowsPerBand, 180);
    ASSERT_EQ(h.Call(kSelStart), 0);
    EXPECT_TRUE(SameRect(h.block.inTileRect, Rect16{20, 10, 200, 310}));
    EXPECT_TRUE(SameRect(h.block.outTileRect, Rect16{20, 10, 200, 310}));
    EXPECT_EQ(h.block.inPadding, -2);
    EXPECT_EQ(h.block.outPadding, -2);
    EXPECT_EQ(h.block.maskPadding, -2);
    EXPECT_EQ(h.Data()->height, 500);
    EXPECT_EQ(h.Data()->width, 300);
    // The width in 16.16 fixed point: 300 becomes 19660800.
    EXPECT_EQ(h.Data()->widthFixed, 300 << 16);
    EXPECT_NE(h.Data()->rowOffsets, nullptr);
    EXPECT_NE(h.Data()->sourceMap, nullptr);
    EXPECT_NE(h.Data()->threadPool, 0u);
    EXPECT_EQ(h.Call(kSelFinish), 0);
    ExpectNothingHeld(h);
}

// The three image planes give the range 0 to 2. A group that counts replaces the last plane by the
// sum of its four entries less one: 3+1+2+4 = 10 gives 9, and 1+1+1+1 = 4 gives 3. A zero in
// either of the first two entries, or a floating selection, leaves the range at 0 to 2. Source and
// destination are widened independently of each other.
TEST(PhaseStart, PlaneRanges) {
    struct Planes {
        int16_t inFirst, inLast, outFirst, outLast;
    };
    const struct {
        const char *name;
        uint8_t floating;
        int16_t in[4], out[4];
        Planes planes;
    } cases[] = {
        {"no extra planes", 0, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 2, 0, 2}},
        {"source group (3, 1, 0, 0)", 0, {3, 1, 0, 0}, {0, 0, 0, 0}, {0, 3, 0, 2}},
        {"destination group (3, 1, 0, 0)", 0, {0, 0, 0, 0}, {3, 1, 0, 0}, {0, 2, 0, 3}},
        {"all four entries count", 0, {3, 1, 2, 4}, {1, 1, 1, 1}, {0, 9, 0, 3}},
        {"entry 1 zero: not widened", 0, {3, 0, 1, 1}, {0, 1, 5, 5}, {0, 2, 0, 2}},
        {"floating selection: never widened", 1, {3, 1, 0, 0}, {3, 1, 0, 0}, {0, 2, 0, 2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhaseHost h(40, 60, 3);
        h.block.floatingSelection = c.floating;
        for (int i = 0; i < 4; ++i) {
            h.block.inExtraPlanes[i] = c.in[i];
            h.block.outExtraPlanes[i] = c.out[i];
        }
        ASSERT_EQ(h.Call(kSelPrepare), 0);
        ASSERT_EQ(h.Call(kSelStart), 0);
        EXPECT_EQ(h.block.inFirstPlane, c.planes.inFirst);
        EXPECT_EQ(h.block.inLastPlane, c.planes.inLast);
        EXPECT_EQ(h.block.outFirstPlane, c.planes.outFirst);
        EXPECT_EQ(h.block.outLastPlane, c.planes.outLast);
        // Releases the tables and the pool, which the host's destructor does not do; it frees just
        // the slot's block and the settings block.
        h.Call(kSelFinish);
    }
}

// Without a mask the rectangle keeps its marker. With one it takes over a pixel request, and for a
// floating selection the sampling rate is copied as well. In the other cases the rate stays as the
// host set it.
TEST(PhaseStart, MaskRequest) {
    const Rect16 marker = {-7, -7, -7, -7};
    const struct {
        const char *name;
        uint8_t available, floating;
        bool followsOut, rateFollows;
    } cases[] = {
        {"no mask", 0, 0, false, false},
        {"mask follows the source request", 1, 0, false, false},
        {"floating: destination rectangle and source rate", 1, 1, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhaseHost h(1000, 500);
        h.block.maskAvailable = c.available;
        h.block.floatingSelection = c.floating;
        h.block.maskTileRect = marker;
        // An odd value that differs from full size and from the proxy's rate, so it shows whether
        // SelStart wrote the field.
        h.block.maskSampleRate = 0x7777;
        // With the dialog pending, the source rate is the proxy's.
        ASSERT_EQ(h.Call(kSelParameters), 0);
        ASSERT_EQ(h.Call(kSelPrepare), 0);
        ASSERT_EQ(h.Call(kSelStart), 0);
        if (!c.available)
            EXPECT_TRUE(SameRect(h.block.maskTileRect, marker));
        else
            EXPECT_TRUE(SameRect(h.block.maskTileRect,
                                 c.followsOut ? h.block.outTileRect : h.block.inTileRect));
        EXPECT_EQ(h.block.maskSampleRate, c.rateFollows ? h.block.inSampleRate : 0x7777);
        h.Call(kSelFinish);
    }
}

// With the dialog pending the requests stay at the proxy and the tables are
// sized for it; without a dialog runner (the phases alone) SelContinue then
// ends the run with a code of its own.
TEST(PhaseContinue, DialogPendingEndsTheRunWithItsOwnCode) {
    PhaseHost h(1000, 500);
    // Makes SelStart fill in a mask request, so that finding it empty after SelContinue means
    // something.
    h.block.maskAvailable = 1;
    ASSERT_EQ(h.Call(kSelParameters), 0);
    ASSERT_EQ(h.Call(kSelPrepare), 0);
    // Taken before SelStart, which must leave the proxy request in place instead of replacing it
    // with the first band.
    const Rect16 proxy = h.block.outTileRect;
    ASSERT_EQ(h.Call(kSelStart), 0);
    EXPECT_TRUE(SameRect(h.block.inTileRect, proxy));
    EXPECT_TRUE(SameRect(h.block.outTileRect, proxy));
    // The tables need to cover just the proxy for now, so the working geometry shrinks from 500 by
    // 1000 to the proxy's size.
    EXPECT_EQ(h.Data()->height, RectHeight(proxy));
    EXPECT_EQ(h.Data()->width, RectWidth(proxy));
    EXPECT_EQ(h.Data()->rowsPerBand, 180);  // still the whole area's

    phasetest::Image src, dst;
    src.width = dst.width = 1000;
    src.height = dst.height = 500;
    src.planes = dst.planes = 3;
    src.pixels.assign(1000 * 500 * 3, 9);
    dst.pixels.assign(1000 * 500 * 3, 9);
    int bands = 0;
    EXPECT_EQ(h.ContinueAll(src, dst, &bands), kResultDialogUnavailable);
    // One call is enough, since ContinueAll stops at the first nonzero result. The emptied
    // requests would end the loop as well.
    EXPECT_EQ(bands, 1);
    EXPECT_TRUE(RectIsEmpty(h.block.inTileRect));
    EXPECT_TRUE(RectIsEmpty(h.block.outTileRect));
    EXPECT_TRUE(RectIsEmpty(h.block.maskTileRect));
    EXPECT_EQ(h.Data()->dialogPending, 1);
    EXPECT_NE(h.Data()->rowOffsets, nullptr);  // kept for SelFinish
    EXPECT_EQ(dst.pixels, std::vector<uint8_t>(1000 * 500 * 3, 9));

    EXPECT_EQ(h.Call(kSelFinish), 0);
    // SelContinue left the flag set when it failed; SelFinish clears it, so it does not carry over
    // into a later run.
    EXPECT_EQ(h.Data()->dialogPending, 0);
    ExpectNothingHeld(h);
    EXPECT_EQ(h.store.recorded.size(), 4u);
}

// Played-back curves that the spline cannot be run on are refused at
// SelStart with a parameter error, before anything is allocated.
TEST(PhaseStart, BrokenPlayedBackCurveIsRefused) {
    using P = std::vector<std::pair<double, double>>;
    // With two points the last valid index is 1, so an end index of 2 is refused. Two points
    // sharing time 64 fail as well, since times must strictly increase, and time 200 lies past the
    // grid's end at 128. The 60-row cases show that negative and decreasing times are refused on a
    // short area too.
    const struct {
        const char *name;
        P points;
        int32_t startIndex, endIndex;
        int16_t areaHeight;
    } cases[] = {
        {"one point", {{0, 0}}, 0, 0, 500},
        {"no points", {}, 0, 1, 500},
        {"start index not below end index", {{0, 0}, {0, 128}}, 1, 1, 500},
        {"end index beyond the list", {{0, 0}, {0, 128}}, 0, 2, 500},
        {"negative start index", {{0, 0}, {0, 128}}, -1, 1, 500},
        {"times not increasing", {{0, 0}, {5, 64}, {3, 64}, {0, 128}}, 0, 3, 500},
        {"time beyond the grid", {{0, 0}, {0, 200}}, 0, 1, 500},
        {"negative time", {{0, -3}, {0, 128}}, 0, 1, 60},
        {"times decreasing on a short area", {{0, 128}, {0, 0}}, 0, 1, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhaseHost h(200, c.areaHeight);
        // Offers a mask although the run will be refused; the marker below then shows that
        // SelStart stopped before filling in the mask request.
        h.block.maskAvailable = 1;
        const Rect16 marker = {-7, -7, -7, -7};
        h.block.maskTileRect = marker;
        h.PlayBack(c.points, kEdgeWrap, c.startIndex, c.endIndex);
        // SelPrepare takes the broken curve without complaint; the check is made in SelStart,
        // which is where the run ends.
        ASSERT_EQ(h.Call(kSelPrepare), 0);
        // Counted once the curve has been read in, so the point lists and the settings block do
        // not blur the comparison.
        const long live = phasetest::LiveHeapBlocks();
        EXPECT_EQ(h.Call(kSelStart), -50);
        EXPECT_EQ(phasetest::LiveHeapBlocks(), live);
        ExpectNothingHeld(h);
        EXPECT_TRUE(RectIsEmpty(h.block.inTileRect));  // no pixels asked for
        EXPECT_TRUE(RectIsEmpty(h.block.outTileRect));
        EXPECT_TRUE(SameRect(h.block.maskTileRect, marker));
        // The run ends cleanly; the played-back settings are recorded as held.
        EXPECT_EQ(h.Call(kSelFinish), 0);
        ExpectNothingHeld(h);
        // The four records are the point list, the edge mode and the two indexes. The point count
        // is written as it was read, even when it is 0.
        ASSERT_EQ(h.store.recorded.size(), 4u);
        EXPECT_EQ(h.store.recorded[0].count, c.points.size());
    }
}

// The same curve passes on the grid, so the refusal is the played-back one's.
TEST(PhaseStart, ValidPlayedBackCurveStarts) {
    // Differs from the refused curve in one time, 65 in place of a second 64, so equal times are
    // what caused that refusal.
    PhaseHost h(200, 500);
    h.PlayBack({{0, 0}, {5, 64}, {3, 65}, {0, 128}}, kEdgeWrap, 0, 3);
    ASSERT_EQ(h.Call(kSelPrepare), 0);
    EXPECT_EQ(h.Call(kSelStart), 0);
    EXPECT_EQ(h.Data()->pointCount, 4);
    EXPECT_EQ(h.Call(kSelFinish), 0);
}

TEST(PhaseFinish, RecordsTheSettingsAndPassesErrorsOn) {
    {
        SCOPED_TRACE("recorded");
        PhaseHost h;
        // Both values are exact in 16.16 fixed point, 1.5 being 98304, so they can be compared for
        // equality after the way there and back.
        h.PlayBack({{1.5, 0}, {-2, 128}}, kEdgeRepeat, 0, 1);
        ASSERT_EQ(h.Call(kSelPrepare), 0);
        ASSERT_EQ(h.Call(kSelStart), 0);
        // Set by hand, because this run has no dialog and the flag would already be 0; the check
        // after SelFinish would then prove nothing.
        h.Data()->dialogPending = 1;
        EXPECT_EQ(h.Call(kSelFinish), 0);
        EXPECT_EQ(h.Data()->dialogPending, 0);
        ASSERT_EQ(h.store.recorded.size(), 4u);
        EXPECT_EQ(h.store.recorded[0].list, (std::vector<double>{1.5, 0, -2, 128}));
        EXPECT_EQ(h.store.recorded[1].code, kEdgeRepeat);
    }
    {
        SCOPED_TRACE("writing fails");
        PhaseHost h;
        ASSERT_EQ(h.Call(kSelPrepare), 0);
        ASSERT_EQ(h.Call(kSelStart), 0);
        h.store.failAtCall = 2;
        h.store.failCode = -1708;
        // The store's error code comes back unchanged as the phase's result, and the tables and
        // the pool are gone all the same.
        EXPECT_EQ(h.Call(kSelFinish), -1708);
        ExpectNothingHeld(h);  // released before recording
    }
}

// What SelContinue makes of the dialog's answer, with a stand-in for the
// dialog that only answers: cancelled, the requests are emptied and the run
// ends with 1; accepted, the run goes on at full size over the whole area,
// the source asked for whole and the destination band by band, a mask asked
// for in SelStart widened to the area, and the tables rebuilt for it.
bool gAnswer;
// Reset before each SelContinue, so a count of 1 shows that the dialog is run exactly once in that
// call.
int gAsked;
bool StandInDialog(PluginData *) {
    ++gAsked;
    return gAnswer;
}

TEST(PhaseContinue, TheDialogsAnswerSetsTheNextRequests) {
    struct Case {
        const char *name;
        bool accepted;
        uint8_t mask;
    } cases[] = {
        {"cancelled", false, 1},
        {"accepted, with a mask", true, 1},
        {"accepted, without a mask", true, 0},
    };
    // SelContinue runs the dialog through this pointer. While it is null, a pending dialog ends
    // the run with kResultDialogUnavailable.
    gDialogRunner = StandInDialog;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PhaseHost h(1000, 500);
        h.block.maskAvailable = c.mask;
        // 400 rows by 900 columns, placed away from the origin so that sizes and edges cannot be
        // mistaken for each other.
        h.block.areaRect = {20, 30, 420, 930};  // top, left, bottom, right
        h.block.maskSampleRate = 0x7777;
        ASSERT_EQ(h.Call(kSelParameters), 0);
        ASSERT_EQ(h.Call(kSelPrepare), 0);
        ASSERT_EQ(h.Call(kSelStart), 0);
        const Rect16 proxy = h.block.outTileRect;
        // Empty but not all zero, so both widening the request and clearing it would show.
        const Rect16 emptyMask = {5, 5, 5, 5};
        if (!c.mask)
            h.block.maskTileRect = emptyMask;
        gAnswer = c.accepted;
        gAsked = 0;
        const int16_t result = h.Call(kSelContinue);
        EXPECT_EQ(gAsked, 1);
        PluginData *d = h.Data();
        if (!c.accepted) {
            EXPECT_EQ(result, 1);
            EXPECT_TRUE(RectIsEmpty(h.block.inTileRect));
            EXPECT_TRUE(RectIsEmpty(h.block.outTileRect));
            // On cancelling, the mask request becomes the very same rectangle as the emptied
            // source request, not just some other empty one.
            EXPECT_TRUE(SameRect(h.block.maskTileRect, h.block.inTileRect));
            // Cancelling changes neither the flag nor the proxy-sized geometry; the flag is left
            // for SelFinish to clear.
            EXPECT_EQ(d->dialogPending, 1);
            EXPECT_EQ(d->height, RectHeight(proxy));
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(d->dialogPending, 0);
            EXPECT_EQ(h.block.inSampleRate, 0x10000);
            EXPECT_EQ(h.block.maskSampleRate, 0x10000);
            EXPECT_TRUE(SameRect(h.block.inTileRect, h.block.areaRect));
            // At 180 rows per band this is rows 20 to 200, while the source request above covers
            // rows 20 to 420.
            const Rect16 firstBand = {20, 30, (int16_t)(20 + d->rowsPerBand), 930};
            EXPECT_TRUE(SameRect(h.block.outTileRect, firstBand));
            EXPECT_TRUE(SameRect(h.block.maskTileRect, c.mask ? h.block.areaRect : emptyMask));
            EXPECT_EQ(d->height, 400);
            EXPECT_EQ(d->width, 900);
            EXPECT_EQ(d->widthFixed, 900 << 16);
            ASSERT_NE(d->rowOffsets, nullptr);
            ASSERT_NE(d->sourceMap, nullptr);
            // The tables sized for the proxy have been replaced, so the active pointer has to
            // follow to the new one; the old address would point at released memory.
            EXPECT_EQ(d->activeTable, d->rowOffsets);
        }
        h.Call(kSelFinish);
    }
    // The pointer is shared by the whole program, and tests that expect a run without a dialog
    // runner need it null again.
    gDialogRunner = nullptr;
}

// The tables for the whole area after an accepted dialog cannot be had: -108.
TEST(PhaseContinue, AcceptedDialogWithoutMemoryForTheAreaGivesOutOfMemory) {
    gDialogRunner = StandInDialog;
    gAnswer = true;
    // Parameters, Prepare and Start run first with memory available, so the failure set below hits
    // an allocation made by SelContinue itself.
    PhaseHost h(1000, 500);
    ASSERT_EQ(h.Call(kSelParameters), 0);
    ASSERT_EQ(h.Call(kSelPrepare), 0);
    ASSERT_EQ(h.Call(kSelStart), 0);
    PITestFailAllocation(1);  // the RowOffsetTable for the area
    EXPECT_EQ(h.Call(kSelContinue), -108);
    PITestFailAllocation(0);
    // The proxy's tables were let go before the new ones were asked for. Both pointers must be
    // null afterwards, or SelFinish would release the same memory a second time.
    EXPECT_EQ(h.Data()->rowOffsets, nullptr);
    EXPECT_EQ(h.Data()->sourceMap, nullptr);
    EXPECT_EQ(h.Call(kSelFinish), 0);
    gDialogRunner = nullptr;
}

}  // namespace
