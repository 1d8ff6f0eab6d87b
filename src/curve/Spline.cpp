// The natural cubic spline through the control points, in 16.16 fixed point.
//
// The slopes D[k] at the points solve the tridiagonal system of a natural
// spline (continuous second derivative inside, zero second derivative at both
// ends), each row divided by its diagonal; the table is then filled interval
// by interval with the cubic Hermite form
//   (1 + 2t)u^2 V[k] + t u^2 h D[k] + (3 - 2t)t^2 V[n] - t^2 u h D[n].
//
// Entries and slopes reproduce the established 32-bit arithmetic bit for bit
// (the library's FixMul and FixDiv, 32-bit sums, the constants 0xffff, 0x7fff
// and 0x1fffe standing for 1, 1/2 and 2).  That arithmetic leaves the 32-bit
// range on steep curves over tall areas; every step therefore records whether
// it stayed in range, and where one did not, the same formula is evaluated in
// double precision without intermediate rounding or wrap-around (at the same
// 16.16 weights) and saturated to 16.16.  The slopes likewise: if any step of
// the 32-bit solution leaves the range, the system is solved in double
// precision with the same constants and the slopes saturated.
#include "curve/Spline.h"

#include <limits.h>
#include <math.h>

#include "curve/RowOffsets.h"
#include "host/PluginLib.h"

