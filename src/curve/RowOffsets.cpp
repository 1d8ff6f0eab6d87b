// The RowOffsetTable and the engine's buffers.
#include "curve/RowOffsets.h"

#include <limits.h>
#include <string.h>

#include "curve/CurveParams.h"
#include "curve/Spline.h"
#include "host/PluginLib.h"

namespace {

int32_t Saturate(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// Entries of the RowOffsetTable: one per row, plus entry 0 and seven spare
// rows below the area (the preview's proxy may start a few rows low).
int32_t RowOffsetEntries(int32_t height) { return height + 8; }

// A share of the tall path's entries for one pool thread; it fits the
// pool's 16-byte blocks.
struct EntryJob {
    PluginData *data;
    int32_t first, end;  // entries first .. end - 1
};
static_assert(sizeof(EntryJob) <= 16, "the pool's blocks hold 16 bytes");

void PI_CALL EntryShare(void *block, int32_t) {
    const EntryJob *job = (const EntryJob *)block;
    if (job->data) FillCurveEntries(job->data, job->first, job->end);
}

// Below this many entries a tall table is filled on the calling thread.
const int32_t kSharedEntries = 1024;

// The entries first .. end - 1 of a tall table.  Each costs a dozen of the
// library's fixed-point calls, so a tall area (a 4000-row image: about a
// third of a millisecond) shares them over the run's pool when it has one;
// every entry depends only on the points and slopes, so the table is the
// same either way.
void FillTallEntries(PluginData *data, int32_t first, int32_t end) {
    const int32_t threads = data->threadPool ? PIThreadsGetNumThreads() : 1;
    bool shared = threads > 1 && end - first >= kSharedEntries;
    for (int32_t j = 0; shared && j < threads; ++j)
        shared = PIThreadsGetParamsPtr(data->threadPool, j) != nullptr;
    if (!shared) {
        FillCurveEntries(data, first, end);
        return;
    }
    const int32_t per = (end - first) / threads;
    for (int32_t j = 0; j < threads; ++j) {
        EntryJob *job = (EntryJob *)PIThreadsGetParamsPtr(data->threadPool, j);
        job->data = data;
        job->first = first + j * per;
        job->end = j == threads - 1 ? end : job->first + per;
    }
    PIThreadsDoAll(0, data->threadPool, EntryShare);
}

// Tall path: the points become image rows and negated pixel offsets, and the
// spline fills one entry per row directly.  Rows above the first point and
// below the last hold the end values, as on the short path; the spare
// entries beyond the area were cleared first.
void ComputeTall(PluginData *data) {
    const int32_t height = data->height, count = data->pointCount;
    memset(data->rowOffsets, 0, (size_t)RowOffsetEntries(height) * sizeof(int32_t));
    // Decided on the grid times, before point 1 is rescaled in place.
    const int32_t firstRow = TallPathFirstRow(data->pointTime, count, height);
    for (int32_t i = 0; i < count; ++i) {
        data->pointValue[i] = TallPathValue(data->pointValue[i], height);
        data->pointTime[i] = TallPathTime(data->pointTime[i], i, count, height, firstRow);
    }
    data->activeTable = data->rowOffsets;
    if (!PrepareCurve(data)) return;
    FillTallEntries(data, data->pointTime[data->startIndex],
                    data->pointTime[data->endIndex] + 1);
    HoldCurveEnds(data, 1, height);
}

// Short path: the spline on the grid, resampled linearly at row r + 1's grid
// position (r + 1) x 128 / height, negated and scaled by height / 128.  Grid
// rows outside the end points hold the end values (ComputeGridCurve); the
// table is cleared first so that nothing of an earlier curve is read.
void ComputeShort(PluginData *data) {
    const int32_t height = data->height;
    const Fixed *grid = data->curveTable;
    memset(data->curveTable, 0, sizeof data->curveTable);
    ComputeGridCurve(data);

    const int32_t step = 0x800000 / height;          // 128.0 / height, truncated
    const Fixed scale = (height << 16) / kGridRows;  // height / 128
    for (int32_t i = 1; i <= height; ++i) {
        const int32_t position = step * i;  // at most 128.0
        const int32_t n = FixedWhole(position);
        const Fixed f = position & 0xffff;
        // When f is 0, n may be 128 and the grid has no row 129.
        int64_t blend = FixMul(grid[n], 0x10000 - f);
        if (f != 0) blend += FixMul(grid[n + 1], f);
        data->rowOffsets[i] = FixMul(Saturate(-blend), scale);
    }
    data->activeTable = data->rowOffsets;
}

}  // namespace

Fixed TallPathValue(Fixed value, int32_t height) {
    // -((((value >> 8) x height) / 128) << 8), the division truncating.
    const int64_t pixels = ((int64_t)(value >> 8) * height) / 128;
    return Saturate(-pixels * 256);
}

void ComputeRowOffsets(PluginData *data) {
    // An area of no rows is never handed over; there is nothing to fill.
    if (data->height < 1 || !data->rowOffsets) return;
    if (!CurveIsComputable(data, data->height)) {
        memset(data->rowOffsets, 0, (size_t)RowOffsetEntries(data->height) * sizeof(int32_t));
        data->activeTable = data->rowOffsets;
        data->result = kResultParamError;
        return;
    }
    if (data->height >= kTallPathRows)
        ComputeTall(data);
    else
        ComputeShort(data);
}

void AllocateTables(PluginData *data) {
    const int64_t tableBytes = (int64_t)data->height * 4 + 32;
    const int64_t mapBytes = (int64_t)data->width * ((int64_t)data->rowsPerBand + 2) * 4;
    // A size beyond 32 bits cannot be asked for; it fails like exhausted memory.
    data->rowOffsets =
        tableBytes <= INT32_MAX ? (int32_t *)NewPtrClear((int32_t)tableBytes) : nullptr;
    if (!data->rowOffsets) {
        data->result = kResultNoMemory;
        return;
    }
    ComputeRowOffsets(data);
    data->sourceMap = mapBytes <= INT32_MAX ? (int32_t *)NewPtrClear((int32_t)mapBytes) : nullptr;
    if (!data->sourceMap) {
        ReleaseTables(data);
        data->result = kResultNoMemory;
    }
}

void ReleaseTables(PluginData *data) {
    // activeTable must not be left pointing at a released table.
    if (data->activeTable == data->rowOffsets) data->activeTable = data->curveTable;
    DisposePtr(data->rowOffsets);
    data->rowOffsets = nullptr;
    DisposePtr(data->sourceMap);
    data->sourceMap = nullptr;
}
