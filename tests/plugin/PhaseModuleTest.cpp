// The built module's Prepare phase, as a host calls it: the band height and
// the memory estimate come from the system's dialog base units.
#include <gtest/gtest.h>

#include "EntryModule.h"
#include "host/PluginLib.h"
#include "plugin/PluginData.h"

namespace {

TEST(PhaseModule, BandHeightFollowsTheSystemsDialogBaseUnits) {
    EntryPointProc entry = EntryPoint();
    ASSERT_NE(entry, nullptr);
    HostParamBlock block{};
    block.areaRect = Rect16{0, 0, 32000, 700};
    block.proxySupportInfo = 1;
    block.featureLevel = 1;
    intptr_t slot = 0;
    int16_t result = 99;
    entry(kSelPrepare, &block, &slot, &result);
    ASSERT_EQ(result, 0);
    ASSERT_NE(slot, 0);
    const int32_t unitHeight = HIWORD(GetDialogBaseUnits());
    const PluginData *data = (const PluginData *)slot;
    EXPECT_EQ(data->rowsPerBand, unitHeight * 90 / 8);
    EXPECT_EQ(block.bufferSpace, (unitHeight * 90 / 8 + 2) * 700 * 4 + 20000);
    DisposeHandle(block.paramsHandle);
    DisposePtr((void *)slot);
}

}  // namespace
