// Shared helpers of the curve tests: building curves in PluginData and the
// established 32-bit arithmetic taken literally, as a reference.
#pragma once

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "host/PluginLib.h"
#include "plugin/PluginData.h"

namespace curvetest {

struct Point {
    double value;  // grid units
    int32_t time;  // grid row
};

inline Fixed Fix(double v) { return (Fixed)llround(v * 65536.0); }

// Puts the points into data with startIndex s and endIndex e (-1: the last).
inline void SetCurve(PluginData *data, std::initializer_list<Point> points, int16_t s = 0,
                     int16_t e = -1) {
    int16_t i = 0;
    for (const Point &p : points) {
        data->pointValue[i] = Fix(p.value);
        data->pointTime[i] = p.time;
        ++i;
    }
    data->pointCount = i;
    data->startIndex = s;
    data->endIndex = e < 0 ? (int16_t)(i - 1) : e;
}

inline std::string Describe(const PluginData &d) {
    std::string s = "count " + std::to_string(d.pointCount) + " s " +
                    std::to_string(d.startIndex) + " e " + std::to_string(d.endIndex) + ":";
    for (int i = 0; i < d.pointCount && i < kMaxPoints; ++i)
        s += " (" + std::to_string(d.pointValue[i] / 65536.0) + ", " +
             std::to_string(d.pointTime[i]) + ")";
    return s;
}

// Whether every step of one run of the established arithmetic stayed within
// the 32-bit range: products and quotients that saturate, sums that wrap.
struct RangeLog {
    bool inRange = true;
};

// 32-bit two's complement sums, as the established arithmetic forms them.
inline int32_t Add(RangeLog *l, int32_t a, int32_t b) {
    const int64_t exact = (int64_t)a + b;
    if (exact != (int32_t)exact) l->inRange = false;
    return (int32_t)((uint32_t)a + (uint32_t)b);
}
inline int32_t Sub(RangeLog *l, int32_t a, int32_t b) {
    const int64_t exact = (int64_t)a - b;
    if (exact != (int32_t)exact) l->inRange = false;
    return (int32_t)((uint32_t)a - (uint32_t)b);
}
inline Fixed Mul(RangeLog *l, Fixed a, Fixed b) {
    const Fixed r = FixMul(a, b);
    if (r == INT32_MAX || r == INT32_MIN) l->inRange = false;
    return r;
}
inline Fixed Div(RangeLog *l, Fixed a, Fixed b) {
    const Fixed r = FixDiv(a, b);
    if (r == INT32_MAX || r == INT32_MIN) l->inRange = false;
    return r;
}

struct LiteralRanges {
    bool slopes;  // the slope solution stayed in range
    bool fill;    // every table entry stayed in range
};

// The established spline arithmetic literally: library FixMul/FixDiv, sums
// that wrap, and times entering the interval arithmetic as 16-bit values.
// Fills table[T[s]..T[e]] and slopes[s..e] from the points in data.
inline LiteralRanges LiteralSpline(const PluginData &d, int32_t *table, Fixed *slopes) {
    const Fixed *V = d.pointValue;
    const int32_t *T = d.pointTime;
    const int s = d.startIndex, e = d.endIndex;
    RangeLog sl, fl;
    RangeLog *l = &sl;
    Fixed D[kMaxPoints];
    Fixed prevSpan = (Fixed)((uint32_t)(T[s + 1] - T[s]) << 16);
    Fixed prevSigma = Div(l, Sub(l, V[s + 1], V[s]), prevSpan);
    D[s] = prevSigma;
    for (int k = s + 2; k <= e; ++k) {
        const Fixed span = (Fixed)((uint32_t)(T[k] - T[k - 1]) << 16);
        const Fixed sigma = Div(l, Sub(l, V[k], V[k - 1]), span);
        D[k - 1] = Div(l, Add(l, Mul(l, sigma, prevSpan), Mul(l, prevSigma, span)),
                       Add(l, span, prevSpan));
        prevSigma = sigma;
        prevSpan = span;
    }
    D[e] = Sub(l, Add(l, prevSigma, prevSigma), D[e - 1]);
    D[s] = Sub(l, Add(l, D[s], D[s]), D[s + 1]);
    if (e - s >= 2) {
        Fixed lo[kMaxPoints], up[kMaxPoints], rhs[kMaxPoints];
        for (int k = s + 1; k < e; ++k) {
            const int32_t span = 2 * (T[k + 1] - T[k - 1]);
            lo[k] = Div(l, T[k + 1] - T[k], span);
            up[k] = Div(l, T[k] - T[k - 1], span);
            rhs[k] = Add(l, D[k], D[k] >> 1);
        }
        up[s] = 0x7fff;
        lo[e] = 0x7fff;
        rhs[s] = Add(l, Sub(l, D[s + 1], Add(l, D[s + 1], D[s]) >> 2), D[s]);
        rhs[e] = Add(l, Sub(l, D[e], Add(l, D[e], D[e - 1]) >> 2), D[e - 1]);
        for (int k = s + 1; k <= e; ++k) {
            const Fixed den = 0xffff - Mul(l, up[k - 1], lo[k]);
            if (k != e) up[k] = Div(l, up[k], den);
            rhs[k] = Div(l, Sub(l, rhs[k], Mul(l, rhs[k - 1], lo[k])), den);
        }
        for (int k = e - 1; k >= s; --k) rhs[k] = Sub(l, rhs[k], Mul(l, up[k], rhs[k + 1]));
        for (int k = s; k <= e; ++k) D[k] = rhs[k];
    }
    for (int k = s; k <= e; ++k) slopes[k] = D[k];
    l = &fl;
    for (int k = s; k < e; ++k) {
        const int n = k + 1;
        const int32_t a = (int16_t)T[k], b = (int16_t)T[n];
        const int32_t h = b - a;
        const Fixed H = (Fixed)((uint32_t)h << 16);
        for (int32_t y = T[k]; y <= T[n]; ++y) {
            const Fixed t = FixDiv(y - a, h), u = FixDiv(b - y, h);
            const Fixed w =
                Mul(l, Sub(l, Mul(l, V[n], u - t + 0x1fffe), Mul(l, Mul(l, D[n], H), u)),
                    FixMul(t, t));
            const Fixed sv =
                Mul(l, Add(l, Mul(l, D[k], Mul(l, H, t)), Mul(l, V[k], t - u + 0x1fffe)),
                    FixMul(u, u));
            table[y] = Add(l, w, sv);
        }
    }
    return {sl.inRange, fl.inRange};
}

// The tall path's rescaling of the points, done on a copy, with point 0
// pinned to firstRow (the established arithmetic pins it to row 1).
inline void LiteralRescale(PluginData *d, int32_t height, int32_t firstRow = 1) {
    for (int i = 0; i < d->pointCount; ++i) {
        d->pointValue[i] = -((((d->pointValue[i] >> 8) * height) / 128) * 256);
        d->pointTime[i] = (d->pointTime[i] * height) / 128;
    }
    d->pointTime[0] = firstRow;
    d->pointTime[d->pointCount - 1] = height + 1;
}

// Curves as the editor makes them: the first point on row 0 or 1, the last on
// row 128, interior points at least 2 rows from their neighbours, whole-unit
// values in -64..64, 2 to 50 points, startIndex 0 and endIndex count - 1.
inline void RandomEditorCurve(std::mt19937 &rng, PluginData *d) {
    const int count = std::uniform_int_distribution<int>(2, 50)(rng);
    d->pointCount = (int16_t)count;
    d->startIndex = 0;
    d->endIndex = (int16_t)(count - 1);
    d->pointTime[0] = std::uniform_int_distribution<int>(0, 1)(rng);
    d->pointTime[count - 1] = 128;
    // Interior times: count - 2 distinct rows from 2..126 kept 2 apart.
    std::vector<int> rows;
    for (int t = d->pointTime[0] + 2; t <= 126; t += 2) rows.push_back(t);
    std::shuffle(rows.begin(), rows.end(), rng);
    rows.resize(std::min<size_t>(rows.size(), (size_t)count - 2));
    std::sort(rows.begin(), rows.end());
    d->pointCount = (int16_t)(rows.size() + 2);
    d->endIndex = (int16_t)(d->pointCount - 1);
    for (size_t i = 0; i < rows.size(); ++i) d->pointTime[i + 1] = rows[i];
    d->pointTime[d->pointCount - 1] = 128;
    for (int i = 0; i < d->pointCount; ++i)
        d->pointValue[i] = std::uniform_int_distribution<int>(-64, 64)(rng) * 65536;
}

// A natural cubic spline through (x[i], y[i]) in double precision, by the
// textbook second-derivative formulation (M[0] = M[n-1] = 0), written apart
// from the module's slope solver so that it checks it independently.
struct NaturalSpline {
    std::vector<double> x, y, m;

