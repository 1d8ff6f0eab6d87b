// Drawing onto the grid control: a dotted quarter grid in a black frame, the
// curve as a polyline through the CurveTable and a small square at every
// control point.  Changes are drawn incrementally: the old curve is painted
// over in the background colour (erase mode, which also redraws the grid),
// then the new one is drawn (draw mode).
//
// W = gGridRect.right and H = gGridRect.bottom are the grid's measures; the
// curve comes from gPluginData.  Curve units map to pixels in 32-bit integer
// arithmetic, divisions truncating toward zero:
//   column of a 16.16 value v:  ((v >> 16) + 64) * W / 128  (-64 on 0, +64 on W)
//   row of CurveTable entry i:  i * H / 128                 (entry 128 on H)
#pragma once

#include <windows.h>
#include <stdint.h>

enum DrawMode {
    kDrawMode = 13,   // window-text colour
    kEraseMode = 4,   // button-face colour, then the grid again
};

// Paints the window's client rectangle in one colour (the context's
// background colour is left at it).
void FillWindow(HWND window, HDC dc, COLORREF colour);

// The dotted grid lines at the quarters and the one-pixel black frame.
void DrawGrid(HDC dc);

// The curve and its points in draw or erase mode.  Leaves a clip region of
// (1, 1)..(W - 1, H - 1) selected, so nothing it draws reaches the frame.
void DrawCurve(HDC dc, int32_t mode);

// The pixel column of a 16.16 value and the pixel row of a table entry.
int32_t ColumnOfValue(int32_t value, int32_t width);
int32_t RowOfEntry(int32_t entry, int32_t height);

// The rectangle (right and bottom exclusive) of control point i's square,
// cut at the grid's edges; empty or inverted when the point lies far out.
RECT PointSquare(int32_t i);
