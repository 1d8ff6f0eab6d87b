// Band processing: the SourceMap rows on the pool's threads, then one
// resampler call per plane for the whole band, then the next band's requests.
#include "engine/Band.h"

#include <limits.h>

#include "host/PluginLib.h"

namespace {

const int32_t kColumn = 0x10000;  // one column in 16.16
const int32_t kMaxColumns = 32767;  // the resampler takes 16-bit widths
const int32_t kInterpolateMode = 2;

// Table entry of a working-area row.  Row r reads entry r + 1; a row outside
// the table (a proxy placed lower than its whole-factor position) reads the
// nearest entry the table holds.
Fixed RowOffset(const PluginData *data, int32_t row) {
    const int32_t last = data->activeTable == data->curveTable ? kGridRows : data->height + 7;
    int32_t index = row + 1;
    if (index < 1) index = 1;
    if (index > last) index = last;
    return data->activeTable[index];
}

// Wrap around: map[x] = (offset + x columns) modulo W, in 0..W - 1.  The
// positions step by one column and wrap exactly once per row (W is the row's
// width), so the row is two ascending runs and nothing is divided per pixel.
void FillWrapRow(int32_t *map, int32_t width, Fixed offset) {
    const int64_t W = (int64_t)width * kColumn;
    int64_t start = offset % W;  // the remainder takes the offset's sign
    if (start < 0) start += W;
    // Columns before the wrap: those with start + x columns < W.
    const int32_t beforeWrap = (int32_t)((W - start + kColumn - 1) / kColumn);
    const int32_t first = (int32_t)start;  // < W <= 32767 columns: fits
    for (int32_t x = 0; x < beforeWrap; ++x) map[x] = first + x * kColumn;
    // The run's last position can fall between the last column and W, where
    // wrapping around would blend the last column with column 0; the
    // resampler knows nothing of wrapping and clamps it to the last column.
    // A position nearer to W than to the last column takes column 0 instead,
    // so a shift a hair short of whole columns (as the spline leaves a
    // constant curve) still rolls the row exactly; a genuinely fractional
    // position there gets its nearer sample.
    int32_t &seam = map[beforeWrap - 1];
    if ((int64_t)W - seam < kColumn / 2) seam = 0;
    const int32_t wrapped = (int32_t)(start - W) + beforeWrap * kColumn;  // in 0..65535
    for (int32_t x = beforeWrap; x < width; ++x) map[x] = wrapped + (x - beforeWrap) * kColumn;
}

// Repeat edge pixels: map[x] = offset + x columns, not reduced; the resampler
// clamps positions outside the row to its edge samples.  A position beyond
// the signed 32-bit range saturates at INT32_MAX: it lies right of the last
// column either way, so the resampler gives the last column's sample as it
// would for the exact position.  Positions only grow along a row, so the
// lower limit is never passed.
void FillRepeatRow(int32_t *map, int32_t width, Fixed offset) {
    int32_t inRange = width;
    if ((int64_t)offset + (int64_t)(width - 1) * kColumn > INT32_MAX)
        inRange = (int32_t)(((int64_t)INT32_MAX - offset) / kColumn) + 1;
    for (int32_t x = 0; x < inRange; ++x) map[x] = offset + x * kColumn;
    for (int32_t x = inRange; x < width; ++x) map[x] = INT32_MAX;
}

// Fills the BandJob of every pool thread; false, with no job touched, when
// the pool has no block for one of them (no pool at all).
bool SplitBand(PluginData *data, int32_t bandRows, int32_t firstRow) {
    int32_t threads = PIThreadsGetNumThreads();
    if (threads < 1) threads = 1;
    for (int32_t j = 0; j < threads; ++j)
        if (!PIThreadsGetParamsPtr(data->threadPool, j)) return false;
    const int16_t perThread = (int16_t)(bandRows / threads);
    for (int32_t j = 0; j < threads; ++j) {
        BandJob *job = (BandJob *)PIThreadsGetParamsPtr(data->threadPool, j);
        job->data = data;
        job->map = data->sourceMap + (int64_t)j * perThread * data->width;
        job->firstRow = firstRow + j * perThread;
        job->endRow = job->firstRow + perThread;
        if (j == threads - 1) job->endRow += bandRows % threads;  // the remainder
    }
    return true;
}

// The next band's requests, or empty requests once the area is done.
void MoveRequestsOn(PluginData *data) {
    HostParamBlock *host = data->host;
    Rect16 &out = host->outTileRect;
    if (out.bottom == host->areaRect.bottom) {
        const Rect16 empty = {0, 0, 0, 0};
        host->inTileRect = empty;
        host->outTileRect = empty;
        if (host->maskAvailable) host->maskTileRect = empty;
        return;
    }
    // Formed in 32 bits and cut at the area's bottom before it is stored, so
    // a band near the 16-bit limit cannot wrap to a negative row.
    int32_t bottom = (int32_t)out.bottom + data->rowsPerBand;
    if (bottom > host->areaRect.bottom) bottom = host->areaRect.bottom;
    out.top = (int16_t)(out.top + data->rowsPerBand);
    out.bottom = (int16_t)bottom;
    host->inTileRect = out;
}

}  // namespace

