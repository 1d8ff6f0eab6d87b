// The rules a curve must keep before the filter may compute it, written here
// a second time, apart from the filter's own validation, so that the targets
// can hold the filter's verdict against them:
//   - 2 to 50 points, and 0 <= startIndex < endIndex <= pointCount - 1;
//   - the times of the points startIndex..endIndex in 0..128, strictly rising;
//   - on areas of 128 rows or more, where the times become image rows (the
//     first point pinned to row 1 when it lies on grid row 0 or 1, the last to
//     row height + 1 when it lies on grid row 128, the others time x height /
//     128), those rows strictly rising too, and no two
//     neighbours more than 32767 rows apart (a span's 16.16 length must fit
//     32 bits);
//   - an area of at most 32767 rows.
#pragma once

#include <stdint.h>

#include "curve/CurveParams.h"

bool CurveRulesHold(const CurveParams &curve, int32_t height);

// The image row a point's time becomes on an area of 128 rows or more.
int32_t RescaledRow(const CurveParams &curve, int32_t i, int32_t height);

// The rows of the table the spline writes on an area of this height: the
// grid rows (short areas) or image rows (tall ones) of the points startIndex
// and endIndex.  Only for curves that keep the rules.
void SplineRows(const CurveParams &curve, int32_t height, int32_t *first, int32_t *last);
