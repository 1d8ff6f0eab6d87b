// Speed of the displacement engine on a full-size image: ProcessOneBand band
// after band as a host drives it (the host's own rows handed over in place),
// for 3 and 4 planes and both edge modes, against a multi-threaded memcpy of
// the same image in the same run.
//
// Prints `name: value` lines.  A ratio is the engine's throughput over
// memcpy's (1.0 = as fast as copying the image); engine_vs_memcpy is the
// slowest configuration's.  The map fill alone is timed as well (the row
// procedure on the pool over every band), so that the rest is the resampler.
//   EngineBench [threads [rowsPerBand]]   (default: one per processor, 256)
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "curve/RowOffsets.h"
#include "engine/Band.h"
#include "host/PluginLib.h"

namespace {

const int32_t kWidth = 6000, kHeight = 4000;
int32_t kRowsPerBand = 256;
const int kRepeats = 5;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint8_t PI_CALL NeverAbort() { return 0; }
void PI_CALL IgnoreProgress(int32_t, int32_t) {}

// The multi-threaded copy: each pool thread copies its share of the rows.
struct CopyJob {
    const uint8_t *src;
    uint8_t *dst;
    size_t rowBytes;
    int32_t rows, threads;
};
CopyJob gCopy;

void PI_CALL CopyProc(void *, int32_t index) {
    const CopyJob &c = gCopy;
    const int32_t first = (int32_t)((int64_t)c.rows * index / c.threads);
    const int32_t end = (int32_t)((int64_t)c.rows * (index + 1) / c.threads);
    memcpy(c.dst + first * c.rowBytes, c.src + first * c.rowBytes, (end - first) * c.rowBytes);
}

double TimeCopy(ThreadPoolHandle pool, const uint8_t *src, uint8_t *dst, int32_t planes) {
    gCopy = {src, dst, (size_t)kWidth * planes, kHeight, PIThreadsGetNumThreads()};
    double best = 1e30;
    for (int i = 0; i < kRepeats; ++i) {
        const double t0 = Now();
        PIThreadsDoAll(0, pool, CopyProc);
        best = std::min(best, Now() - t0);
    }
    return best;
}

struct Run {
    HostParamBlock host;
    PluginData data;
    uint8_t *src, *dst;
    int32_t planes;
};

// The filter's state for the image as SelStart leaves it: the curve, the
// tables for the whole area and the first band requested.
void StartRun(Run *r, ThreadPoolHandle pool, int16_t edgeMode) {
    HostParamBlock &h = r->host;
    PluginData &d = r->data;
    h.abortCallback = NeverAbort;
    h.progressCallback = IgnoreProgress;
    h.areaRect = {0, 0, (int16_t)kHeight, (int16_t)kWidth};
    h.inSampleRate = 0x10000;
    h.inFirstPlane = h.outFirstPlane = 0;
    h.inLastPlane = h.outLastPlane = (int16_t)(r->planes - 1);
    h.inRowBytes = h.outRowBytes = kWidth * r->planes;
    d.host = &h;
    d.edgeMode = edgeMode;
    // A smooth curve with fractional offsets of up to about a third of the
    // height either way, so that rows wrap or clamp at different columns.
    const int32_t times[] = {0, 30, 70, 100, 128};
    const double values[] = {0, 25.5, -40.25, 33, -10};
    d.pointCount = 5;
    d.startIndex = 0;
    d.endIndex = 4;
    for (int i = 0; i < 5; ++i) {
        d.pointTime[i] = times[i];
        d.pointValue[i] = (Fixed)(values[i] * 65536);
    }
    d.height = kHeight;
    d.width = kWidth;
    d.widthFixed = kWidth << 16;
    d.rowsPerBand = kRowsPerBand;
    d.threadPool = pool;
    d.activeTable = d.curveTable;
    AllocateTables(&d);
}

void FirstBand(Run *r) {
    r->host.outTileRect = {0, 0, (int16_t)std::min(kRowsPerBand, kHeight), (int16_t)kWidth};
    r->host.inTileRect = r->host.outTileRect;
}

// The host's loop: hand over the rows asked for, until the requests empty.
double TimeEngine(Run *r) {
    const size_t rowBytes = (size_t)kWidth * r->planes;
    FirstBand(r);
    const double t0 = Now();
    while (r->host.outTileRect.bottom > r->host.outTileRect.top) {
        r->host.inPixels = r->src + r->host.inTileRect.top * rowBytes;
        r->host.outPixels = r->dst + r->host.outTileRect.top * rowBytes;
        ProcessOneBand(&r->data);
        if (r->data.result != 0) return -1;
    }
    return Now() - t0;
}

// The map fill alone: the row procedure on the pool for every band.
double TimeMapFill(Run *r) {
    PluginData &d = r->data;
    const int32_t threads = PIThreadsGetNumThreads();
    const double t0 = Now();
    for (int32_t top = 0; top < kHeight; top += kRowsPerBand) {
        const int32_t rows = std::min(kRowsPerBand, kHeight - top), per = rows / threads;
        for (int32_t j = 0; j < threads; ++j) {
            BandJob *job = (BandJob *)PIThreadsGetParamsPtr(d.threadPool, j);
            job->data = &d;
            job->map = d.sourceMap + (size_t)j * per * kWidth;
            job->firstRow = top + j * per;
            job->endRow = job->firstRow + per + (j == threads - 1 ? rows % threads : 0);
        }
        PIThreadsDoAll(0, d.threadPool, BandRowProcedure);
    }
    return Now() - t0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) PITestSetThreadCount(atoi(argv[1]));
    if (argc > 2) kRowsPerBand = std::max(1, atoi(argv[2]));
    const ThreadPoolHandle pool = PIThreadsInit(16);
    const size_t bytes = (size_t)kWidth * kHeight * 4;
    uint8_t *src = (uint8_t *)malloc(bytes), *dst = (uint8_t *)malloc(bytes);
    Run *run = (Run *)calloc(1, sizeof(Run));
    if (!pool || !src || !dst || !run) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    for (size_t i = 0; i < bytes; ++i) src[i] = (uint8_t)(i * 2654435761u >> 13);
    memset(dst, 0, bytes);
    printf("image: %dx%d, bands of %d rows\n", kWidth, kHeight, kRowsPerBand);
    printf("threads: %d\n", PIThreadsGetNumThreads());

