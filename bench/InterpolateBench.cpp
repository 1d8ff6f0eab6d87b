// Speed of the row resampler on a full-size image, band by band as the
// filter drives it, against memcpy of the same image in the same run.
//
// Prints `name: value` lines.  A ratio is memcpy's time divided by the
// measured time (1.0 = as fast as copying the image, higher is faster).
#include <windows.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/PluginLib.h"

namespace {

const int32_t kWidth = 6000, kHeight = 4000, kBandRows = 180;
const int kRepeats = 5;  // best of, against other load on the machine

double Now() {
    LARGE_INTEGER t, f;
    QueryPerformanceCounter(&t);
    QueryPerformanceFrequency(&f);
    return (double)t.QuadPart / (double)f.QuadPart;
}

// Work shared by the pool's threads: rows [first, end) of each job.
struct Shared {
    const uint8_t *src;
    uint8_t *dst;
    int32_t rowBytes;
    int32_t rows;
    int32_t *map;        // band map, kWidth entries per row
    int32_t bandTop;     // image row of the band's first row
    int32_t edgeMode;    // 0 wrap, 1 repeat
    int32_t threads;
};
Shared gShared;

void PI_CALL CopyProc(void *, int32_t index) {
    const Shared &s = gShared;
    const int32_t first = (int32_t)((int64_t)s.rows * index / s.threads);
    const int32_t end = (int32_t)((int64_t)s.rows * (index + 1) / s.threads);
    memcpy(s.dst + (size_t)first * s.rowBytes, s.src + (size_t)first * s.rowBytes,
           (size_t)(end - first) * s.rowBytes);
}

// The row's shift in 16.16 columns: a smooth curve over the image's rows with
// fractional values, reaching a third of the width either way.
int32_t RowOffset(int32_t row) {
    return (int32_t)(sin(row * 0.0015) * (kWidth / 3) * 65536.0 + 12345.0);
}

// Fills the band's map as the filter does: wrap-around or repeated edges.
void PI_CALL MapProc(void *, int32_t index) {
    const Shared &s = gShared;
    const int32_t first = (int32_t)((int64_t)s.rows * index / s.threads);
    const int32_t end = (int32_t)((int64_t)s.rows * (index + 1) / s.threads);
    const int64_t w = (int64_t)kWidth << 16;
    for (int32_t r = first; r < end; ++r) {
        int32_t *row = s.map + (size_t)r * kWidth;
        int64_t offset = RowOffset(s.bandTop + r);
        if (s.edgeMode == 0) {
            offset = ((offset % w) + w) % w;
            int64_t pos = offset;
            for (int32_t x = 0; x < kWidth; ++x) {
                row[x] = (int32_t)pos;
                pos += 65536;
                if (pos >= w)
                    pos -= w;
            }
        } else {
            for (int32_t x = 0; x < kWidth; ++x)
                row[x] = (int32_t)(offset + (int64_t)x * 65536);
        }
    }
}

double BestOf(double (*run)(void *), void *arg) {
    double best = 1e30;
    for (int i = 0; i < kRepeats; ++i) {
        const double t = run(arg);
        if (t < best)
            best = t;
    }
    return best;
}

struct CopyArgs {
    ThreadPoolHandle pool;
    int32_t threads;
    const uint8_t *src;
    uint8_t *dst;
    int32_t rowBytes;
};

double RunCopy(void *p) {
    CopyArgs &a = *(CopyArgs *)p;
    gShared.src = a.src;
    gShared.dst = a.dst;
    gShared.rowBytes = a.rowBytes;
    gShared.rows = kHeight;
    gShared.threads = a.threads;
    const double t0 = Now();
    if (a.threads == 1)
        memcpy(a.dst, a.src, (size_t)kHeight * a.rowBytes);
    else
        PIThreadsDoAll(0, a.pool, CopyProc);
    return Now() - t0;
}

struct FilterArgs {
    ThreadPoolHandle pool;
    int32_t threads;
    const uint8_t *src;
    uint8_t *dst;
    int32_t planes;
    int32_t edgeMode;
    int32_t *map;
    double mapSeconds;       // out: time spent filling maps
    double resampleSeconds;  // out: time spent in the resampler
};

// The whole image band by band: fill the band's map on the pool, then
// resample every plane.
double RunFilter(void *p) {
    FilterArgs &a = *(FilterArgs *)p;
    const int32_t rowBytes = kWidth * a.planes;
    a.mapSeconds = a.resampleSeconds = 0;
    const double t0 = Now();
    for (int32_t top = 0; top < kHeight; top += kBandRows) {
        const int32_t rows = top + kBandRows <= kHeight ? kBandRows : kHeight - top;
        gShared.map = a.map;
        gShared.bandTop = top;
        gShared.rows = rows;
        gShared.edgeMode = a.edgeMode;
        gShared.threads = a.threads;
        const double t1 = Now();
        PIThreadsDoAll(0, a.pool, MapProc);
        const double t2 = Now();
        for (int32_t plane = 0; plane < a.planes; ++plane)
            Interpolate1D(nullptr, a.map, a.src + (size_t)top * rowBytes + plane,
                          a.dst + (size_t)top * rowBytes + plane, rows, (int16_t)kWidth, rowBytes,
                          a.planes, rowBytes, a.planes, 0, (int16_t)kWidth, 2);
        const double t3 = Now();
        a.mapSeconds += t2 - t1;
        a.resampleSeconds += t3 - t2;
    }
    return Now() - t0;
}

}  // namespace

