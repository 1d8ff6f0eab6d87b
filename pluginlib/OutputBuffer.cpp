// Drawing the host's destination pixels into a window: the filter's preview.
//
// The pixels of outTileRect are converted into a top-down 32-bit DIB and
// stretched over the window's client area, keeping their proportions and
// centred; the margins are filled with the button face colour, the colour of
// the dialog that holds the preview.
#include <windows.h>
#include <stdlib.h>

#include "host/PluginLib.h"

namespace {

// Largest picture drawn: far above any preview, and small enough that the
// size of its converted copy cannot wrap around.
const int64_t kMostPixels = (int64_t)1 << 26;

// Converts rows x width pixels of `planes` interleaved samples into BGRX:
// 1 or 2 planes are grey (the second ignored), 3 or more are red, green and
// blue (the rest ignored).
void ToBgrx(const uint8_t *pixels, int32_t rowBytes, int32_t planes, int32_t width,
            int32_t rows, uint32_t *out) {
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t *p = pixels + (ptrdiff_t)r * rowBytes;
        uint32_t *o = out + (size_t)r * width;
        for (int32_t x = 0; x < width; ++x, p += planes) {
            const uint32_t red = p[0];
            const uint32_t green = planes >= 3 ? p[1] : red;
            const uint32_t blue = planes >= 3 ? p[2] : red;
            o[x] = (red << 16) | (green << 8) | blue;
        }
    }
}

// The largest rectangle of the picture's proportions centred in the client
// area (at least one pixel each way).
RECT FitRect(const RECT &client, int32_t width, int32_t rows) {
    const int64_t cw = client.right - client.left, ch = client.bottom - client.top;
    int64_t w, h;
    if (cw * rows <= ch * width) {  // the width limits
        w = cw;
        h = (rows * cw + width / 2) / width;
    } else {
        h = ch;
        w = (width * ch + rows / 2) / rows;
    }
    if (w < 1)
        w = 1;
    if (h < 1)
        h = 1;
    RECT fit;
    fit.left = client.left + (LONG)((cw - w) / 2);
    fit.top = client.top + (LONG)((ch - h) / 2);
    fit.right = fit.left + (LONG)w;
    fit.bottom = fit.top + (LONG)h;
    return fit;
}

void FillMargins(HDC dc, const RECT &client, const RECT &fit) {
    HBRUSH face = GetSysColorBrush(COLOR_BTNFACE);  // a system brush: not deleted
    const RECT bands[4] = {
        {client.left, client.top, client.right, fit.top},
        {client.left, fit.bottom, client.right, client.bottom},
        {client.left, fit.top, fit.left, fit.bottom},
        {fit.right, fit.top, client.right, fit.bottom},
    };
    for (const RECT &band : bands)
        if (band.right > band.left && band.bottom > band.top)
            FillRect(dc, &band, face);
}

}  // namespace

// Does nothing without a window, pixels, rows and columns, or planes, or
// for a picture of more than kMostPixels.
void PI_CALL ShowOutputBuffer(HostParamBlock *block, void *windowHandle) {
    HWND window = (HWND)windowHandle;
    if (!block || !window || !IsWindow(window) || !block->outPixels)
        return;
    const int32_t width = RectWidth(block->outTileRect), rows = RectHeight(block->outTileRect);
    const int32_t planes = (int32_t)block->outLastPlane - block->outFirstPlane + 1;
    if (width <= 0 || rows <= 0 || planes <= 0 || (int64_t)width * rows > kMostPixels)
        return;
    RECT client;
    if (!GetClientRect(window, &client) || client.right <= 0 || client.bottom <= 0)
        return;
    uint32_t *bits = (uint32_t *)malloc((size_t)width * rows * sizeof(uint32_t));
    if (!bits)
        return;
    ToBgrx(block->outPixels, block->outRowBytes, planes, width, rows, bits);

    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -rows;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;

    HDC dc = GetDC(window);
    if (dc) {
        const RECT fit = FitRect(client, width, rows);
        FillMargins(dc, client, fit);
        const int oldMode = SetStretchBltMode(dc, COLORONCOLOR);
        StretchDIBits(dc, fit.left, fit.top, fit.right - fit.left, fit.bottom - fit.top, 0, 0,
                      width, rows, bits, &info, DIB_RGB_COLORS, SRCCOPY);
        if (oldMode)
            SetStretchBltMode(dc, oldMode);
        ReleaseDC(window, dc);
    }
    free(bits);
}
