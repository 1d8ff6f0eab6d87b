// Curve editing on the grid (Editing.h).
#include "dialog/Editing.h"

#include "curve/Spline.h"
#include "dialog/DialogState.h"
#include "dialog/Drawing.h"

int32_t TimeOfRow(int32_t y) { return y * 128 / gGridRect.bottom; }

Fixed ValueOfColumn(int32_t x) {
    const int32_t units = x * 128 / gGridRect.right - 64;
    return (Fixed)((uint32_t)units << 16);
}

// The product in 64 bits: the same as 32-bit arithmetic for every time on
// the grid, and defined for the stray times of a played-back curve's unused
// points.
int32_t RowOfTime(int32_t t) { return (int32_t)((int64_t)t * gGridRect.bottom / 128); }

void UnpackPosition(LPARAM position, POINT *point) {
    point->x = (int16_t)LOWORD(position);
    point->y = (int16_t)HIWORD(position);
}

int16_t HitTest(int32_t y) {
    const PluginData *data = gPluginData;
    const int32_t t = TimeOfRow(y);
    for (int16_t i = 0; i < data->pointCount; ++i) {
        const int16_t d = (int16_t)((uint16_t)data->pointTime[i] - (uint16_t)t);
        if (d > -(kPointReach + 1) && d < kPointReach + 1)
            return i;
    }
    return -1;
}

void ComputeDragLimits(int16_t i) {
    const PluginData *data = gPluginData;
    if (i == 0) {
        gDragLimit.top = gGridRect.top;
        gDragLimit.bottom = 0;
    } else if (i == data->pointCount - 1) {
        gDragLimit.top = gGridRect.bottom;
        gDragLimit.bottom = gGridRect.bottom;
    } else {
        gDragLimit.top = RowOfTime(data->pointTime[i - 1] + kPointSpacing);
        gDragLimit.bottom = RowOfTime(data->pointTime[i + 1] - kPointSpacing);
    }
}

void InsertPoint(HDC dc) {
    PluginData *data = gPluginData;
    const int32_t count = data->pointCount;
    const int32_t s = data->startIndex, e = data->endIndex;
    const int32_t t = TimeOfRow(gMousePoint.y);
    // A press above the spline's first point occurs only on a played-back
    // curve whose first point lies more than kPointReach below the top;
    // placing the new point after it would put the times out of order, so
    // such a press inserts nothing (and so starts no drag).
    if (t < data->pointTime[s])
        return;
    DrawCurve(dc, kEraseMode);
    // The new point goes before the first later point of the spline; the
    // first point never moves aside.  When no point of the spline lies later
    // (a played-back curve whose last time is below 128), it goes right after
    // the last one and becomes the spline's end: the press lies more than
    // kPointReach beyond that point, so the times still increase.  On the
    // editor's own curves (startIndex 0, endIndex the last point) this is the
    // first later point of the whole list, and endIndex becomes the last.
    int32_t k = s + 1;
    while (k <= e && t >= data->pointTime[k])
        ++k;
    for (int32_t j = count; j > k; --j) {
        data->pointValue[j] = data->pointValue[j - 1];
        data->pointTime[j] = data->pointTime[j - 1];
    }
    data->pointTime[k] = t;
    data->pointValue[k] = ValueOfColumn(gMousePoint.x);
    data->endIndex = (int16_t)(e + 1);
    data->pointCount = (int16_t)(count + 1);
    ComputeGridCurve(data);
    DrawCurve(dc, kDrawMode);
}

namespace {

// Removes point i.  The indices keep naming the same points of the spline:
// on the editor's own curves endIndex becomes the new last point; the unused
// points that only played-back curves have are simply dropped.
void DeletePoint(PluginData *data, int32_t i) {
    for (int32_t j = i; j < data->pointCount - 1; ++j) {
        data->pointValue[j] = data->pointValue[j + 1];
        data->pointTime[j] = data->pointTime[j + 1];
    }
    data->pointCount = (int16_t)(data->pointCount - 1);
    if (i < data->startIndex)
        data->startIndex = (int16_t)(data->startIndex - 1);
    if (i < data->endIndex)
        data->endIndex = (int16_t)(data->endIndex - 1);
}

// The time point i takes for row y, which the drag limits have clamped.  A
// point of the spline stays strictly between its neighbours in time, so that
// an edit can never make a curve the filter refuses:
//   - where the limits cross (neighbours less than about 2 x kPointSpacing
//     apart, as on a played-back curve of close points), the row cannot lie
//     kPointSpacing inside both, and the point keeps its time;
//   - a row whose time would reach a neighbour anyway (the truncating
//     conversions on a grid of very few rows) is refused the same way.
// The spline's first point stays at time 0 or later and its last at 128 or
// earlier; points outside startIndex..endIndex, which nothing reads, only stay
// on the grid.
int32_t DraggedTime(const PluginData *data, int16_t i, int32_t y) {
    const int32_t s = data->startIndex, e = data->endIndex;
    const int32_t kept = data->pointTime[i];
    if ((int16_t)gDragLimit.top > (int16_t)gDragLimit.bottom)
        return kept;
    const int32_t before = i > s && i <= e ? data->pointTime[i - 1] : -1;
    const int32_t after = i >= s && i < e ? data->pointTime[i + 1] : kGridRows + 1;
    const int32_t t = TimeOfRow(y);
    return t > before && t < after ? t : kept;
}

}  // namespace

int32_t MovePoint(int16_t i, HDC dc) {
    PluginData *data = gPluginData;
    // The upper clamp first: with the limits crossed the row stays on top
    // (and DraggedTime keeps the point's time).
    int32_t y = gMousePoint.y;
    if (y > (int16_t)gDragLimit.bottom)
        y = (int16_t)gDragLimit.bottom;
    if (y < (int16_t)gDragLimit.top)
        y = (int16_t)gDragLimit.top;
    const int32_t x = gMousePoint.x;
    const int32_t half = gGridRect.right / 2;
    const int32_t off = x - half;
    if (off > half || off < -half) {
        // Pulled out sideways: the ends stay, any other point is deleted.
        if (i == data->startIndex || i == data->endIndex)
            return 1;
        DrawCurve(dc, kEraseMode);
        DeletePoint(data, i);
        ComputeGridCurve(data);
        DrawCurve(dc, kDrawMode);
        return 1;
    }
    DrawCurve(dc, kEraseMode);
    data->pointTime[i] = DraggedTime(data, i, y);
    data->pointValue[i] = ValueOfColumn(x);
    ComputeGridCurve(data);
    DrawCurve(dc, kDrawMode);
    return 0;
}