// Optional argument: the number of threads (default: one per processor).
int main(int argc, char **argv) {
    if (argc > 1)
        PISetThreadCount(atoi(argv[1]));
    const int32_t threads = PIThreadsGetNumThreads();
    ThreadPoolHandle pool = PIThreadsInit(16);
    const size_t maxBytes = (size_t)kWidth * kHeight * 4;
    uint8_t *src = (uint8_t *)malloc(maxBytes);
    uint8_t *dst = (uint8_t *)malloc(maxBytes);
    int32_t *map = (int32_t *)malloc((size_t)kWidth * (kBandRows + 2) * sizeof(int32_t));
    if (!pool || !src || !dst || !map) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    for (size_t i = 0; i < maxBytes; ++i)
        src[i] = (uint8_t)(i * 2654435761u >> 13);
    memset(dst, 0, maxBytes);
    printf("image: %dx%d, bands of %d rows\n", kWidth, kHeight, kBandRows);
    printf("threads: %d\n", threads);

    const double mpix = (double)kWidth * kHeight / 1e6;
    for (int32_t planes = 3; planes <= 4; ++planes) {
        CopyArgs copy = {pool, 1, src, dst, kWidth * planes};
        const double copy1 = BestOf(RunCopy, &copy);
        copy.threads = threads;
        const double copyN = BestOf(RunCopy, &copy);
        printf("memcpy_%dplanes_1thread_ms: %.2f\n", planes, copy1 * 1e3);
        printf("memcpy_%dplanes_%dthreads_ms: %.2f\n", planes, threads, copyN * 1e3);
        for (int32_t edge = 0; edge <= 1; ++edge) {
            const char *kind = edge == 0 ? "wrap" : "repeat";
            FilterArgs f = {pool, threads, src, dst, planes, edge, map, 0, 0};
            double best = 1e30, bestResample = 1e30;
            for (int i = 0; i < kRepeats; ++i) {
                const double t = RunFilter(&f);
                if (t < best)
                    best = t;
                if (f.resampleSeconds < bestResample)
                    bestResample = f.resampleSeconds;
            }
            printf("%s_%dplanes_total_ms: %.2f\n", kind, planes, best * 1e3);
            printf("%s_%dplanes_resample_ms: %.2f\n", kind, planes, bestResample * 1e3);
            printf("%s_%dplanes_megapixels_per_s: %.1f\n", kind, planes, mpix / best);
            printf("%s_%dplanes_total_vs_memcpy_mt: %.3f\n", kind, planes, copyN / best);
            printf("%s_%dplanes_total_vs_memcpy_1t: %.3f\n", kind, planes, copy1 / best);
            printf("%s_%dplanes_resample_vs_memcpy_mt: %.3f\n", kind, planes, copyN / bestResample);
        }
    }
    PIThreadsEndThreads(pool);
    free(src);
    free(dst);
    free(map);
    return 0;
}
