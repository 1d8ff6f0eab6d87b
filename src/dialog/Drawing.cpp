// Grid and curve drawing on the grid control (Drawing.h).
#include "dialog/Drawing.h"

#include "dialog/DialogState.h"

namespace {

const COLORREF kGridColour = RGB(127, 127, 127);
const int kTextColour = COLOR_WINDOWTEXT;  // system colour 8
const int kFaceColour = COLOR_BTNFACE;     // system colour 15

}  // namespace

int32_t ColumnOfValue(int32_t value, int32_t width) {
    return ((value >> 16) + 64) * width / 128;  // >> 16 rounds a negative fraction down
}

int32_t RowOfEntry(int32_t entry, int32_t height) { return entry * height / 128; }

// A 5-pixel span from `start`, cut at 0 and at `limit`.
static void CutSpan(int32_t *start, int32_t *length, int32_t limit) {
    *length = 5;
    if (*start < 0) {
        *length = *start + 5;
        *start = 0;
    } else if (*start + 5 > limit) {
        *length = limit - *start;
    }
}

RECT PointSquare(int32_t i) {
    const PluginData *data = gPluginData;
    const int32_t W = gGridRect.right, H = gGridRect.bottom;
    // The square's top lies three grid rows above the point's row; t - 3 is
    // formed on the time's low 16 bits.  Its sides lie two pixels either
    // side of the point's column.
    int32_t top = (int32_t)(int16_t)(data->pointTime[i] - 3) * H / 128, height;
    CutSpan(&top, &height, H);
    const int32_t m = (int16_t)((data->pointValue[i] >> 16) + 64);
    int32_t left = m * W / 128 - 2, width;
    CutSpan(&left, &width, W);
    RECT square = {left, top, left + width, top + height};
    return square;
}

void FillWindow(HWND window, HDC dc, COLORREF colour) {
    SetBkColor(dc, colour);
    RECT client;
    GetClientRect(window, &client);
    // Opaque text output of no characters paints the rectangle in the
    // background colour.
    ExtTextOutW(dc, 0, 0, ETO_OPAQUE, &client, nullptr, 0, nullptr);
}

void DrawGrid(HDC dc) {
    const int32_t W = gGridRect.right, H = gGridRect.bottom;
    HPEN pen = CreatePen(PS_DOT, 1, kGridColour);
    HGDIOBJ previous = SelectObject(dc, pen);
    // The quarter step is truncated once; lines stop a pixel short of their
    // end points, as the system draws lines.
    const int32_t rowStep = H / 4;
    for (int32_t k = 1; k <= 3; ++k) {
        const int16_t y = (int16_t)(k * rowStep);
        MoveToEx(dc, 0, y, nullptr);
        LineTo(dc, W, y);
    }
    const int32_t columnStep = W / 4;
    for (int32_t k = 1; k <= 3; ++k) {
        const int16_t x = (int16_t)(k * columnStep);
        MoveToEx(dc, x, 0, nullptr);
        LineTo(dc, x, H);
    }
    SelectObject(dc, previous);
    DeleteObject(pen);
    FrameRect(dc, &gGridRect, (HBRUSH)GetStockObject(BLACK_BRUSH));
}

void DrawCurve(HDC dc, int32_t mode) {
    const PluginData *data = gPluginData;
    const int32_t W = gGridRect.right, H = gGridRect.bottom;
    const bool erase = mode == kEraseMode;

    HRGN clip = CreateRectRgn(1, 1, W - 1, H - 1);
    SelectClipRgn(dc, clip);
    HBRUSH textBrush = CreateSolidBrush(GetSysColor(kTextColour));
    HBRUSH faceBrush = CreateSolidBrush(GetSysColor(kFaceColour));
    HBRUSH brush = erase ? faceBrush : textBrush;
    HPEN pen = CreatePen(PS_SOLID, 0, GetSysColor(erase ? kFaceColour : kTextColour));
    HGDIOBJ previousPen = SelectObject(dc, pen);
    HGDIOBJ previousBrush = SelectObject(dc, brush);

    // Entries 1 to 128; entry 0 lies above the grid's first row of pixels.
    MoveToEx(dc, ColumnOfValue(data->curveTable[1], W), RowOfEntry(1, H), nullptr);
    for (int32_t i = 2; i <= kGridRows; ++i)
        LineTo(dc, ColumnOfValue(data->curveTable[i], W), RowOfEntry(i, H));

    for (int32_t i = 0; i < data->pointCount; ++i) {
        const RECT square = PointSquare(i);
        FillRect(dc, &square, brush);  // draws nothing for an empty square
    }

    SelectObject(dc, previousPen);
    SelectObject(dc, previousBrush);
    DeleteObject(textBrush);
    DeleteObject(faceBrush);
    DeleteObject(pen);
    DeleteObject(clip);  // the context keeps its own copy as the clip region
    // Painting the old curve over also painted over the grid lines it crossed.
    if (erase)
        DrawGrid(dc);
}
