// One row of the row resampler: plain C++ without system calls, so that it
// also builds natively for sanitizer runs.
#pragma once

#include <stddef.h>
#include <stdint.h>

// How fractional positions are sampled.
enum ResampleMode {
    kResampleNearest = 1,  // the nearer of the two neighbouring columns
    kResampleLinear = 2,   // linear blend of the two neighbouring columns
};

// Where a row's source samples are: columns firstColumn .. firstColumn +
// columns - 1, the first of them at `first`, the others `step` bytes apart.
struct ResampleSource {
    const uint8_t *first;   // sample of column firstColumn
    ptrdiff_t step;         // bytes from one column's sample to the next
    int64_t firstColumn;    // column number of `first`
    int32_t columns;        // at least 1
};

// For x in 0 .. width - 1: dst[x * dstStep] = the source sampled at the
// 16.16 column map[x].  Positions at or left of firstColumn give the first
// column's sample and positions at or right of the last column give the last
// column's; in between, column i = floor(position) and i + 1 are combined
// with the weight w = (fraction + 128) >> 8, in 0 .. 256:
//   linear:  (a * (256 - w) + b * w + 128) >> 8  (round to nearest)
//   nearest: a when w < 128, else b  (a position exactly halfway takes b)
// Any mode other than kResampleNearest is linear.
void ResampleRow(const ResampleSource &src, const int32_t *map, int32_t width, uint8_t *dst,
                 ptrdiff_t dstStep, int32_t mode);

// Switches the AVX2 loops on (where the processor has them) or off, so that
// the SSE2 loops an older processor runs can be tested here.  They are on
// from the start where the processor has them.
void ResampleUseAvx2(bool use);
