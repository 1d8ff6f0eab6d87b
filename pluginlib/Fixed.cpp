// 16.16 fixed-point arithmetic with exact 64-bit intermediates.
//
// Rounding: FixMul and FixDiv round to nearest, halves away from zero, so that
// FixMul(x, 0x10000) == x, FixDiv(h, h) == 0x10000 and results are symmetric
// in sign (FixMul(-a, b) == -FixMul(a, b)).  Results outside the signed 32-bit
// range saturate to INT32_MIN / INT32_MAX; a zero divisor gives the saturated
// value of the dividend's sign (0 / 0 gives 0) instead of a fault.
#include <limits.h>
#include <math.h>

#include "host/PluginLib.h"

static Fixed Saturate(int64_t v) {
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return (Fixed)v;
}

// Divides n by a positive d, rounding to nearest with halves away from zero.
static int64_t DivRound(int64_t n, int64_t d) {
    return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d);
}

Fixed PI_CALL FixMul(Fixed a, Fixed b) {
    const int64_t p = (int64_t)a * (int64_t)b;  // |p| <= 2^62: no overflow
    return Saturate(DivRound(p, 65536));
}

Fixed PI_CALL FixDiv(Fixed a, Fixed b) {
    if (b == 0)
        return a > 0 ? INT32_MAX : (a < 0 ? INT32_MIN : 0);
    int64_t n = (int64_t)a * 65536;  // |n| <= 2^47
    int64_t d = b;
    if (d < 0) {
        n = -n;
        d = -d;
    }
    return Saturate(DivRound(n, d));
}

double PI_CALL Fix2X(Fixed f) { return (double)f / 65536.0; }

Fixed PI_CALL X2Fix(double d) {
    // Nearest, halves away from zero; NaN gives 0.
    if (d != d)
        return 0;
    const double scaled = d * 65536.0;
    if (scaled >= 2147483647.0)
        return INT32_MAX;
    if (scaled <= -2147483648.0)
        return INT32_MIN;
    return (Fixed)llround(scaled);
}

uint8_t PI_CALL EmptyRect(const Rect16 *rect) {
    return rect->bottom <= rect->top || rect->right <= rect->left;
}
