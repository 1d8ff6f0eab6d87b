// What the benchmark programs share, so that their figures are measured the
// same way and can be set side by side: the image, the curve, the band
// height of a real run, the timing and the baseline.
//
// Timing: one untimed warm-up round (first touches of pages, threads and
// caches), then kRounds timed rounds of which the best counts.  Programs
// that compare several measurements interleave their rounds, so that a
// change in the machine's load reaches all of them alike.
//
// Baseline: a copy of the image spread over a pool of the library (one
// thread per processor), each thread copying an equal share of the rows.
#pragma once

#include <windows.h>
#include <string.h>

#include <chrono>

#include "host/PluginLib.h"
#include "plugin/Phases.h"

namespace bench {

const int32_t kWidth = 6000, kHeight = 4000;
const int kRounds = 7;  // timed rounds, after one warm-up round

// The curve both the engine and the whole run are measured with, as
// (value in grid units, grid row) pairs: fractional offsets that swing both
// ways, so that rows wrap or clamp at different columns.
struct CurvePoint {
    double value;
    int32_t time;
};
const CurvePoint kCurve[] = {{0, 0}, {25.5, 30}, {-40.25, 70}, {33, 100}, {-10, 128}};
const int32_t kCurvePoints = sizeof kCurve / sizeof kCurve[0];

inline double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The best of the rounds of one measurement.
struct Best {
    double seconds = 1e30;
    void Add(double s) {
        if (s < seconds)
            seconds = s;
    }
};

// The same noisy, incompressible pixels in every program.
inline void FillImage(uint8_t *pixels, size_t bytes) {
    uint32_t state = 12345;
    for (size_t i = 0; i < bytes; ++i) {
        state = state * 1664525u + 1013904223u;
        pixels[i] = (uint8_t)(state >> 24);
    }
}

// Rows per band as the filter picks them on this system for an area of
// `height` rows.
inline int32_t RealRowsPerBand(int32_t height) {
    return RowsPerBand((int32_t)HIWORD(GetDialogBaseUnits()), height);
}

struct CopyJob {
    const uint8_t *src;
    uint8_t *dst;
    size_t rowBytes;
    int32_t rows, threads;
};
inline CopyJob &TheCopy() {
    static CopyJob job;
    return job;
}

inline void PI_CALL CopyShare(void *, int32_t index) {
    const CopyJob &c = TheCopy();
    const int32_t first = (int32_t)((int64_t)c.rows * index / c.threads);
    const int32_t end = (int32_t)((int64_t)c.rows * (index + 1) / c.threads);
    memcpy(c.dst + first * c.rowBytes, c.src + first * c.rowBytes, (end - first) * c.rowBytes);
}

// One timed round of the baseline.  The pool is made before and ended after
// the timing, so that no pool of the benchmark is live while the filter
// runs (its resampler borrows an idle pool).  Negative when no pool can be
// had.
inline double TimeCopy(const uint8_t *src, uint8_t *dst, size_t rowBytes, int32_t rows) {
    const ThreadPoolHandle pool = PIThreadsInit(0);
    if (!pool)
        return -1;
    TheCopy() = CopyJob{src, dst, rowBytes, rows, PIThreadsGetNumThreads()};
    const double t0 = Now();
    PIThreadsDoAll(0, pool, CopyShare);
    const double t = Now() - t0;
    PIThreadsEndThreads(pool);
    return t;
}

}  // namespace bench
