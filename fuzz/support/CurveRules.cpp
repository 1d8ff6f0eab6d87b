#include "CurveRules.h"

#include "curve/RowOffsets.h"

namespace {

const int32_t kMostPoints = 50;
const int32_t kLastGridRow = 128;
const int32_t kTallFrom = 128;
const int32_t kTallestArea = kMaxAreaRows;

}  // namespace

int32_t RescaledRow(const CurveParams &curve, int32_t i, int32_t height) {
    // Point 0 on the top row (0 or 1) is pinned to row 1, except where an
    // interior point 1 lands on row 1 too (grid time 1 on 128 to 255 rows):
    // it then takes row 0, so that the first span keeps one row.  A last
    // point on row 128 is pinned to row height + 1.  End points elsewhere
    // rescale as the others do.
    if (i == 0 && curve.pointTime[0] <= 1)
        return curve.pointCount > 2 && (int64_t)curve.pointTime[1] * height / kLastGridRow <= 1 ? 0 : 1;
    if (i == curve.pointCount - 1 && curve.pointTime[i] >= kLastGridRow) return height + 1;
    return (int32_t)((int64_t)curve.pointTime[i] * height / kLastGridRow);
}

bool CurveRulesHold(const CurveParams &curve, int32_t height) {
    const int32_t n = curve.pointCount, s = curve.startIndex, e = curve.endIndex;
    if (n < 2 || n > kMostPoints) return false;
    // Keeps the reads below within the counted points, with at least one span.
    if (s < 0 || e > n - 1 || s >= e) return false;
    for (int32_t i = s; i <= e; ++i) {
        const int32_t t = curve.pointTime[i];
        if (t < 0 || t > kLastGridRow) return false;
        if (i > s && t <= curve.pointTime[i - 1]) return false;
    }
    if (height > kTallestArea) return false;
    if (height < kTallFrom) return true;
    for (int32_t i = s + 1; i <= e; ++i) {
        const int32_t span = RescaledRow(curve, i, height) - RescaledRow(curve, i - 1, height);
        // Two points at height 32767 just fit: 32768 - 1 = 32767.
        if (span <= 0 || span > kTallestArea) return false;
    }
    return true;
}

// Uses both indices unchecked, so CurveRulesHold must have passed first.
void SplineRows(const CurveParams &curve, int32_t height, int32_t *first, int32_t *last) {
    if (height < kTallFrom) {
        *first = curve.pointTime[curve.startIndex];
        *last = curve.pointTime[curve.endIndex];
    } else {
        *first = RescaledRow(curve, curve.startIndex, height);
        *last = RescaledRow(curve, curve.endIndex, height);
    }
}
