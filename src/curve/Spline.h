// The natural cubic spline through the control points, in 16.16 fixed point.
#pragma once

#include "curve/CurveParams.h"
#include "plugin/PluginData.h"

// True when the points from startIndex to endIndex can be solved and filled
// into a table whose last row is lastRow: 2 to 50 points, 0 <= startIndex <
// endIndex <= pointCount - 1, times strictly increasing within 0..lastRow, and
// no two neighbours more than 32767 rows apart (a span's 16.16 length must
// fit 32 bits).  times is the time array to check (the points' own or a
// rescaled copy).
bool SplinePointsValid(const PluginData *data, const int32_t *times, int32_t lastRow);

// The first of those rules the points break, in the order above, or
// kCurveUsable; *point then names the point whose time breaks a time rule.
CurveRule SplinePointsRule(const PluginData *data, const int32_t *times, int32_t lastRow,
                           int32_t *point);

// Solves the slopes and fills activeTable from T[startIndex] to T[endIndex].
// Does nothing when startIndex >= endIndex, and nothing either when the points
// fail SplinePointsValid for the table in use (the CurveTable, or a
// RowOffsetTable of height + 8 entries).
//
// Entries are the established 32-bit fixed-point arithmetic wherever that stays
// within the 32-bit range; where a step would leave it (steep curves on tall
// areas), the entry is the same formula evaluated without intermediate
// rounding or wrap-around, saturated to the 16.16 range.
void ComputeCurve(PluginData *data);

// ComputeCurve in two steps, so that the entries can be shared out: the
// slopes and the spline's span (false, with nothing written, where
// ComputeCurve does nothing), then the entries y in first .. end - 1 that lie
// within T[startIndex] .. T[endIndex].  Any split of the rows gives the
// table ComputeCurve gives.
bool PrepareCurve(PluginData *data);
void FillCurveEntries(PluginData *data, int32_t first, int32_t end);

// After a fill: the rows top .. bottom of activeTable above T[startIndex]
// take that row's entry, and those below T[endIndex] take that one's, so a
// curve whose end points lie inside the area holds its end values up to the
// area's edges (the same on the grid and on image rows).  Nothing changes
// for a curve that spans top .. bottom.
void HoldCurveEnds(PluginData *data, int32_t top, int32_t bottom);

// The curve on the grid, as the dialog draws it and short areas resample it:
// activeTable becomes the CurveTable, ComputeCurve fills it, and grid rows
// 1 .. 128 outside the end points hold the end values.  Row 0 lies above the
// grid's first row and is left as it was.  Does nothing more than point
// activeTable at the CurveTable where ComputeCurve does nothing.
void ComputeGridCurve(PluginData *data);
