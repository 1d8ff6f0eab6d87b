#include "run/Requests.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "host/Selectors.h"
#include "run/HostErrors.h"

namespace {

// Host-private fields of the parameter block in which the mask pixels of
// maskTileRect are delivered (the filter does not read them).
const size_t kMaskPixelsOffset = 104;                                 // pointer
const size_t kMaskRowBytesOffset = kMaskPixelsOffset + sizeof(void *);  // signed 32-bit

// Widens [*top, *bottom) to the image rows that a request's rows stand for.
void CoverRows(const Rect16 &r, int32_t rate, int32_t height, int32_t *top, int32_t *bottom) {
    if (RectEmpty(r))
        return;
    *top = std::min<int32_t>(*top, (int32_t)std::min<int64_t>((int64_t)r.top * rate, height - 1));
    *bottom = std::max<int32_t>(
        *bottom, (int32_t)std::min<int64_t>((int64_t)(r.bottom - 1) * rate, height - 1) + 1);
}

// Delivers the mask pixels of the current request, or none, into the
// block's host-private fields.
int16_t DeliverMask(RunState &run) {
    HostParamBlock &b = run.block;
    const RunRequest &q = *run.request;
    uint8_t *maskPixels = nullptr;
    int32_t maskRowBytes = 0;
    if (q.mask && b.maskAvailable && !RectEmpty(b.maskTileRect)) {
        const int32_t maskRate = WholeRate(b.maskSampleRate);
        if (!CheckRequest("mask", b.maskTileRect, 0, 0, maskRate, *q.mask, &run.error))
            return kHostBadRequest;
        if (!Deliver(&run.maskWindow, "mask", b.maskTileRect, 0, 0, maskRate, &run.mask,
                     &run.error))
            return kHostNoAddressSpace;
        maskPixels = run.mask.pixels;
        maskRowBytes = run.mask.rowBytes;
    }
    memcpy((uint8_t *)&b + kMaskPixelsOffset, &maskPixels, sizeof maskPixels);
    memcpy((uint8_t *)&b + kMaskRowBytesOffset, &maskRowBytes, sizeof maskRowBytes);
    return 0;
}

// Before the rows top .. bottom - 1 are asked for: rows above top are
// finished once a filter that keeps its rows in order asks for them, and a
// request that reaches back above rows told finished is refused, since the
// front end may have given them back.
int16_t FinishRowsAbove(RunState &run, int32_t top) {
    if (!run.tellsFinished)
        return 0;
    if (top < run.finishedRow) {
        run.error = "the filter asked for rows from " + std::to_string(top) +
                    " on after it had finished with the rows above " +
                    std::to_string(run.finishedRow);
        return kHostBadRequest;
    }
    if (top > run.finishedRow) {
        run.request->rowsFinished(run.request->supplyContext, top);
        run.finishedRow = top;
    }
    return 0;
}

// The destination rows [*top, *bottom) that the current request's tile
// covers in every column and plane at full size, where the filter writes
// such tiles whole; none (*top == *bottom) otherwise.
void WholeRows(const RunState &run, int32_t rate, int32_t *top, int32_t *bottom) {
    const HostParamBlock &b = run.block;
    const MappedImage &dest = *run.request->dest;
    *top = *bottom = 0;
    if (!run.tellsWhole || rate != 1 || RectEmpty(b.outTileRect) || b.outTileRect.left != 0 ||
        b.outTileRect.right != dest.width || b.outFirstPlane != 0 ||
        b.outLastPlane != dest.channels - 1)
        return;
    *top = b.outTileRect.top;
    *bottom = b.outTileRect.bottom;
}

}  // namespace

int16_t DeliverRequests(RunState &run) {
    HostParamBlock &b = run.block;
    const RunRequest &q = *run.request;
    const int32_t rate = WholeRate(b.inSampleRate);
    run.sampled = rate != 1 || WholeRate(b.maskSampleRate) != 1;
    b.inPixels = b.outPixels = nullptr;
    b.inRowBytes = b.outRowBytes = 0;
    if ((!RectEmpty(b.inTileRect) &&
         !CheckRequest("source", b.inTileRect, b.inFirstPlane, b.inLastPlane, rate, *q.source,
                       &run.error)) ||
        (!RectEmpty(b.outTileRect) &&
         !CheckRequest("destination", b.outTileRect, b.outFirstPlane, b.outLastPlane, rate,
                       *q.dest, &run.error)))
        return kHostBadRequest;
    if (q.supplyRows) {
        int32_t top = q.source->height, bottom = 0;
        CoverRows(b.inTileRect, rate, q.source->height, &top, &bottom);
        CoverRows(b.outTileRect, rate, q.source->height, &top, &bottom);
        if (top < bottom) {
            const int16_t code = FinishRowsAbove(run, top);
            if (code != 0)
                return code;
        }
        int32_t wholeTop = 0, wholeBottom = 0;
        WholeRows(run, rate, &wholeTop, &wholeBottom);
        if (top < bottom && !q.supplyRows(q.supplyContext, top, bottom, wholeTop, wholeBottom)) {
            run.callbacks.abortedByHost = true;
            return kResultStop;
        }
    }
    if (!RectEmpty(b.inTileRect)) {
        if (!Deliver(&run.source, "source", b.inTileRect, b.inFirstPlane, b.inLastPlane, rate,
                     &run.in, &run.error))
            return kHostNoAddressSpace;
        b.inPixels = run.in.pixels;
        b.inRowBytes = run.in.rowBytes;
    }
    if (!RectEmpty(b.outTileRect)) {
        if (!Deliver(&run.dest, "destination", b.outTileRect, b.outFirstPlane, b.outLastPlane, rate,
                     &run.out, &run.error))
            return kHostNoAddressSpace;
        b.outPixels = run.out.pixels;
        b.outRowBytes = run.out.rowBytes;
    }
    return DeliverMask(run);
}

int16_t KeepResults(RunState &run) {
    if (!run.block.outPixels)
        return 0;
    if (!TakeBack(&run.dest, run.out, &run.error))
        return kHostNoAddressSpace;
    if (run.request->mask &&
        !BlendWithMask(&run.dest, &run.source, &run.maskWindow, run.out, &run.error))
        return kHostNoAddressSpace;
    return 0;
}

void ReleaseTiles(RunState &run) {
    ReleaseTile(&run.in);
    ReleaseTile(&run.out);
    ReleaseTile(&run.mask);
}

void CloseWindows(RunState &run) {
    for (ImageWindow *window : {&run.source, &run.dest, &run.maskWindow})
        CloseWindow(window);
}