namespace {

// One run of the 32-bit arithmetic; inRange turns false at the first step
// whose exact result does not fit 32 bits.
struct Arith {
    bool inRange;
};

// A product or quotient that comes back at a limit of the range is taken as
// having left it: the library saturates there.
Fixed Mul(Arith *a, Fixed x, Fixed y) {
    const Fixed r = FixMul(x, y);
    if (r == INT32_MAX || r == INT32_MIN) a->inRange = false;
    return r;
}

Fixed Div(Arith *a, Fixed x, Fixed y) {
    const Fixed r = FixDiv(x, y);
    if (r == INT32_MAX || r == INT32_MIN) a->inRange = false;
    return r;
}

// A sum formed exactly, then taken modulo 2^32 as the 32-bit arithmetic does.
int32_t Wrap(Arith *a, int64_t v) {
    if (v < INT32_MIN || v > INT32_MAX) a->inRange = false;
    return (int32_t)(uint32_t)(uint64_t)v;
}

Fixed SaturateRound(double v) {
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return (Fixed)lround(v);
}

const Fixed kDiagonal = 0xffff;     // 1.0 on the diagonal, a hair under
const Fixed kEndCoupling = 0x7fff;  // 1/2, the end rows' neighbour coefficient
const Fixed kTwo = 0x1fffe;         // 2 in the Hermite weights

// Slopes D[s..e] with the 32-bit arithmetic; false when a step left the range.
bool SolveSlopesFixed(const PluginData *data, Fixed D[kMaxPoints]) {
    const Fixed *V = data->pointValue;
    const int32_t *T = data->pointTime;
    const int32_t s = data->startIndex, e = data->endIndex;
    Arith a = {true};

    // Chord slopes; D[k-1] is the slope of the parabola through k-2, k-1, k.
    Fixed prevSpan = (T[s + 1] - T[s]) << 16;  // spans fit: SplinePointsValid
    Fixed prevSigma = Div(&a, Wrap(&a, (int64_t)V[s + 1] - V[s]), prevSpan);
    D[s] = prevSigma;
    for (int32_t k = s + 2; k <= e; ++k) {
        const Fixed span = (T[k] - T[k - 1]) << 16;
        const Fixed sigma = Div(&a, Wrap(&a, (int64_t)V[k] - V[k - 1]), span);
        const int32_t blend =
            Wrap(&a, (int64_t)Mul(&a, sigma, prevSpan) + Mul(&a, prevSigma, span));
        D[k - 1] = Div(&a, blend, Wrap(&a, (int64_t)span + prevSpan));
        prevSigma = sigma;
        prevSpan = span;
    }
    // Extrapolated end slopes: their mean with the neighbour is the end chord.
    D[e] = Wrap(&a, 2 * (int64_t)prevSigma - D[e - 1]);
    D[s] = Wrap(&a, 2 * (int64_t)D[s] - D[s + 1]);
    if (e - s < 2) return a.inRange;  // two points: a straight line

    Fixed lo[kMaxPoints], up[kMaxPoints], rhs[kMaxPoints];
    for (int32_t k = s + 1; k < e; ++k) {
        const int32_t span = 2 * (T[k + 1] - T[k - 1]);
        lo[k] = Div(&a, T[k + 1] - T[k], span);
        up[k] = Div(&a, T[k] - T[k - 1], span);
        rhs[k] = Wrap(&a, (int64_t)D[k] + (D[k] >> 1));
    }
    up[s] = kEndCoupling;
    lo[e] = kEndCoupling;
    rhs[s] = Wrap(&a, (int64_t)D[s + 1] - (Wrap(&a, (int64_t)D[s + 1] + D[s]) >> 2) + D[s]);
    rhs[e] = Wrap(&a, (int64_t)D[e] - (Wrap(&a, (int64_t)D[e] + D[e - 1]) >> 2) + D[e - 1]);

    for (int32_t k = s + 1; k <= e; ++k) {
        const Fixed den = kDiagonal - Mul(&a, up[k - 1], lo[k]);
        if (k != e) up[k] = Div(&a, up[k], den);
        rhs[k] = Div(&a, Wrap(&a, (int64_t)rhs[k] - Mul(&a, rhs[k - 1], lo[k])), den);
    }
    for (int32_t k = e - 1; k >= s; --k)
        rhs[k] = Wrap(&a, (int64_t)rhs[k] - Mul(&a, up[k], rhs[k + 1]));
    for (int32_t k = s; k <= e; ++k) D[k] = rhs[k];
    return a.inRange;
}

// The same solution in double precision, for curves whose 32-bit solution
// leaves the range; values and slopes in raw 16.16 units, times in rows.
void SolveSlopesExact(const PluginData *data, Fixed out[kMaxPoints]) {
    const Fixed *V = data->pointValue;
    const int32_t *T = data->pointTime;
    const int32_t s = data->startIndex, e = data->endIndex;
    double D[kMaxPoints], lo[kMaxPoints], up[kMaxPoints], rhs[kMaxPoints];

    double prevSpan = T[s + 1] - T[s];
    double prevSigma = ((double)V[s + 1] - V[s]) / prevSpan;
    D[s] = prevSigma;
    for (int32_t k = s + 2; k <= e; ++k) {
        const double span = T[k] - T[k - 1];
        const double sigma = ((double)V[k] - V[k - 1]) / span;
        D[k - 1] = (sigma * prevSpan + prevSigma * span) / (span + prevSpan);
        prevSigma = sigma;
        prevSpan = span;
    }
    D[e] = 2 * prevSigma - D[e - 1];
    D[s] = 2 * D[s] - D[s + 1];
    if (e - s >= 2) {
        for (int32_t k = s + 1; k < e; ++k) {
            const double span = 2.0 * (T[k + 1] - T[k - 1]);
            lo[k] = (T[k + 1] - T[k]) / span;
            up[k] = (T[k] - T[k - 1]) / span;
            rhs[k] = 1.5 * D[k];
        }
        up[s] = kEndCoupling / 65536.0;
        lo[e] = kEndCoupling / 65536.0;
        rhs[s] = D[s + 1] - (D[s + 1] + D[s]) / 4 + D[s];
        rhs[e] = D[e] - (D[e] + D[e - 1]) / 4 + D[e - 1];
        for (int32_t k = s + 1; k <= e; ++k) {
            const double den = kDiagonal / 65536.0 - up[k - 1] * lo[k];
            if (k != e) up[k] /= den;
            rhs[k] = (rhs[k] - rhs[k - 1] * lo[k]) / den;
        }
        for (int32_t k = e - 1; k >= s; --k) rhs[k] -= up[k] * rhs[k + 1];
        for (int32_t k = s; k <= e; ++k) D[k] = rhs[k];
    }
    for (int32_t k = s; k <= e; ++k) out[k] = SaturateRound(D[k]);
}

// The Hermite form without intermediate rounding or wrap-around, at the
// weights t, u, t^2 and u^2 as the 16.16 arithmetic forms them (so that it
// joins the in-range entries seamlessly).
Fixed HermiteExact(Fixed vk, Fixed vn, Fixed dk, Fixed dn, int32_t h, Fixed t, Fixed u) {
    const double tf = t / 65536.0, uf = u / 65536.0, two = kTwo / 65536.0;
    const double tt = FixMul(t, t) / 65536.0, uu = FixMul(u, u) / 65536.0;
    const double w = ((double)vn * (uf - tf + two) - (double)dn * h * uf) * tt;
    const double s = ((double)dk * h * tf + (double)vk * (tf - uf + two)) * uu;
    return SaturateRound(w + s);
}

// One table entry at time y of the interval k..n (times a..b).
Fixed HermiteEntry(const PluginData *data, int32_t k, int32_t y, int32_t a, int32_t b) {
    const int32_t n = k + 1, h = b - a;
    const Fixed H = h << 16;
    const Fixed Vk = data->pointValue[k], Vn = data->pointValue[n];
    const Fixed Dk = data->pointSlope[k], Dn = data->pointSlope[n];
    Arith c = {true};
    // t and u are formed separately; their sum need not be exactly 1.0.
    const Fixed t = FixDiv(y - a, h), u = FixDiv(b - y, h);
    const int32_t wSum = Wrap(&c, (int64_t)Mul(&c, Vn, u - t + kTwo) - Mul(&c, Mul(&c, Dn, H), u));
    const Fixed w = Mul(&c, wSum, FixMul(t, t));
    const int32_t sSum = Wrap(&c, (int64_t)Mul(&c, Dk, Mul(&c, H, t)) + Mul(&c, Vk, t - u + kTwo));
    const Fixed sv = Mul(&c, sSum, FixMul(u, u));
    const int32_t entry = Wrap(&c, (int64_t)w + sv);
    return c.inRange ? entry : HermiteExact(Vk, Vn, Dk, Dn, h, t, u);
}

}  // namespace

