// The built module driven through its exported entry point, as a host drives
// it.  The module shares PLUGIN.dll with this program, so the library's
// allocation-failure control reaches the module's allocations.
#include <gtest/gtest.h>

#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include "EntryModule.h"
#include "host/PluginLib.h"
#include "plugin/PluginData.h"

namespace {

// A slot as the host keeps it, releasing the module's block at the end of a
// test (the module itself never releases it).
struct HostSlot {
    intptr_t value = 0;
    ~HostSlot() { DisposePtr((void *)value); }
    PluginData *data() const { return (PluginData *)value; }
};

// Calls the entry point; the result starts at a value no path reports, so a
// call that does not write it shows.
int16_t Call(int16_t selector, void *block, HostSlot *slot) {
    int16_t result = 0x5A5A;
    EntryPoint()(selector, block, &slot->value, &result);
    return result;
}

class EntryPointTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(EntryPoint(), nullptr) << "cannot load the module"; }
    void TearDown() override { PITestFailAllocation(0); }
};

// A selector outside 0..5 writes only host and result: every other byte of
// PluginData, and the slot, stay as they were.
TEST_F(EntryPointTest, SelectorOutsideTheRangeChangesOnlyHostAndResult) {
    HostSlot slot;
    HostParamBlock first{}, second{};
    ASSERT_EQ(Call(6, &first, &slot), kResultBadSelector);
    ASSERT_NE(slot.value, 0);
    for (int16_t selector : {(int16_t)6, (int16_t)-1, (int16_t)0x7FFF, (int16_t)-32768}) {
        SCOPED_TRACE(selector);
        PluginData *data = slot.data();
        // Mark every byte so that any write shows.
        memset(data, 0xA5, sizeof *data);
        PluginData before = *data;
        intptr_t slotBefore = slot.value;

        EXPECT_EQ(Call(selector, &second, &slot), kResultBadSelector);
        EXPECT_EQ(slot.value, slotBefore);
        EXPECT_EQ(data->host, &second);
        EXPECT_EQ(data->result, kResultBadSelector);
        data->host = before.host;
        data->result = before.result;
        EXPECT_EQ(memcmp(data, &before, sizeof before), 0) << "another field was written";
    }
}

TEST_F(EntryPointTest, FailedFirstAllocationReportsNoMemoryAndLeavesTheSlotEmpty) {
    HostSlot slot;
    HostParamBlock block{};
    PITestFailAllocation(1);
    EXPECT_EQ(Call(6, &block, &slot), kResultNoMemory);
    EXPECT_EQ(slot.value, 0);
    // Memory is back: the next call creates the block and dispatches.
    EXPECT_EQ(Call(6, &block, &slot), kResultBadSelector);
    ASSERT_NE(slot.value, 0);
    EXPECT_EQ(slot.data()->host, &block);
}

TEST_F(EntryPointTest, CreatedBlockHoldsNoBuffersAndNoPendingDialog) {
    // The block comes from NewPtr, which does not clear it: offer the
    // allocator a freshly released block full of marks, so that fields the
    // entry point fails to set are likely to show them.
    void *marked = NewPtr((int32_t)sizeof(PluginData));
    ASSERT_NE(marked, nullptr);
    memset(marked, 0xA5, sizeof(PluginData));
    DisposePtr(marked);

    HostSlot slot;
    HostParamBlock block{};
    ASSERT_EQ(Call(6, &block, &slot), kResultBadSelector);
    ASSERT_NE(slot.value, 0);
    EXPECT_EQ(slot.data()->dialogPending, 0);
    EXPECT_EQ(slot.data()->rowOffsets, nullptr);
    EXPECT_EQ(slot.data()->sourceMap, nullptr);
}

}  // namespace