    const double mpix = (double)kWidth * kHeight / 1e6;
    double worst = 1e30;
    for (int32_t planes = 3; planes <= 4; ++planes) {
        const double copy = TimeCopy(pool, src, dst, planes);
        printf("memcpy_%dplanes_megapixels_per_s: %.1f\n", planes, mpix / copy);
        for (int16_t edge = 0; edge <= 1; ++edge) {
            const char *kind = edge == 0 ? "wrap" : "repeat";
            memset(run, 0, sizeof *run);
            run->src = src;
            run->dst = dst;
            run->planes = planes;
            StartRun(run, pool, edge);
            if (run->data.result != 0) {
                fprintf(stderr, "table allocation failed: %d\n", run->data.result);
                return 1;
            }
            double best = 1e30, bestMap = 1e30;
            for (int i = 0; i < kRepeats; ++i) {
                const double t = TimeEngine(run);
                if (t < 0) {
                    fprintf(stderr, "band processing failed: %d\n", run->data.result);
                    return 1;
                }
                best = std::min(best, t);
                bestMap = std::min(bestMap, TimeMapFill(run));
            }
            ReleaseTables(&run->data);
            const double ratio = copy / best;
            worst = std::min(worst, ratio);
            printf("%s_%dplanes_megapixels_per_s: %.1f\n", kind, planes, mpix / best);
            printf("%s_%dplanes_vs_memcpy: %.3f\n", kind, planes, ratio);
            printf("%s_%dplanes_map_fill_share: %.3f\n", kind, planes, bestMap / best);
            // What is left once the map is filled: the resampler's calls.
            printf("%s_%dplanes_resample_vs_memcpy: %.3f\n", kind, planes, copy / (best - bestMap));
        }
    }
    printf("engine_vs_memcpy: %.3f\n", worst);
    PIThreadsEndThreads(pool);
    return 0;
}
