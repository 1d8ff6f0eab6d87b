// The library's fixed-point arithmetic and allocators as the module uses them.
#include <gtest/gtest.h>
#include <string.h>
#include <limits.h>

#include <random>
#include <utility>
#include <vector>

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

// The exact quotient a x 65536 / b rounded to nearest, halves away from zero,
// saturated: what FixDiv promises, worked out the plain way.
Fixed ReferenceDiv(Fixed a, Fixed b) {
    const int64_t n = (int64_t)a * 65536, d = b;
    const int64_t mag = ((n < 0 ? -n : n) + (d < 0 ? -d : d) / 2) / (d < 0 ? -d : d);
    const int64_t q = (n < 0) != (d < 0) ? -mag : mag;
    return q > INT32_MAX ? INT32_MAX : q < INT32_MIN ? INT32_MIN : (Fixed)q;
}

TEST(Fixed, DivMatchesTheExactRoundedQuotient) {
    std::mt19937 rng(7);
    const Fixed edges[] = {INT32_MIN, INT32_MIN + 1, -0x10000, -1, 1, 2, 3, 0x8000, 0xffff,
                           0x10000, 0x7fff, INT32_MAX - 1, INT32_MAX};
    std::vector<std::pair<Fixed, Fixed>> pairs;
    for (Fixed a : edges)
        for (Fixed b : edges)
            pairs.push_back({a, b});
    for (int i = 0; i < 200000; ++i) {
        // Operands of every magnitude, so that quotients both fit and saturate.
        const Fixed a = (Fixed)rng() >> (rng() % 31), b = (Fixed)rng() >> (rng() % 31);
        pairs.push_back({a, b == 0 ? 1 : b});
    }
    int failures = 0;
    for (const auto &p : pairs)
        if (FixDiv(p.first, p.second) != ReferenceDiv(p.first, p.second) && failures++ < 5)
            ADD_FAILURE() << p.first << " / " << p.second << ": got " << FixDiv(p.first, p.second)
                          << ", want " << ReferenceDiv(p.first, p.second);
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

// Large blocks are kept for the next request of about their size; whatever
// the released block held, NewPtrClear hands out zeros, and blocks of other
// sizes are still separate and usable.
TEST(Memory, LargeBlocksComeBackZeroFilledFromNewPtrClear) {
    const int32_t sizes[] = {3 << 20, (3 << 20) - 4096, 5 << 20};
    for (int32_t size : sizes) {
        SCOPED_TRACE(size);
        uint8_t *dirty = (uint8_t *)NewPtr(size);
        ASSERT_NE(dirty, nullptr);
        memset(dirty, 0xA5, (size_t)size);
        DisposePtr(dirty);
        uint8_t *clear = (uint8_t *)NewPtrClear(size);
        ASSERT_NE(clear, nullptr);
        size_t nonzero = 0;
        for (int32_t i = 0; i < size; ++i)
            nonzero += clear[i] != 0;
        EXPECT_EQ(nonzero, 0u);
        uint8_t *other = (uint8_t *)NewPtr(size);  // while the first is in use
        ASSERT_NE(other, nullptr);
        EXPECT_NE(other, clear);
        memset(other, 1, (size_t)size);
        EXPECT_EQ(clear[size - 1], 0);
        DisposePtr(other);
        DisposePtr(clear);
    }
    // The failure control reaches a request a kept block could serve.
    DisposePtr(NewPtr(3 << 20));
    PITestFailAllocation(1);
    EXPECT_EQ(NewPtrClear(3 << 20), nullptr);
    PITestFailAllocation(0);
}

}  // namespace
