// The library's fixed-point arithmetic and allocators as the module uses them.
#include <gtest/gtest.h>
#include <limits.h>

#include "host/PluginLib.h"

namespace {

struct FixCase {
    const char *name;
    Fixed a, b, product, quotient;
};

// Values chosen around the rounding and saturation edges.
const FixCase kFixCases[] = {
    {"identity", 0x12345, 0x10000, 0x12345, 0x12345},
    {"zero", 0, 0x7fff, 0, 0},
    {"half", 3, 0x8000, 2, 6},                       // 1.5 rounds away from zero
    {"negative half", -3, 0x8000, -2, -6},
    {"one third", 0x10000, 0x30000, 0x30000, 0x5555},
    {"overflow saturates", 0x7fff0000, 0x7fff0000, INT32_MAX, 0x10000},
    {"negative overflow", INT32_MIN, 0x20000, INT32_MIN, -0x40000000},
};

TEST(Fixed, MulAndDivRoundToNearest) {
    for (const FixCase &c : kFixCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FixMul(c.a, c.b), c.product);
        EXPECT_EQ(FixDiv(c.a, c.b), c.quotient);
    }
}

TEST(Fixed, ZeroDivisorSaturatesBySign) {
    EXPECT_EQ(FixDiv(5, 0), INT32_MAX);
    EXPECT_EQ(FixDiv(-5, 0), INT32_MIN);
    EXPECT_EQ(FixDiv(0, 0), 0);
    EXPECT_EQ(FixDiv(0x10000, 1), INT32_MAX);  // quotient too large
}

TEST(Fixed, DoubleConversions) {
    EXPECT_EQ(X2Fix(16.5), 0x108000);
    EXPECT_EQ(X2Fix(-1.5), -0x18000);
    EXPECT_EQ(X2Fix(1e12), INT32_MAX);
    EXPECT_EQ(X2Fix(-1e12), INT32_MIN);
    EXPECT_DOUBLE_EQ(Fix2X(0x108000), 16.5);
    EXPECT_DOUBLE_EQ(Fix2X(-0x18000), -1.5);
}

TEST(Memory, FailControlFailsExactlyTheNthAllocation) {
    PITestFailAllocation(2);
    void *first = NewPtr(16);
    void *second = NewPtrClear(16);
    Handle third = NewHandle(16);
    PITestFailAllocation(0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(*third, nullptr);
    DisposePtr(first);
    DisposeHandle(third);
}

}  // namespace
