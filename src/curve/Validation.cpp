// The one check a curve passes before the spline or the row offsets run.
//
// Played-back settings are written as delivered, so a curve may hold any
// count, indices and times.  The rule, for an area of height rows:
//   - 2 <= pointCount <= 50 and 0 <= startIndex < endIndex <= pointCount - 1;
//   - the times of the points startIndex..endIndex lie in 0..128 and strictly
//     increase (points outside that range are never read);
//   - for height >= 128 (the tall path), the same points' times after the
//     rescaling to image rows (ends on the top and bottom rows pinned,
//     TallPathFirstRow) still strictly increase.  With the pins as TallPathFirstRow sets them this
//     follows from the grid rules, so every curve that passes them filters at
//     every height; the check stays so that the rows the spline is run on
//     are the ones checked;
//   - height is at most 32767, the tallest area whose pinned last row (32768)
//     still gives spans that fit 16.16.
// Heights below 1 check the grid rules only (nothing is computed for them).
// Curves made by the editor always pass: their first time is 0 or 1, their
// last 128, and interior points keep several rows from their neighbours.
//
// Rows the spline does not reach (a first time above 1, a last time below
// 128, or startIndex above 0) are allowed: on both paths they hold the value
// of the nearer end point.  An end point inside the area is not pinned, and
// rescales like an interior point: strictly increasing rows again.
#include "curve/CurveParams.h"
#include "curve/RowOffsets.h"
#include "curve/Spline.h"

CurveRefusal CheckCurve(const PluginData *data, int32_t height) {
    CurveRefusal why;
    if (height > kMaxAreaRows) {
        why.rule = kCurveAreaTooTall;
        return why;
    }
    why.rule = SplinePointsRule(data, data->pointTime, kGridRows, &why.point);
    if (why.rule != kCurveUsable || height < kTallPathRows) return why;

    // SplinePointsRule has checked the count and indices, so the copy stays
    // within the arrays; entries outside startIndex..endIndex are not read.
    int32_t rescaled[kMaxPoints] = {};
    const int32_t firstRow = TallPathFirstRow(data->pointTime, data->pointCount, height);
    for (int32_t i = data->startIndex; i <= data->endIndex; ++i)
        rescaled[i] =
            TallPathTime(data->pointTime[i], i, data->pointCount, height, firstRow);
    why.rule = SplinePointsRule(data, rescaled, height + 1, &why.point);
    if (why.rule != kCurveUsable) {
        why.tallPath = true;
        why.rows[0] = why.point > data->startIndex ? rescaled[why.point - 1] : 0;
        why.rows[1] = rescaled[why.point];
    }
    return why;
}

bool CurveIsComputable(const PluginData *data, int32_t height) {
    return CheckCurve(data, height).rule == kCurveUsable;
}
