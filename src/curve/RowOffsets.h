// The RowOffsetTable (one negated 16.16 pixel offset per row) and the engine's
// two buffers.
//
// Rows of the working area map onto the curve grid like this (height h):
//
//   grid row  0 ........ 1 ............................ 128
//   table     entry 0    entry 1 = area row 0 ...  entry h = area row h - 1
//
// Tall areas (h >= 128) evaluate the spline at every image row: the points'
// times become image rows, grid row t row t x h / 128 (entry t x h / 128),
// except that a point 0 on the top row (time 0 or 1) is pinned to entry 1
// and a last point on row 128 to entry h + 1; TallPathFirstRow says when
// point 0 takes entry 0 instead.
// Short areas evaluate it on the grid and resample the grid linearly.
// Both map grid row t onto about the same entry, t x h / 128, and on both the
// rows above the curve's first point and below its last hold the values at
// those points: a curve from row 0 to row 64 shifts the lower half of any
// area by its value at row 64.
#pragma once

#include "plugin/PluginData.h"

enum {
    // Areas at least this tall take the tall path.
    kTallPathRows = kGridRows,
    // Tallest area the curve is computed for: its pinned last time, 32768,
    // is the longest span whose 16.16 length (span << 16) still fits.
    kMaxAreaRows = 32767,
};

// Row of point 0 on the tall path: row 1, as the rescaling pins it, except
// where point 1 is an interior point that rescales onto row 1 as well.  That
// happens only for a point 1 at grid time 1 on areas of 128 to 255 rows
// (1 x height / 128 truncates to 1 there, and to 2 or more from 256 rows on),
// a curve the grid rules accept but whose first span would have no length.
// There point 0 takes row 0, the entry above the area that the engine never
// reads, so the span keeps one row and point 1 gives the area's first row its
// value.  Every other curve and height keeps the pin on row 1, and so every
// curve that passes the grid rules gives strictly increasing rows: interior
// points rescale at least one row apart (height / 128 >= 1), the last one at
// most to height - 1, below the pinned last row height + 1.
static inline int32_t TallPathFirstRow(const int32_t *times, int32_t pointCount,
                                       int32_t height) {
    if (pointCount > 2 && ((int64_t)times[1] * height) / 128 <= 1) return 0;
    return 1;
}

// Time of point i after the tall path's rescaling to an area of height rows;
// firstRow is TallPathFirstRow of the same points.  Only a point 0 on the
// top row and a last point on the bottom row are pinned: an end point inside
// the area keeps its own row, so that the rows beyond it hold its value as on
// the short path instead of the curve being stretched over the area.
static inline int32_t TallPathTime(int32_t time, int32_t i, int32_t pointCount, int32_t height,
                                   int32_t firstRow) {
    if (i == 0 && time <= 1) return firstRow;
    if (i == pointCount - 1 && time >= kGridRows) return height + 1;
    return (int32_t)(((int64_t)time * height) / 128);
}

// Value of a point after the tall path's rescaling: negated pixels with 8
// fraction bits kept, saturated to the 16.16 range (only played-back values
// far outside the grid reach the limit).
Fixed TallPathValue(Fixed value, int32_t height);

// Allocates the RowOffsetTable and the SourceMap for height, width and
// rowsPerBand, computing the row offsets in between; -108 on failure, with
// neither buffer held.
void AllocateTables(PluginData *data);

// Fills the RowOffsetTable from the curve for the current height (tall or
// short path); leaves activeTable at the RowOffsetTable.  Rows outside the
// curve's end points hold the end values.  A curve that fails CurveIsComputable is not
// computed: the table is left at zero and result is -50.
void ComputeRowOffsets(PluginData *data);

// Releases both buffers; each pointer is null afterwards.
void ReleaseTables(PluginData *data);
