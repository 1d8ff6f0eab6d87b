// The row resampler Interpolate1D: checks its arguments, then spreads the
// rows over threads and lets the per-row core (ResampleRow.cpp) produce each
// row.
//
// The threads are borrowed from a pool that its owner is not running at the
// moment; the filter calls the resampler right after running its own pool
// over the same rows, so the same threads get the same rows (split as the
// filter splits a band) and find their part of the map still in their cache.
// Without such a pool the library's own pool serves (ThreadPool.h).  Small
// calls, and calls that find every pool busy, run on the caller alone.
#include <windows.h>

#include "ResampleRow.h"
#include "ThreadPool.h"

namespace {

// Below this many destination samples a call is not worth waking threads.
const int64_t kParallelSamples = 65536;

struct ResampleJob {
    const int32_t *map;
    const uint8_t *src;
    uint8_t *dst;
    int32_t rows, width;
    ptrdiff_t srcRowBytes, srcStep, dstRowBytes, dstStep;
    int64_t firstColumn;
    int32_t columns, mode;
    int32_t threads;  // threads that share the rows
};

void ResampleRows(const ResampleJob &job, int32_t first, int32_t end) {
    ResampleSource src;
    src.step = job.srcStep;
    src.firstColumn = job.firstColumn;
    src.columns = job.columns;
    for (int32_t r = first; r < end; ++r) {
        src.first = job.src + r * job.srcRowBytes;
        ResampleRow(src, job.map + (ptrdiff_t)r * job.width, job.width,
                    job.dst + r * job.dstRowBytes, job.dstStep, job.mode);
    }
}

// The job of the running parallel call; a call that runs in parallel holds
// a pool's run lock, and only one of them borrows at a time (gJobLock).
ResampleJob *gJob;
SRWLOCK gJobLock = SRWLOCK_INIT;

// Each thread owns an equal share of the rows, the last one also the rows
// left over, as the filter shares a band.  A thread takes its own rows one
// at a time and then helps with the others' remaining rows, so a thread that
// the system holds back delays the call by a row at most, while threads that
// keep up work on the rows whose map they have just written.
struct alignas(64) RowShare {
    volatile long next;  // next row not yet taken (atomic)
    long end;            // end of the share, exclusive
};
RowShare gShares[kMaxPoolThreads];

// Called with the borrowed pool's thread count before it runs.
void SplitRows(int32_t threads) {
    ResampleJob &job = *gJob;
    job.threads = threads < job.rows ? threads : job.rows;
    const int32_t per = job.rows / job.threads;
    for (int32_t j = 0; j < job.threads; ++j) {
        gShares[j].next = j * per;
        gShares[j].end = j == job.threads - 1 ? job.rows : (j + 1) * per;
    }
}

void PI_CALL ResampleShare(void *, int32_t index) {
    const ResampleJob &job = *gJob;
    if (index >= job.threads)
        return;
    for (int32_t k = 0; k < job.threads; ++k) {
        RowShare &share = gShares[(index + k) % job.threads];
        for (;;) {
            const long row = InterlockedIncrement(&share.next) - 1;
            if (row >= share.end)
                break;
            ResampleRows(job, (int32_t)row, (int32_t)row + 1);
        }
    }
}

// Rows may be shared out only when no two rows write the same bytes.
bool RowsAreDisjoint(const ResampleJob &job) {
    const int64_t span =
        (int64_t)(job.width - 1) * (job.dstStep < 0 ? -job.dstStep : job.dstStep) + 1;
    const int64_t apart = job.dstRowBytes < 0 ? -(int64_t)job.dstRowBytes : job.dstRowBytes;
    return apart >= span;
}

}  // namespace

void PI_CALL Interpolate1D(HostParamBlock *block, const int32_t *map, const uint8_t *src,
                           uint8_t *dst, int32_t rows, int16_t width, int32_t srcRowBytes,
                           int32_t srcStep, int32_t dstRowBytes, int32_t dstStep,
                           int32_t firstColumn, int16_t columns, int32_t mode) {
    (void)block;  // the resampler needs nothing from the parameter block
    if (!map || !src || !dst || rows <= 0 || width <= 0 || columns <= 0)
        return;
    ResampleJob job;
    job.map = map;
    job.src = src;
    job.dst = dst;
    job.rows = rows;
    job.width = width;
    job.srcRowBytes = srcRowBytes;
    job.srcStep = srcStep;
    job.dstRowBytes = dstRowBytes;
    job.dstStep = dstStep;
    job.firstColumn = firstColumn;
    job.columns = columns;
    job.mode = mode;
    job.threads = 1;

    if ((int64_t)rows * width >= kParallelSamples && rows > 1 && RowsAreDisjoint(job) &&
        TryAcquireSRWLockExclusive(&gJobLock)) {
        gJob = &job;
        const bool ran = PoolRunIdle(ResampleShare, SplitRows);
        gJob = nullptr;
        ReleaseSRWLockExclusive(&gJobLock);
        if (ran)
            return;
    }
    ResampleRows(job, 0, rows);
}

void PI_CALL PITestUseAvx2(int32_t use) { ResampleUseAvx2(use != 0); }
