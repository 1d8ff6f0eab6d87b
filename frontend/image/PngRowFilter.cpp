#include "image/PngRowFilter.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace pngwrite {

namespace {

// The Paeth predictor without branches, so that the loop over a row
// vectorises: the same choice as the predictor's definition (a, then b,
// then c on ties).
inline int PaethPredictor(int a, int b, int c) {
    const int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
    const int bc = pb <= pc ? b : c;
    return pa <= pb && pa <= pc ? a : bc;
}

// A filtered byte's weight in the choice of filter: its size as a signed
// byte, so that small differences either way count as small.
inline unsigned Weight(uint8_t v) { return v < 128 ? v : 256 - v; }

// Filters bytes [from, to) of a row into the four candidates and adds up
// each filter's weights.  `left` and `upLeft` are the row and the row above
// moved back by one pixel (zeros before the first pixel).
inline void FilterSpan(const uint8_t *row, const uint8_t *up, const uint8_t *left,
                       const uint8_t *upLeft, size_t from, size_t to, uint8_t *sub, uint8_t *upf,
                       uint8_t *avg, uint8_t *paeth, uint32_t weights[5]) {
    uint32_t w0 = 0, w1 = 0, w2 = 0, w3 = 0, w4 = 0;
    for (size_t i = from; i < to; ++i) {
        const int x = row[i], a = left[i], b = up[i], c = upLeft[i];
        sub[i] = (uint8_t)(x - a);
        upf[i] = (uint8_t)(x - b);
        avg[i] = (uint8_t)(x - ((a + b) >> 1));
        paeth[i] = (uint8_t)(x - PaethPredictor(a, b, c));
        w0 += Weight((uint8_t)x);
        w1 += Weight(sub[i]);
        w2 += Weight(upf[i]);
        w3 += Weight(avg[i]);
        w4 += Weight(paeth[i]);
    }
    weights[0] += w0;
    weights[1] += w1;
    weights[2] += w2;
    weights[3] += w3;
    weights[4] += w4;
}

}  // namespace

void RowFilter::Filter(int y, uint8_t *out) {
    const uint8_t *row = L.pixels + (size_t)y * L.stride;
    const uint8_t *up = y > 0 ? row - L.stride : zeros.data();
    const size_t n = L.stride, bpp = std::min((size_t)L.channels, n);
    uint8_t *sub = scratch.data(), *upf = sub + n, *avg = upf + n, *paeth = avg + n;
    // Weights add up in 32 bits over groups of 2^24 bytes (at most 128
    // each: under 2^31), and in 64 bits over the groups of a row.
    uint64_t weights[5] = {0, 0, 0, 0, 0};
    uint32_t part[5] = {0, 0, 0, 0, 0};
    // The first pixel has nothing to its left: zeros stand in.
    FilterSpan(row, up, zeros.data(), zeros.data(), 0, bpp, sub, upf, avg, paeth, part);
    const size_t kGroup = (size_t)1 << 24;
    for (size_t from = bpp; from < n; from += kGroup) {
        const size_t to = std::min(n, from + kGroup);
        FilterSpan(row, up, row - bpp, up - bpp, from, to, sub, upf, avg, paeth, part);
        for (int f = 0; f < 5; ++f) {
            weights[f] += part[f];
            part[f] = 0;
        }
    }
    for (int f = 0; f < 5; ++f)
        weights[f] += part[f];
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (weights[f] < weights[best])
            best = f;
    out[0] = (uint8_t)best;
    memcpy(out + 1, best == 0 ? row : scratch.data() + (best - 1) * n, n);
}

int TailRows(const Layout &L, int first) {
    return (int)std::min<size_t>((size_t)first, (kWindow + L.filteredRow - 1) / L.filteredRow);
}

std::vector<uint8_t> FilteredTail(const Layout &L, int first, RowFilter &filter) {
    const size_t rows = (size_t)TailRows(L, first);
    std::vector<uint8_t> tail(rows * L.filteredRow);
    for (size_t r = 0; r < rows; ++r)
        filter.Filter(first - (int)(rows - r), tail.data() + r * L.filteredRow);
    if (tail.size() > kWindow)
        tail.erase(tail.begin(), tail.end() - kWindow);
    return tail;
}


}  // namespace pngwrite
