// The Parameters and Prepare phases, driven through the entry point.
#include <gtest/gtest.h>
#include <limits.h>

#include "PhaseHost.h"
#include "curve/CurveParams.h"
#include "host/PluginLib.h"
#include "plugin/Phases.h"
#include "scripting/ScriptingParams.h"

namespace {

using phasetest::PhaseHost;

// No request has negative edges like these, so finding them again after a call proves the phase
// did not write the rectangle.
const Rect16 kUntouched = {-7, -7, -7, -7};

bool SameRect(const Rect16 &a, const Rect16 &b) {
    return a.top == b.top && a.left == b.left && a.bottom == b.bottom && a.right == b.right;
}

// Follows the handle to its current block at every use, so nothing is cached across calls. The
// handle must not be null.
CurveParams *ParamsOf(PhaseHost &h) { return (CurveParams *)*h.block.paramsHandle; }

// The default curve is flat: value 0 at times 1 and 128, with both points in use. The assertion
// guards the dereference below it, but on failure it leaves only this helper, and the calling test
// goes on.
void ExpectDefaultCurve(PhaseHost &h) {
    ASSERT_NE(h.block.paramsHandle, nullptr);
    const CurveParams *p = ParamsOf(h);
    EXPECT_EQ(p->edgeMode, 0);
    EXPECT_EQ(p->pointCount, 2);
    EXPECT_EQ(p->startIndex, 0);
    EXPECT_EQ(p->endIndex, 1);
    EXPECT_EQ(p->pointValue[0], 0);
    EXPECT_EQ(p->pointTime[0], 1);
    EXPECT_EQ(p->pointValue[1], 0);
    EXPECT_EQ(p->pointTime[1], 128);
}

// A band is 90 units of an eighth of the base height, rounded down: 16*90/8 = 180 and 13*90/8 =
// 146. It is capped at the area's height and is at least 1. The space for 180 rows of 1000 columns
// is (180+2)*1000*4+20000 = 748000.
TEST(PhasePrepare, RowsPerBandAndBufferSpace) {
    const struct {
        uint16_t baseUnitHeight;
        int16_t areaHeight;
        int32_t rowsPerBand;
    } cases[] = {
        {16, 500, 180}, {13, 500, 146}, {8, 500, 90},
        {16, 50, 50},   {8, 50, 50},    // never more than the area
        {16, 180, 180}, {16, 179, 179},
        {0, 500, 1},    // a unit of no height would give bands that never move on
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.baseUnitHeight << " px, " << c.areaHeight << " rows");
        // The height goes in the high 16 bits. The 9 in the low half is the width, which must not
        // affect the band.
        phasetest::gTestBaseUnits = ((uint32_t)c.baseUnitHeight << 16) | 0x0009;
        PhaseHost h(1000, c.areaHeight);
        // The area starts away from the origin, so height and width have to come from differences
        // of edges, not from bottom and right alone.
        h.block.areaRect = Rect16{40, 30, (int16_t)(40 + c.areaHeight), 1030};
        ASSERT_EQ(h.Call(kSelPrepare), 0);
        EXPECT_EQ(h.Data()->rowsPerBand, c.rowsPerBand);
        EXPECT_EQ(h.Data()->height, c.areaHeight);
        EXPECT_EQ(h.Data()->width, 1000);
        EXPECT_EQ(h.block.bufferSpace, (c.rowsPerBand + 2) * 1000 * 4 + 20000);
    }
    // The base units are shared by all hosts, so later tests need the 16-pixel default back.
    phasetest::gTestBaseUnits = 0x00100008;
}

// The second case needs 32769*32767*4+20000 = 4294987292, which is above INT32_MAX; cut to 32 bits
// it would come out as a mere 19996.
TEST(PhasePrepare, BufferSpaceBeyond32BitsIsPinned) {
    EXPECT_EQ(BufferSpace(180, 1000), 182 * 1000 * 4 + 20000);
    EXPECT_EQ(BufferSpace(32767, 32767), INT32_MAX);
}

