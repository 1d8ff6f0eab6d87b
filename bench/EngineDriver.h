// The displacement engine driven as a host drives it, without the host or the
// phases: the filter's state as SelStart leaves it (curve, tables, pool,
// first band requested), then ProcessOneBand band after band on the image's
// own rows until the requests are empty.
#pragma once

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "BenchSupport.h"
#include "curve/RowOffsets.h"
#include "engine/Band.h"

namespace bench {

inline uint8_t PI_CALL NeverAbort() { return 0; }
inline void PI_CALL IgnoreProgress(int32_t, int32_t) {}

struct EngineRun {
    HostParamBlock host;
    PluginData data;
    const uint8_t *src;
    uint8_t *dst;
    int32_t planes;
};

// The curve and the tables for the whole image; false when the tables
// cannot be had.  The pool is made per measurement (StartPool).
inline bool StartEngine(EngineRun *r, const uint8_t *src, uint8_t *dst, int32_t planes,
                        int16_t edgeMode, int32_t rowsPerBand) {
    memset(r, 0, sizeof *r);
    r->src = src;
    r->dst = dst;
    r->planes = planes;
    HostParamBlock &h = r->host;
    PluginData &d = r->data;
    h.abortCallback = NeverAbort;
    h.progressCallback = IgnoreProgress;
    h.areaRect = {0, 0, (int16_t)kHeight, (int16_t)kWidth};
    h.inSampleRate = 0x10000;
    h.inFirstPlane = h.outFirstPlane = 0;
    h.inLastPlane = h.outLastPlane = (int16_t)(planes - 1);
    h.inRowBytes = h.outRowBytes = kWidth * planes;
    d.host = &h;
    d.edgeMode = edgeMode;
    d.pointCount = kCurvePoints;
    d.startIndex = 0;
    d.endIndex = (int16_t)(kCurvePoints - 1);
    for (int i = 0; i < kCurvePoints; ++i) {
        d.pointTime[i] = (int16_t)kCurve[i].time;
        d.pointValue[i] = (Fixed)(kCurve[i].value * 65536);
    }
    d.height = kHeight;
    d.width = kWidth;
    d.widthFixed = kWidth << 16;
    d.rowsPerBand = rowsPerBand;
    d.activeTable = d.curveTable;
    AllocateTables(&d);
    return d.result == 0;
}

inline bool StartPool(EngineRun *r) {
    r->data.threadPool = PIThreadsInit((int32_t)sizeof(BandJob));
    return r->data.threadPool != 0;
}

inline void EndPool(EngineRun *r) {
    PIThreadsEndThreads(r->data.threadPool);
    r->data.threadPool = 0;
}

inline void EndEngine(EngineRun *r) { ReleaseTables(&r->data); }

// One pass over the image, band by band; negative when a band fails.
inline double TimeEngine(EngineRun *r) {
    HostParamBlock &h = r->host;
    const size_t rowBytes = (size_t)kWidth * r->planes;
    h.outTileRect = {0, 0, (int16_t)std::min(r->data.rowsPerBand, kHeight), (int16_t)kWidth};
    h.inTileRect = h.outTileRect;
    const double t0 = Now();
    while (h.outTileRect.bottom > h.outTileRect.top) {
        h.inPixels = const_cast<uint8_t *>(r->src) + h.inTileRect.top * rowBytes;
        h.outPixels = r->dst + h.outTileRect.top * rowBytes;
        ProcessOneBand(&r->data);
        if (r->data.result != 0)
            return -1;
    }
    return Now() - t0;
}

// Where a pass's time goes: the same pass as TimeEngine with each step of a
// band timed on its own, in the order the engine takes them (so each step
// finds the caches as the step before leaves them): the map fill (the row
// procedure on the pool, split as the engine splits a band), the first
// plane's resampler call, and the later planes' calls.  Seconds summed over
// the bands; false when the pool has no block for a thread.
struct Stages {
    double fill = 0, firstPlane = 0, laterPlanes = 0;
};

inline bool TimeStages(EngineRun *r, Stages *stages) {
    PluginData &d = r->data;
    HostParamBlock &h = r->host;
    const int32_t threads = PIThreadsGetNumThreads(), band = d.rowsPerBand;
    const size_t rowBytes = (size_t)kWidth * r->planes;
    *stages = Stages();
    for (int32_t top = 0; top < kHeight; top += band) {
        const int32_t rows = std::min(band, kHeight - top), per = rows / threads;
        for (int32_t j = 0; j < threads; ++j) {
            BandJob *job = (BandJob *)PIThreadsGetParamsPtr(d.threadPool, j);
            if (!job)
                return false;
            job->data = &d;
            job->map = d.sourceMap + (size_t)j * per * kWidth;
            job->firstRow = top + j * per;
            job->endRow = job->firstRow + per + (j == threads - 1 ? rows % threads : 0);
        }
        double t0 = Now();
        PIThreadsDoAll(0, d.threadPool, BandRowProcedure);
        stages->fill += Now() - t0;
        for (int32_t p = 0; p < r->planes; ++p) {
            t0 = Now();
            Interpolate1D(&h, d.sourceMap, r->src + top * rowBytes + p,
                          r->dst + top * rowBytes + p, rows, (int16_t)kWidth, (int32_t)rowBytes,
                          r->planes, (int32_t)rowBytes, r->planes, 0, (int16_t)kWidth, 2);
            (p == 0 ? stages->firstPlane : stages->laterPlanes) += Now() - t0;
        }
    }
    return true;
}

}  // namespace bench
