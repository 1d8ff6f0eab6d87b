// The curve editing operations behind the mouse on the grid: unpack a mouse
// position, find the point under it, insert a point, hold the dragged point
// between its neighbours, and move it or delete it by pulling it out
// sideways.  They edit the curve in gPluginData; every change erases the old
// curve, recomputes the spline and draws the new one through the caller's
// drawing context.
//
// Grid pixels and curve units convert in 32-bit integer arithmetic with
// divisions truncating toward zero (W, H: the grid's measures):
//   time of a row:     y * 128 / H
//   value of a column: (x * 128 / W - 64) << 16  (whole grid units)
//   row of a time:     t * H / 128
#pragma once

#include <windows.h>
#include <stdint.h>

#include "host/HostTypes.h"

enum {
    kPointReach = 4,    // time units either side of a point that a press picks it from
    kPointSpacing = 5,  // time units a dragged point keeps from its neighbours
};

int32_t TimeOfRow(int32_t y);
Fixed ValueOfColumn(int32_t x);
int32_t RowOfTime(int32_t t);

// x from the low and y from the high 16 bits of a mouse message's second
// parameter, each signed.
void UnpackPosition(LPARAM position, POINT *point);

// The first point (in index order) whose time lies within kPointReach of the
// row's time, or -1.  Only the row counts.
int16_t HitTest(int32_t y);

// gDragLimit.top and .bottom for point i: row 0 for the first point, row H
// for the last, else the rows kPointSpacing time units inside its neighbours.
void ComputeDragLimits(int16_t i);

// Inserts a point at gMousePoint, after the last point of the spline whose
// time lies below the press's, and makes the spline one point longer.  A
// press above the spline's first point inserts nothing.  The caller has made
// sure that no point is within reach and that fewer than 50 points exist.
void InsertPoint(HDC dc);

// Moves point i to gMousePoint, held within gDragLimit; a pointer beyond
// either side of the grid deletes the point instead (the first and last
// points of the spline refuse and stay).  Nonzero when the drag has ended.
// A point never reaches or passes a neighbour in time: where the limits
// cross it moves sideways only.  So no sequence of edits leaves a curve that
// CurveIsComputable refuses, if the curve passed it to begin with.
int32_t MovePoint(int16_t i, HDC dc);