// Without SelParameters, SelPrepare creates the defaults itself, and a failed
// proxy or feature check does not stop the run.
TEST(PhasePrepare, CreatesDefaultsWhateverTheChecksSay) {
    const struct {
        const char *name;
        uint32_t proxySupport;
        int8_t featureLevel;
    } cases[] = {
        {"all checks pass", 1, 1},
        {"no proxies", 0, 1},
        {"feature level 0", 1, 0},
        {"both fail", 0, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhaseHost h;
        h.block.proxySupportInfo = c.proxySupport;
        h.block.featureLevel = c.featureLevel;
        h.block.inTileRect = h.block.outTileRect = kUntouched;
        EXPECT_EQ(h.Call(kSelPrepare), 0);
        ExpectDefaultCurve(h);
        EXPECT_EQ(h.Data()->dialogPending, 0);
        // No dialog pending: the requests are left for SelStart.
        EXPECT_TRUE(SameRect(h.block.inTileRect, kUntouched));
        EXPECT_TRUE(SameRect(h.block.outTileRect, kUntouched));
        EXPECT_EQ(h.block.inSampleRate, 0x10000);
        EXPECT_EQ(h.Data()->rowsPerBand, 180);
    }
}

// The dialog is marked pending even when a check fails. Missing proxies win over a bad feature
// level, giving 1 where both fail. The byte 0xff has to be read as -1 and refused; read as 255 it
// would pass.
TEST(PhaseParameters, ChecksAndDialogPending) {
    const struct {
        const char *name;
        uint32_t proxySupport;
        int8_t featureLevel;
        int16_t result;
    } cases[] = {
        {"host fit for the dialog", 1, 1, 0},
        {"no proxies stops quietly", 0, 1, 1},
        {"feature level 0", 1, 0, -30900},
        {"feature level read signed", 1, (int8_t)0xff, -30900},
        {"no proxies is checked first", 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhaseHost h;
        h.block.proxySupportInfo = c.proxySupport;
        h.block.featureLevel = c.featureLevel;
        EXPECT_EQ(h.Call(kSelParameters), c.result);
        ExpectDefaultCurve(h);  // the block survives a failed check
        EXPECT_EQ(h.Data()->dialogPending, 1);
    }
}

// The changed values differ from the defaults, so a second SelParameters that rebuilt the block
// would show. The failing feature level proves that the error path leaves the block alone too.
TEST(PhaseParameters, KeepsTheHostsSettingsBlock) {
    PhaseHost h;
    ASSERT_EQ(h.Call(kSelParameters), 0);
    Handle kept = h.block.paramsHandle;
    ParamsOf(h)->pointCount = 3;
    ParamsOf(h)->pointValue[1] = 5 * 65536;
    ParamsOf(h)->edgeMode = 1;
    h.block.featureLevel = 0;
    EXPECT_EQ(h.Call(kSelParameters), -30900);
    EXPECT_EQ(h.block.paramsHandle, kept);
    EXPECT_EQ(ParamsOf(h)->pointCount, 3);
    EXPECT_EQ(ParamsOf(h)->pointValue[1], 5 * 65536);
    EXPECT_EQ(ParamsOf(h)->edgeMode, 1);
}

TEST(PhaseParameters, SettingsBlockOutOfMemory) {
    for (int16_t selector : {kSelParameters, kSelPrepare}) {
        SCOPED_TRACE(selector);
        PhaseHost h;
        ASSERT_EQ(h.Call(kSelFinish), 0);  // creates PluginData; nothing to record
        h.block.bufferSpace = -1;
        // PluginData already exists by now, so the first allocation from here on is the settings
        // block.
        PITestFailAllocation(1);
        EXPECT_EQ(h.Call(selector), -108);
        PITestFailAllocation(0);
        EXPECT_EQ(h.block.paramsHandle, nullptr);
        EXPECT_EQ(h.block.bufferSpace, -1);  // the phase stopped there
        // SelParameters marks the dialog pending before it asks for the settings block, while
        // SelPrepare alone leaves the mark clear.
        EXPECT_EQ(h.Data()->dialogPending, selector == kSelParameters ? 1 : 0);
    }
}

// Fitting 1000 columns into at most 90 takes a reduction of more than 11, so the 16.16 sampling
// rate must rise above 0x10000, which stands for full size. Source and destination ask for the
// same reduced rectangle.
TEST(PhasePrepare, ProxyWhileTheDialogIsPending) {
    PhaseHost h(1000, 500);
    h.block.areaRect = Rect16{100, 200, 600, 1200};
    ASSERT_EQ(h.Call(kSelParameters), 0);
    ASSERT_EQ(h.Call(kSelPrepare), 0);
    const Rect16 proxy = h.block.outTileRect;
    EXPECT_TRUE(SameRect(h.block.inTileRect, proxy));
    EXPECT_GT(RectWidth(proxy), 0);
    EXPECT_LE(RectWidth(proxy), 90);
    EXPECT_GT(RectHeight(proxy), 0);
    EXPECT_LE(RectHeight(proxy), 90);
    EXPECT_GT(h.block.inSampleRate, 0x10000);
    // The working geometry still describes the whole area.
    EXPECT_EQ(h.Data()->height, 500);
    EXPECT_EQ(h.Data()->width, 1000);
    EXPECT_EQ(h.Data()->rowsPerBand, 180);
}

// Played-back settings decide the dialog, also against SelParameters.
TEST(PhasePrepare, PlaybackDecidesTheDialog) {
    const struct {
        const char *name;
        bool parameters;
        int16_t playMode;
        uint8_t dialogPending;
    } cases[] = {
        {"play mode 1 without SelParameters", false, 1, 1},
        {"play mode 0 after SelParameters", true, 0, 0},
        {"play mode 1 after SelParameters", true, 1, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PhaseHost h;
        h.block.inTileRect = h.block.outTileRect = kUntouched;
        if (c.parameters) {
            ASSERT_EQ(h.Call(kSelParameters), 0);
        }
        h.PlayBack({{3, 0}, {-2, 128}}, kEdgeRepeat, 0, 1, c.playMode);
        ASSERT_EQ(h.Call(kSelPrepare), 0);
        EXPECT_EQ(h.Data()->dialogPending, c.dialogPending);
        // The proxy request is placed only for a pending dialog, so the marker must survive
        // exactly when the flag is 0.
        EXPECT_EQ(SameRect(h.block.outTileRect, kUntouched), c.dialogPending == 0);
        // Values are held as 16.16 fixed point: 3 grid units become 196608. The repeat edge code
        // becomes mode 1.
        EXPECT_EQ(ParamsOf(h)->pointValue[0], 3 * 65536);
        EXPECT_EQ(ParamsOf(h)->edgeMode, 1);
    }
}

// A failed reading leaves what was read and sets nothing else.
TEST(PhasePrepare, DescriptorErrorStopsThePhase) {
    PhaseHost h;
    h.Call(kSelFinish);  // PluginData, as after an earlier run
    // A leftover that is not zero, so the check below shows that SelPrepare clears the field even
    // in a run that then fails.
    h.Data()->threadPool = 0x1234;
    h.PlayBack({{3, 0}, {-2, 128}}, kEdgeRepeat, 0, 1, 1);
    h.store.failAtCall = 7;  // the readNextKey after the point list
    h.store.failCode = -1705;
    h.block.inTileRect = h.block.outTileRect = kUntouched;
    h.block.bufferSpace = -1;
    EXPECT_EQ(h.Call(kSelPrepare), -1705);
    EXPECT_EQ(h.Data()->threadPool, 0u);
    // SelFinish left this at 0, so the 1 comes from the play mode, which is taken over although
    // reading the keys failed.
    EXPECT_EQ(h.Data()->dialogPending, 1);
    EXPECT_EQ(ParamsOf(h)->pointValue[0], 3 * 65536);  // read before the error
    EXPECT_EQ(ParamsOf(h)->edgeMode, 0);                // after it
    EXPECT_TRUE(SameRect(h.block.outTileRect, kUntouched));
    EXPECT_EQ(h.block.bufferSpace, -1);
}

}  // namespace
