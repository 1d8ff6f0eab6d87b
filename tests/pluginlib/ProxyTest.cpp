// Proxy rectangles: the smallest whole reduction that fits, with the corner
// where the filter's preview expects it.
#include <gtest/gtest.h>

#include <random>

#include "host/PluginLib.h"

namespace {

// One row of the table: an area to reduce and the proxy and factor expected for a maximum of 90 by
// 90.
struct ProxyCase {
    const char *name;
    Rect16 area;   // top, left, bottom, right
    Rect16 proxy;  // expected
    int32_t factor;
};

// The size is divided by the factor and rounded up, then added to the divided corner. For 6000 x
// 4000, factor 66 would still give 91 columns, while 67 gives 90 columns and 60 rows.
const ProxyCase kProxyCases[] = {
    {"smaller than the maximum", {0, 0, 40, 50}, {0, 0, 40, 50}, 1},
    {"exactly the maximum", {0, 0, 90, 90}, {0, 0, 90, 90}, 1},
    {"one column too wide", {0, 0, 90, 91}, {0, 0, 45, 46}, 2},
    {"one row too tall", {0, 0, 91, 10}, {0, 0, 46, 5}, 2},
    {"6000 x 4000", {0, 0, 4000, 6000}, {0, 0, 60, 90}, 67},
    // The corner is divided by the factor, as the preview counts its rows.
    {"odd top and left", {101, 37, 301, 437}, {20, 7, 60, 87}, 5},
    {"tall and thin", {0, 0, 10000, 1}, {0, 0, 90, 1}, 112},
    {"wide and flat", {7, 3, 8, 10003}, {0, 0, 1, 90}, 112},
    {"negative top truncates toward zero", {-45, 0, 135, 90}, {-22, 0, 68, 45}, 2},
    {"whole 16-bit range", {-32768, 0, 32767, 1}, {-44, 0, 46, 1}, 729},
};

TEST(CalcProxyRect, FitsByTheSmallestWholeFactor) {
    for (const ProxyCase &c : kProxyCases) {
        SCOPED_TRACE(c.name);
        // Starts with junk values so that a field left unwritten shows up as a mismatch.
        Rect16 proxy = {1, 2, 3, 4};
        Fixed rate = 0;
        CalcProxyRect(90, 90, &c.area, &proxy, &rate);
        EXPECT_EQ(proxy.top, c.proxy.top);
        EXPECT_EQ(proxy.left, c.proxy.left);
        EXPECT_EQ(proxy.bottom, c.proxy.bottom);
        EXPECT_EQ(proxy.right, c.proxy.right);
        // The rate is 16.16 fixed point with no fraction, so factor 2 reads 0x20000.
        EXPECT_EQ(rate, c.factor << 16);
    }
}

// On random areas: the proxy fits, is no larger than the area, starts at the
// corner the preview computes, and no smaller factor would have fitted.
TEST(CalcProxyRect, HoldsItsPromisesOnRandomAreas) {
    // The fixed seed makes a failing area reproducible.
    std::mt19937 rng(20261222);
    for (int i = 0; i < 2000; ++i) {
        Rect16 area;
        // The subtraction wraps in unsigned arithmetic; the cast brings it back to -5000 .. 14999.
        // With at most 9000 added below, bottom and right stay within 16 bits and the area is
        // never empty.
        area.top = (int16_t)(rng() % 20000 - 5000);
        area.left = (int16_t)(rng() % 20000 - 5000);
        area.bottom = (int16_t)(area.top + 1 + rng() % 9000);
        area.right = (int16_t)(area.left + 1 + rng() % 9000);
        const int32_t maxW = 1 + rng() % 200, maxH = 1 + rng() % 200;
        Rect16 proxy;
        Fixed rate;
        CalcProxyRect(maxW, maxH, &area, &proxy, &rate);
        SCOPED_TRACE(::testing::Message() << "area " << area.top << "," << area.left << ","
                                          << area.bottom << "," << area.right << " max " << maxW
                                          << "x" << maxH);
        const int32_t f = rate >> 16;
        ASSERT_EQ(rate & 0xffff, 0);
        // Must stop the test here, since the checks below divide by f.
        ASSERT_GE(f, 1);
        EXPECT_LE(RectWidth(proxy), maxW);
        EXPECT_LE(RectHeight(proxy), maxH);
        EXPECT_GE(RectWidth(proxy), 1);
        EXPECT_GE(RectHeight(proxy), 1);
        EXPECT_LE(RectWidth(proxy), RectWidth(area));
        EXPECT_LE(RectHeight(proxy), RectHeight(area));
        EXPECT_EQ(proxy.top, area.top / f);
        EXPECT_EQ(proxy.left, area.left / f);
        // Every area pixel falls in a proxy pixel.
        EXPECT_GE(RectHeight(proxy) * f, RectHeight(area));
        EXPECT_GE(RectWidth(proxy) * f, RectWidth(area));
        // Factor 1 has nothing smaller to try, and g would be 0.
        if (f > 1) {
            const int32_t g = f - 1;
            // Testing f - 1 is enough: the rounded-up size never shrinks as the factor gets
            // smaller. One side too large rules a factor out.
            EXPECT_TRUE((RectWidth(area) + g - 1) / g > maxW ||
                        (RectHeight(area) + g - 1) / g > maxH)
                << "factor " << g << " would have fitted";
        }
    }
}

TEST(CalcProxyRect, EmptyAreaGivesAnEmptyProxyAtFullRate) {
    // No height, no width, and both sides inverted.
    const Rect16 areas[] = {{10, 20, 10, 50}, {10, 20, 40, 20}, {10, 20, 5, 15}};
    for (const Rect16 &area : areas) {
        Rect16 proxy = {1, 2, 3, 4};
        Fixed rate = 0;
        CalcProxyRect(90, 90, &area, &proxy, &rate);
        EXPECT_EQ(proxy.top, 10);
        EXPECT_EQ(proxy.left, 20);
        EXPECT_TRUE(EmptyRect(&proxy));
        EXPECT_EQ(rate, 0x10000);
    }
}

// Input and output share one record, so the height must be taken before top is overwritten: 200
// rows / 3 rounds up to 67, whereas 300 - 33 would give 267.
TEST(CalcProxyRect, ProxyMayBeTheAreaRecordItself) {
    Rect16 r = {100, 50, 300, 250};
    Fixed rate = 0;
    CalcProxyRect(90, 90, &r, &r, &rate);
    EXPECT_EQ(rate, 3 << 16);
    EXPECT_EQ(r.top, 33);
    EXPECT_EQ(r.left, 16);
    EXPECT_EQ(r.bottom, 33 + 67);
    EXPECT_EQ(r.right, 16 + 67);
}

// The result is normalized to 0 or 1, not passed through.
TEST(CheckProxiesSupported, NonzeroInfoMeansTheHostDeliversProxies) {
    EXPECT_EQ(CheckProxiesSupported(0), 0);
    EXPECT_EQ(CheckProxiesSupported(1), 1);
    EXPECT_EQ(CheckProxiesSupported(0x80000000u), 1);  // any bit, not just the low byte
    EXPECT_EQ(CheckProxiesSupported(0x100), 1);
}

}  // namespace
