// Proxy previews: a reduced copy of the area that the host delivers while
// the filter's dialog is open.
//
// The proxy is the area scaled down by the smallest whole factor f that makes
// it fit the maximum size.  Its corner is the area's corner divided by f,
// truncating toward zero, exactly as the filter divides areaRect.top by the
// whole part of the rate to count preview rows, so the filter's row 0 is the
// proxy's first row.
//
//   area, in image pixels                proxy, in proxy pixels
//   (top, left) +------ w ------+         (top / f, left / f) +- ceil(w / f) -+
//               |               |                             |               |
//               h               |   --->                ceil(h / f)           |
//               |               |                             |               |
//               +---------------+                             +---------------+
#include "host/PluginLib.h"

namespace {

int32_t CeilDiv(int32_t n, int32_t d) { return (n + d - 1) / d; }  // n >= 0, d >= 1

}  // namespace

// maxWidth and maxHeight below 1 count as 1.  An empty area gives an empty
// proxy at the area's corner with rate 1.0.  A factor above 32767, which only
// a maximum of 1 pixel on an area wider than 32767 can need, gives the rate
// 0x7fffffff.
void PI_CALL CalcProxyRect(int32_t maxWidth, int32_t maxHeight, const Rect16 *area,
                           Rect16 *proxy, Fixed *sampleRate) {
    if (!area || !proxy || !sampleRate)
        return;
    const Rect16 a = *area;  // proxy may be the same record
    const int32_t w = RectWidth(a), h = RectHeight(a);
    if (w <= 0 || h <= 0) {
        proxy->top = proxy->bottom = a.top;
        proxy->left = proxy->right = a.left;
        *sampleRate = kFixedOne;
        return;
    }
    if (maxWidth < 1)
        maxWidth = 1;
    if (maxHeight < 1)
        maxHeight = 1;
    int32_t f = CeilDiv(w, maxWidth);
    if (CeilDiv(h, maxHeight) > f)
        f = CeilDiv(h, maxHeight);
    if (f < 1)
        f = 1;
    proxy->top = (int16_t)(a.top / f);
    proxy->left = (int16_t)(a.left / f);
    proxy->bottom = (int16_t)(proxy->top + CeilDiv(h, f));
    proxy->right = (int16_t)(proxy->left + CeilDiv(w, f));
    *sampleRate = f > 32767 ? INT32_MAX : FixedFromInt(f);
}

uint8_t PI_CALL CheckProxiesSupported(uint32_t proxySupportInfo) { return proxySupportInfo != 0; }