CurveRule SplinePointsRule(const PluginData *data, const int32_t *times, int32_t lastRow,
                           int32_t *point) {
    const int32_t count = data->pointCount, s = data->startIndex, e = data->endIndex;
    if (count < 2 || count > kMaxPoints) return kCurvePointCount;
    if (e < 1 || e > count - 1) return kCurveEndIndex;
    if (s < 0 || s > count - 2) return kCurveStartIndex;
    if (s >= e) return kCurveIndexOrder;
    for (int32_t i = s; i <= e; ++i) {
        *point = i;
        if (times[i] < 0 || times[i] > lastRow) return kCurveTimeOutside;
        if (i > s && times[i] <= times[i - 1]) return kCurveTimesNotRising;
        if (i > s && times[i] - times[i - 1] > kMaxAreaRows) return kCurveSpanTooWide;
    }
    return kCurveUsable;
}

bool SplinePointsValid(const PluginData *data, const int32_t *times, int32_t lastRow) {
    int32_t point = 0;
    return SplinePointsRule(data, times, lastRow, &point) == kCurveUsable;
}

bool PrepareCurve(PluginData *data) {
    const int32_t s = data->startIndex, e = data->endIndex;
    if (s >= e) return false;
    // The table in use bounds the times: 129 grid rows, or height + 8 rows.
    const int32_t lastRow = data->activeTable == data->curveTable ? kGridRows : data->height + 7;
    if (!data->activeTable || !SplinePointsValid(data, data->pointTime, lastRow)) return false;

    Fixed D[kMaxPoints];
    if (!SolveSlopesFixed(data, D)) SolveSlopesExact(data, D);
    for (int32_t k = s; k <= e; ++k) data->pointSlope[k] = D[k];

    data->splineFirst = (int16_t)s;
    data->splineLast = (int16_t)e;
    // The span last filled, as an interval-by-interval fill leaves it.
    data->splineFromTime = (int16_t)data->pointTime[e - 1];
    data->splineToTime = (int16_t)data->pointTime[e];
    return true;
}

void FillCurveEntries(PluginData *data, int32_t first, int32_t end) {
    const int32_t s = data->startIndex, e = data->endIndex;
    // Times are used at full width: the pinned last row of a 32767-row area
    // is 32768, which a 16-bit time would turn into -32768.
    const int32_t *T = data->pointTime;
    if (first < T[s]) first = T[s];
    if (end > T[e] + 1) end = T[e] + 1;
    // A time shared by two intervals is the later one's start (t = 0), as
    // filling the intervals one after the other leaves it.
    int32_t k = s;
    for (int32_t y = first; y < end; ++y) {
        while (k + 1 < e && T[k + 1] <= y) ++k;
        data->activeTable[y] = HermiteEntry(data, k, y, T[k], T[k + 1]);
    }
}

void ComputeCurve(PluginData *data) {
    if (PrepareCurve(data))
        FillCurveEntries(data, data->pointTime[data->startIndex],
                         data->pointTime[data->endIndex] + 1);
}

void HoldCurveEnds(PluginData *data, int32_t top, int32_t bottom) {
    int32_t *table = data->activeTable;
    const int32_t first = data->pointTime[data->startIndex];
    const int32_t last = data->pointTime[data->endIndex];
    for (int32_t y = top; y < first && y <= bottom; ++y) table[y] = table[first];
    for (int32_t y = last + 1 > top ? last + 1 : top; y <= bottom; ++y) table[y] = table[last];
}

void ComputeGridCurve(PluginData *data) {
    data->activeTable = data->curveTable;
    if (!PrepareCurve(data)) return;
    FillCurveEntries(data, data->pointTime[data->startIndex],
                     data->pointTime[data->endIndex] + 1);
    HoldCurveEnds(data, 1, kGridRows);
}
