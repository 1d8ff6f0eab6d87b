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

int32_t RowOfTime(int32_t t) { return t * gGridRect.bottom / 128; }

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
    const int32_t t = TimeOfRow(gMousePoint.y);
    // A press above the first point occurs only on a played-back curve whose
    // first point lies more than kPointReach below the top; placing the new
    // point after point 0 there would put the times out of order, so such a
    // press inserts nothing (and so starts no drag).
    if (t < data->pointTime[0])
        return;
    DrawCurve(dc, kEraseMode);
    // The new point goes before the first later point; point 0 never moves
    // aside.  When no point after point 0 lies later (a played-back curve
    // whose last time is below 128), it goes after the last one: the press
    // lies more than kPointReach beyond that point, so the times still
    // increase.
    int32_t k = 1;
    while (k < count && t >= data->pointTime[k])
        ++k;
    for (int32_t j = count; j > k; --j) {
        data->pointValue[j] = data->pointValue[j - 1];
        data->pointTime[j] = data->pointTime[j - 1];
    }
    data->pointTime[k] = t;
    data->pointValue[k] = ValueOfColumn(gMousePoint.x);
    data->endIndex = (int16_t)count;
    data->pointCount = (int16_t)(count + 1);
    ComputeCurve(data);
    DrawCurve(dc, kDrawMode);
}

int32_t MovePoint(int16_t i, HDC dc) {
    PluginData *data = gPluginData;
    // The upper clamp first: with the limits crossed the point stays on top.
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
        for (int32_t j = i; j < data->pointCount - 1; ++j) {
            data->pointValue[j] = data->pointValue[j + 1];
            data->pointTime[j] = data->pointTime[j + 1];
        }
        data->pointCount = (int16_t)(data->pointCount - 1);
        data->endIndex = (int16_t)(data->pointCount - 1);
        ComputeCurve(data);
        DrawCurve(dc, kDrawMode);
        return 1;
    }
    DrawCurve(dc, kEraseMode);
    data->pointTime[i] = TimeOfRow(y);
    data->pointValue[i] = ValueOfColumn(x);
    ComputeCurve(data);
    DrawCurve(dc, kDrawMode);
    return 0;
}