    NaturalSpline(const std::vector<double> &xs, const std::vector<double> &ys)
        : x(xs), y(ys), m(xs.size(), 0.0) {
        const size_t n = x.size();
        if (n < 3) return;
        std::vector<double> diag(n), upper(n), rhs(n);
        for (size_t i = 1; i + 1 < n; ++i) {
            const double hl = x[i] - x[i - 1], hr = x[i + 1] - x[i];
            diag[i] = 2 * (hl + hr);
            upper[i] = hr;
            rhs[i] = 6 * ((y[i + 1] - y[i]) / hr - (y[i] - y[i - 1]) / hl);
            if (i > 1) {  // eliminate the lower entry hl against row i - 1
                const double f = hl / diag[i - 1];
                diag[i] -= f * upper[i - 1];
                rhs[i] -= f * rhs[i - 1];
            }
        }
        for (size_t i = n - 2; i >= 1; --i) {
            m[i] = (rhs[i] - (i + 2 < n ? upper[i] * m[i + 1] : 0.0)) / diag[i];
            if (i == 1) break;
        }
    }

    // Slope at knot i.
    double slope(size_t i) const {
        if (i + 1 < x.size()) {
            const double h = x[i + 1] - x[i];
            return (y[i + 1] - y[i]) / h - h * (2 * m[i] + m[i + 1]) / 6;
        }
        const double h = x[i] - x[i - 1];
        return (y[i] - y[i - 1]) / h + h * (2 * m[i] + m[i - 1]) / 6;
    }

    double operator()(double at) const {
        size_t i = 0;
        while (i + 2 < x.size() && at > x[i + 1]) ++i;
        const double h = x[i + 1] - x[i], a = x[i + 1] - at, b = at - x[i];
        return m[i] * a * a * a / (6 * h) + m[i + 1] * b * b * b / (6 * h) +
               (y[i] / h - m[i] * h / 6) * a + (y[i + 1] / h - m[i + 1] * h / 6) * b;
    }
};

// The natural spline through the points startIndex..endIndex of d, in grid
// units over grid rows.
inline NaturalSpline SplineOf(const PluginData &d) {
    std::vector<double> xs, ys;
    for (int i = d.startIndex; i <= d.endIndex; ++i) {
        xs.push_back(d.pointTime[i]);
        ys.push_back(d.pointValue[i] / 65536.0);
    }
    return NaturalSpline(xs, ys);
}

}  // namespace curvetest
