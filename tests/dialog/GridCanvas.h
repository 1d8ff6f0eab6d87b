// A grid control stand-in for the drawing and editing tests: a memory
// drawing context on a W x H 32-bit bitmap, painted in the button-face colour
// as the dialog's background is, with gGridRect set to its size, and a
// PluginData with a curve for gPluginData.
#pragma once

#include <windows.h>
#include <stdint.h>

#include <initializer_list>

#include "curve/Spline.h"
#include "dialog/DialogState.h"

namespace dialogtest {

struct GridCanvas {
    HDC dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;
    uint32_t *bits = nullptr;  // top-down rows of W pixels, 0x00RRGGBB
    int32_t width, height;

    GridCanvas(int32_t w, int32_t h) : width(w), height(h) {
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = -h;  // top-down
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc = CreateCompatibleDC(nullptr);
        bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, (void **)&bits, nullptr, 0);
        previous = SelectObject(dc, bitmap);
        const RECT all = {0, 0, w, h};
        FillRect(dc, &all, GetSysColorBrush(COLOR_BTNFACE));
        gGridRect = all;
    }
    ~GridCanvas() {
        SelectObject(dc, previous);
        DeleteObject(bitmap);
        DeleteDC(dc);
    }
    GridCanvas(const GridCanvas &) = delete;
    GridCanvas &operator=(const GridCanvas &) = delete;

    // The pixel as a COLORREF (0x00BBGGRR), for comparing with GetSysColor.
    COLORREF at(int32_t x, int32_t y) const {
        GdiFlush();
        const uint32_t p = bits[(size_t)y * width + x];
        return RGB((p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff);
    }
    int32_t count(COLORREF colour) const {
        int32_t n = 0;
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x)
                n += at(x, y) == colour;
        return n;
    }
};

inline COLORREF TextColour() { return GetSysColor(COLOR_WINDOWTEXT); }
inline COLORREF FaceColour() { return GetSysColor(COLOR_BTNFACE); }

struct Point {
    double value;  // grid units
    int32_t time;
};

// A curve in a PluginData of its own, its spline computed into the
// CurveTable, and made the dialog's PluginData.
struct EditedCurve {
    PluginData d{};
    explicit EditedCurve(std::initializer_list<Point> points) {
        int16_t n = 0;
        for (const Point &p : points) {
            d.pointValue[n] = (Fixed)(p.value * 65536);
            d.pointTime[n] = p.time;
            ++n;
        }
        d.pointCount = n;
        d.startIndex = 0;
        d.endIndex = (int16_t)(n - 1);
        d.activeTable = d.curveTable;
        ComputeCurve(&d);
        gPluginData = &d;
    }
    ~EditedCurve() { gPluginData = nullptr; }
    int32_t time(int i) const { return d.pointTime[i]; }
    double value(int i) const { return d.pointValue[i] / 65536.0; }
};

}  // namespace dialogtest
