#include "image/PngRowFilter.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace pngwrite {

namespace {

int PaethPredictor(int a, int b, int c) {
    const int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc)
        return a;
    return pb <= pc ? b : c;
}

// A filtered byte's weight in the choice of filter: its size as a signed
// byte, so that small differences either way count as small.
inline unsigned Weight(uint8_t v) { return v < 128 ? v : 256 - v; }

}  // namespace

void RowFilter::Filter(int y, uint8_t *out) {
    const uint8_t *row = L.pixels + (size_t)y * L.stride;
    const uint8_t *up = y > 0 ? row - L.stride : zeros.data();
    const size_t n = L.stride, bpp = (size_t)L.channels;
    uint8_t *sub = scratch.data(), *upf = sub + n, *avg = upf + n, *paeth = avg + n;
    uint64_t weights[5] = {0, 0, 0, 0, 0};
    for (size_t i = 0; i < n; ++i) {
        const int x = row[i], b = up[i];
        const int a = i >= bpp ? row[i - bpp] : 0, c = i >= bpp ? up[i - bpp] : 0;
        sub[i] = (uint8_t)(x - a);
        upf[i] = (uint8_t)(x - b);
        avg[i] = (uint8_t)(x - ((a + b) >> 1));
        paeth[i] = (uint8_t)(x - PaethPredictor(a, b, c));
        weights[0] += Weight((uint8_t)x);
        weights[1] += Weight(sub[i]);
        weights[2] += Weight(upf[i]);
        weights[3] += Weight(avg[i]);
        weights[4] += Weight(paeth[i]);
    }
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (weights[f] < weights[best])
            best = f;
    out[0] = (uint8_t)best;
    memcpy(out + 1, best == 0 ? row : scratch.data() + (best - 1) * n, n);
}

std::vector<uint8_t> FilteredTail(const Layout &L, int first, RowFilter &filter) {
    const size_t rows = std::min<size_t>((size_t)first, (kWindow + L.filteredRow - 1) / L.filteredRow);
    std::vector<uint8_t> tail(rows * L.filteredRow);
    for (size_t r = 0; r < rows; ++r)
        filter.Filter(first - (int)(rows - r), tail.data() + r * L.filteredRow);
    if (tail.size() > kWindow)
        tail.erase(tail.begin(), tail.end() - kWindow);
    return tail;
}


}  // namespace pngwrite