void PI_CALL BandRowProcedure(void *block, int32_t threadIndex) {
    const BandJob *job = (const BandJob *)block;
    const PluginData *data = job->data;
    // A block this band did not fill (the pool has more threads than it
    // reported) is still zero: no rows.  A row of no columns has no map.
    if (!data || data->width < 1) return;
    const bool reports = (int16_t)threadIndex == 0 && !data->dialogPending &&
                         data->host->progressCallback;
    const int32_t width = data->width;
    int32_t *map = job->map;
    for (int32_t row = job->firstRow; row < job->endRow; ++row, map += width) {
        if (reports) data->host->progressCallback(row, data->height);
        const Fixed offset = RowOffset(data, row);
        if (data->edgeMode == 0)
            FillWrapRow(map, width, offset);
        else
            FillRepeatRow(map, width, offset);
    }
}

void ProcessOneBand(PluginData *data) {
    HostParamBlock *host = data->host;
    if (!data->dialogPending && host->abortCallback && host->abortCallback()) {
        data->result = kResultStop;
        return;
    }
    if (!host->inPixels || !host->outPixels) return;

    const int16_t inPlanes = (int16_t)(host->inLastPlane - host->inFirstPlane + 1);
    const int16_t outPlanes = (int16_t)(host->outLastPlane - host->outFirstPlane + 1);
    const int32_t rate = FixedWhole(host->inSampleRate);
    const int32_t areaTop = rate != 0 ? host->areaRect.top / rate : host->areaRect.top;
    const int32_t bandRows = RectHeight(host->outTileRect);

    // Buffers missing after a failed allocation: nothing can be mapped.
    if (!data->sourceMap || !data->activeTable) {
        data->result = kResultNoMemory;
        return;
    }
    // The SourceMap holds rowsPerBand + 2 rows of width entries; a band or a
    // row that does not fit it is refused rather than written past its end.
    if (data->width < 1 || data->width > kMaxColumns || bandRows < 0 ||
        bandRows > data->rowsPerBand + 2) {
        data->result = kResultParamError;
        return;
    }
    // Without a pool there is no thread to fill the map.
    if (!SplitBand(data, bandRows, host->outTileRect.top - areaTop)) {
        data->result = kResultNoMemory;
        return;
    }
    PIThreadsDoAll(0, data->threadPool, BandRowProcedure);

    for (int32_t p = 0; p < outPlanes; ++p)
        Interpolate1D(host, data->sourceMap, host->inPixels + p, host->outPixels + p, bandRows,
                      (int16_t)data->width, host->inRowBytes, inPlanes, host->outRowBytes,
                      outPlanes, 0, (int16_t)data->width, kInterpolateMode);

    if (!data->dialogPending) MoveRequestsOn(data);
}
