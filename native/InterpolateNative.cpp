// Native stand-in for the library's row resampler: the library's own
// portable row routine when the tree has it, else a plain linear blend with
// the same edge clamping.
#include <limits.h>

#include "host/PluginLib.h"
#ifdef WAVER_HAVE_RESAMPLE_ROW
#include "ResampleRow.h"
#endif

namespace {

#ifndef WAVER_HAVE_RESAMPLE_ROW
// Map positions are 16.16 fixed-point columns in the same numbering as firstColumn, while src
// points at the pixel of firstColumn itself.
void BlendRow(const uint8_t *src, int32_t srcStep, int32_t firstColumn, int32_t columns,
              const int32_t *map, int32_t width, uint8_t *dst, int32_t dstStep) {
    // Positions are held between the first and last column: firstColumn 2 with 3 columns allows
    // 2.0 to 4.0.
    const int64_t lo = (int64_t)firstColumn << 16, hi = (int64_t)(firstColumn + columns - 1) << 16;
    for (int32_t x = 0; x < width; ++x) {
        int64_t pos = map[x];
        if (pos < lo) pos = lo;
        if (pos > hi) pos = hi;
        const int64_t i = (pos >> 16) - firstColumn;
        // The fraction is rounded to a weight of 0 to 256: 0x8000 gives 128, and 0xffff gives 256,
        // which is all b. With a = 10, b = 20 and w = 128 the result is (3840 + 128) >> 8 = 15.
        const int32_t w = (int32_t)(((pos & 0xffff) + 128) >> 8);
        const int a = src[i * srcStep];
        // The last column has no right neighbour to read, so it is blended with itself.
        const int b = i + 1 < columns ? src[(i + 1) * srcStep] : a;
        dst[(int64_t)x * dstStep] = (uint8_t)((a * (256 - w) + b * w + 128) >> 8);
    }
}
#endif

}  // namespace

extern "C" void PI_CALL Interpolate1D(HostParamBlock *, const int32_t *map, const uint8_t *src,
                                      uint8_t *dst, int32_t rows, int16_t width,
                                      int32_t srcRowBytes, int32_t srcStep, int32_t dstRowBytes,
                                      int32_t dstStep, int32_t firstColumn, int16_t columns,
                                      int32_t mode) {
    // Without columns there is no pixel to clamp to, so the destination is left untouched.
    if (width < 1 || columns < 1) return;
    for (int32_t r = 0; r < rows; ++r) {
        const uint8_t *srow = src + (int64_t)r * srcRowBytes;
        uint8_t *drow = dst + (int64_t)r * dstRowBytes;
        // The map is packed, with width entries per output row and no padding, unlike the pixel
        // rows with their own strides.
        const int32_t *mrow = map + (int64_t)r * width;
#ifdef WAVER_HAVE_RESAMPLE_ROW
        const ResampleSource source = {srow, srcStep, firstColumn, columns};
        ResampleRow(source, mrow, width, drow, dstStep, mode);
#else
        (void)mode;
        BlendRow(srow, srcStep, firstColumn, columns, mrow, width, drow, dstStep);
#endif
    }
}
