// The per-row core of the row resampler.
//
// A row's map is cut into runs, each sampled with one weight:
//   - a clamped run: positions at or left of the first column (or at or
//     right of the last), all giving that column's sample;
//   - a stretch: positions that step by exactly one column (65536), so that
//     every destination sample blends source columns i + k and i + k + 1
//     with the same weight.
// Maps made by shifting a row (with or without wrap-around) consist of a few
// long runs; an arbitrary map is still right, it just cuts into runs of one.
// Every run is verified against the map before it is used.
//
// When source and destination samples are equally spaced (1 to 4 bytes, the
// interleaved planes of a pixel), a run is processed 32 bytes at a time with
// AVX2 where the processor has it and 16 at a time with SSE2 (the baseline):
// all bytes of the span are blended and only the bytes of the samples are
// stored; the bytes in between (the other planes) are read and written back
// unchanged, so no other thread may write them during the call.  Nothing
// before the first or after the last destination sample of a run is touched.
// The rest of a run, and runs with other spacings, go sample by sample.
#include "ResampleRow.h"

#include <limits.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

const int64_t kColumn = 65536;  // one column in 16.16

// Weight of the right-hand column for a fraction, in 0 .. 256.
inline uint32_t WeightOf(uint32_t fraction, int32_t mode) {
    if (mode == kResampleNearest)
        return fraction >= 0x8000 ? 256 : 0;
    return (fraction + 128) >> 8;
}

inline uint8_t Blend(uint32_t a, uint32_t b, uint32_t w) {
    return (uint8_t)((a * (256 - w) + b * w + 128) >> 8);
}

#if defined(__SSE2__)
// Lanes of a chunk that hold samples, for a chunk that starts `phase` bytes
// (mod step) after the run's first sample: kLanes.bytes[step][phase][lane].
struct LaneTable {
    uint8_t bytes[5][4][32];
    LaneTable() {
        for (int s = 1; s <= 4; ++s)
            for (int phase = 0; phase < 4; ++phase)
                for (int l = 0; l < 32; ++l)
                    bytes[s][phase][l] = (phase + l) % s == 0 ? 0xff : 0;
    }
};
const LaneTable kLanes;

// What a vector run computes per chunk.
enum RunKind { kFill, kCopyLeft, kCopyRight, kBlend };

inline RunKind KindOf(const uint8_t *a, uint32_t w) {
    return !a ? kFill : w == 0 ? kCopyLeft : w == 256 ? kCopyRight : kBlend;
}

// Blends 16 bytes of a with 16 bytes of b by w / 256 (w in 0 .. 256).
inline __m128i Blend16(__m128i a, __m128i b, __m128i wa, __m128i wb) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i round = _mm_set1_epi16(128);
    __m128i lo = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), wa),
                               _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), wb));
    __m128i hi = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, zero), wa),
                               _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), wb));
    lo = _mm_srli_epi16(_mm_add_epi16(lo, round), 8);
    hi = _mm_srli_epi16(_mm_add_epi16(hi, round), 8);
    return _mm_packus_epi16(lo, hi);
}

// The chunks of a run whose samples are spaced `step` (1 to 4) bytes apart
// in both source and destination and span `span` bytes from the first to the
// last, 16 bytes at a time from byte offset j on; only whole chunks within
// the span.  Returns the offset of the first byte not done.
template <RunKind kind>
ptrdiff_t RunSse2(const uint8_t *a, uint8_t value, uint32_t w, uint8_t *dst, int32_t step,
                ptrdiff_t j, ptrdiff_t span) {
    const __m128i wa = _mm_set1_epi16((short)(256 - w)), wb = _mm_set1_epi16((short)w);
    const __m128i fill = _mm_set1_epi8((char)value);
    int phase = (int)(j % step);
    const int advance = 16 % step;  // no division inside the loop
    for (; j + 16 <= span; j += 16) {
        __m128i out;
        if (kind == kFill)
            out = fill;
        else if (kind == kCopyLeft)
            out = _mm_loadu_si128((const __m128i *)(a + j));
        else if (kind == kCopyRight)
            out = _mm_loadu_si128((const __m128i *)(a + j + step));
        else
            out = Blend16(_mm_loadu_si128((const __m128i *)(a + j)),
                          _mm_loadu_si128((const __m128i *)(a + j + step)), wa, wb);
        if (step != 1) {
            const __m128i mask = _mm_loadu_si128((const __m128i *)kLanes.bytes[step][phase]);
            const __m128i old = _mm_loadu_si128((const __m128i *)(dst + j));
            out = _mm_or_si128(_mm_and_si128(mask, out), _mm_andnot_si128(mask, old));
            phase += advance;
            if (phase >= step)
                phase -= step;
        }
        _mm_storeu_si128((__m128i *)(dst + j), out);
    }
    return j;
}

#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__))
#define RESAMPLE_AVX2 1
#include <immintrin.h>

// a + round((b - a) * w / 256) for w in 1 .. 255, which equals the
// documented (a * (256 - w) + b * w + 128) >> 8: with w7 = w << 7, mulhrs
// gives (d * w7 + 2^14) >> 15 = floor((d * w + 128) / 256) for the signed
// difference d.  Four operations fewer than multiplying both sides.
__attribute__((target("avx2"))) inline __m256i Blend32(__m256i a, __m256i b, __m256i w7) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i alo = _mm256_unpacklo_epi8(a, zero), ahi = _mm256_unpackhi_epi8(a, zero);
    const __m256i lo = _mm256_add_epi16(
        alo, _mm256_mulhrs_epi16(_mm256_sub_epi16(_mm256_unpacklo_epi8(b, zero), alo), w7));
    const __m256i hi = _mm256_add_epi16(
        ahi, _mm256_mulhrs_epi16(_mm256_sub_epi16(_mm256_unpackhi_epi8(b, zero), ahi), w7));
    return _mm256_packus_epi16(lo, hi);  // per 128-bit half, as the unpacks
}

// One 32-byte chunk at offset j: the run's bytes, merged into the
// destination under `mask` (the lanes that hold samples) unless step is 1.
template <RunKind kind, int step>
__attribute__((target("avx2"))) inline void ChunkAvx2(const uint8_t *a, __m256i fill,
                                                      __m256i w7, uint8_t *dst, ptrdiff_t j,
                                                      __m256i mask) {
    __m256i out;
    if (kind == kFill)
        out = fill;
    else if (kind == kCopyLeft)
        out = _mm256_loadu_si256((const __m256i *)(a + j));
    else if (kind == kCopyRight)
        out = _mm256_loadu_si256((const __m256i *)(a + j + step));
    else
        out = Blend32(_mm256_loadu_si256((const __m256i *)(a + j)),
                      _mm256_loadu_si256((const __m256i *)(a + j + step)), w7);
    if (step != 1)
        out = _mm256_blendv_epi8(_mm256_loadu_si256((const __m256i *)(dst + j)), out, mask);
    _mm256_storeu_si256((__m256i *)(dst + j), out);
}

// As RunSse2 from offset 0, 32 bytes at a time, on processors with AVX2.
// The lane masks repeat every `step` chunks (32 = 2 mod 3, 0 mod 2 and 4),
// so they are held in registers and the loop takes that many chunks a turn.
template <RunKind kind, int step>
__attribute__((target("avx2"))) ptrdiff_t RunAvx2(const uint8_t *a, uint8_t value, uint32_t w,
                                                uint8_t *dst, ptrdiff_t span) {
    const __m256i w7 = _mm256_set1_epi16((short)(w << 7));
    const __m256i fill = _mm256_set1_epi8((char)value);
    const __m256i m0 = _mm256_loadu_si256((const __m256i *)kLanes.bytes[step][0]);
    const __m256i m1 = _mm256_loadu_si256((const __m256i *)kLanes.bytes[step][32 % step]);
    const __m256i m2 = _mm256_loadu_si256((const __m256i *)kLanes.bytes[step][64 % step]);
    ptrdiff_t j = 0;
    if (step == 3) {
        for (; j + 96 <= span; j += 96) {
            ChunkAvx2<kind, step>(a, fill, w7, dst, j, m0);
            ChunkAvx2<kind, step>(a, fill, w7, dst, j + 32, m1);
            ChunkAvx2<kind, step>(a, fill, w7, dst, j + 64, m2);
        }
        if (j + 32 <= span) {
            ChunkAvx2<kind, step>(a, fill, w7, dst, j, m0);
            j += 32;
            if (j + 32 <= span) {
                ChunkAvx2<kind, step>(a, fill, w7, dst, j, m1);
                j += 32;
            }
        }
    } else {
        for (; j + 32 <= span; j += 32)
            ChunkAvx2<kind, step>(a, fill, w7, dst, j, m0);
    }
    _mm256_zeroupper();
    return j;
}

template <RunKind kind>
ptrdiff_t RunAvx2Step(const uint8_t *a, uint8_t value, uint32_t w, uint8_t *dst, int32_t step,
                    ptrdiff_t span) {
    switch (step) {
    case 1:
        return RunAvx2<kind, 1>(a, value, w, dst, span);
    case 2:
        return RunAvx2<kind, 2>(a, value, w, dst, span);
    case 3:
        return RunAvx2<kind, 3>(a, value, w, dst, span);
    default:
        return RunAvx2<kind, 4>(a, value, w, dst, span);
    }
}

// Checked once, at load; the explicit init makes the check independent of
// the order in which static initialisers run.
const bool kHaveAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
// Whether the AVX2 loops are used: where the processor has them, unless a
// test has switched them off to run the SSE2 loops as an older processor
// would (ResampleUseAvx2).
volatile bool gUseAvx2 = kHaveAvx2;
#endif

// Whole 32-byte chunks with AVX2 where the processor has it, then 16-byte
// ones; returns the number of samples done (those whose byte is done).
template <RunKind kind>
int32_t RunKindVector(const uint8_t *a, uint8_t value, uint32_t w, uint8_t *dst, int32_t step,
                      int32_t n) {
    const ptrdiff_t span = (ptrdiff_t)(n - 1) * step + 1;  // bytes from first to last sample
    ptrdiff_t j = 0;
#if defined(RESAMPLE_AVX2)
    if (gUseAvx2)
        j = RunAvx2Step<kind>(a, value, w, dst, step, span);
#endif
    j = RunSse2<kind>(a, value, w, dst, step, j, span);
    return (int32_t)((j + step - 1) / step);
}

// Vector part of a run: blends a[k * step] and a[k * step + step] by w, or,
// with a null `a`, fills `value`.  Returns the number of samples done.
int32_t RunVector(const uint8_t *a, uint8_t value, uint32_t w, uint8_t *dst, int32_t step,
                  int32_t n) {
    // The chunk loops count bytes in ptrdiff_t, which holds any span of
    // rows a caller can pass (they are 32767 samples at most) even on 32
    // bits; longer ones go sample by sample.
    const int64_t span = (int64_t)(n - 1) * step + 1;
    if (span < 16 || span > INT32_MAX / 2)
        return 0;
    switch (KindOf(a, w)) {
    case kFill:
        return RunKindVector<kFill>(a, value, w, dst, step, n);
    case kCopyLeft:
        return RunKindVector<kCopyLeft>(a, value, w, dst, step, n);
    case kCopyRight:
        return RunKindVector<kCopyRight>(a, value, w, dst, step, n);
    default:
        return RunKindVector<kBlend>(a, value, w, dst, step, n);
    }
}
#endif  // __SSE2__

// Leading lanes (of 4 bytes each) set in a byte mask from movemask.
inline int32_t LeadingLanes(uint32_t mask) {
    int32_t lanes = 0;
    while ((mask >> (4 * lanes)) & 1)
        ++lanes;
    return lanes;
}

#if defined(RESAMPLE_AVX2)
__attribute__((target("avx2"))) int32_t CountStretchAvx2(const int32_t *map, int32_t limit,
                                                         int32_t pos, int32_t *done) {
    __m256i expect = _mm256_add_epi32(_mm256_set1_epi32(pos),
                                      _mm256_setr_epi32(0, 1 << 16, 2 << 16, 3 << 16, 4 << 16,
                                                        5 << 16, 6 << 16, 7 << 16));
    const __m256i step = _mm256_set1_epi32(8 << 16);
    int32_t n = 0;
    int32_t result = -1;
    // Four vectors a turn while all match; the turn that finds a mismatch
    // is gone over again vector by vector below.
    {
        const __m256i step2 = _mm256_set1_epi32(16 << 16), step4 = _mm256_set1_epi32(32 << 16);
        __m256i e0 = expect, e1 = _mm256_add_epi32(expect, step);
        __m256i e2 = _mm256_add_epi32(expect, step2), e3 = _mm256_add_epi32(e1, step2);
        while (n + 32 <= limit) {
            const __m256i all = _mm256_and_si256(
                _mm256_and_si256(
                    _mm256_cmpeq_epi32(_mm256_loadu_si256((const __m256i *)(map + n)), e0),
                    _mm256_cmpeq_epi32(_mm256_loadu_si256((const __m256i *)(map + n + 8)), e1)),
                _mm256_and_si256(
                    _mm256_cmpeq_epi32(_mm256_loadu_si256((const __m256i *)(map + n + 16)), e2),
                    _mm256_cmpeq_epi32(_mm256_loadu_si256((const __m256i *)(map + n + 24)), e3)));
            if ((uint32_t)_mm256_movemask_epi8(all) != 0xffffffffu)
                break;
            n += 32;
            e0 = _mm256_add_epi32(e0, step4);
            e1 = _mm256_add_epi32(e1, step4);
            e2 = _mm256_add_epi32(e2, step4);
            e3 = _mm256_add_epi32(e3, step4);
        }
        expect = e0;
    }
    while (n + 8 <= limit) {
        const __m256i got = _mm256_loadu_si256((const __m256i *)(map + n));
        const uint32_t equal = (uint32_t)_mm256_movemask_epi8(_mm256_cmpeq_epi32(got, expect));
        if (equal != 0xffffffffu) {
            result = n + LeadingLanes(equal);
            break;
        }
        n += 8;
        expect = _mm256_add_epi32(expect, step);
    }
    _mm256_zeroupper();
    *done = n;
    return result;
}
#endif

// Number of leading entries of map[0 .. limit - 1] equal to pos + k * 65536.
// The caller keeps every pos + k * 65536 (k < limit) within 32 bits.
int32_t CountStretch(const int32_t *map, int32_t limit, int32_t pos) {
    int32_t n = 0;
#if defined(RESAMPLE_AVX2)
    if (gUseAvx2) {
        const int32_t found = CountStretchAvx2(map, limit, pos, &n);
        if (found >= 0)
            return found;
    }
#endif
#if defined(__SSE2__)
    __m128i expect = _mm_add_epi32(_mm_set1_epi32((int32_t)((uint32_t)pos + (uint32_t)n * 65536u)),
                                   _mm_set_epi32(3 << 16, 2 << 16, 1 << 16, 0));
    const __m128i step = _mm_set1_epi32(4 << 16);
    while (n + 4 <= limit) {
        const __m128i got = _mm_loadu_si128((const __m128i *)(map + n));
        const uint32_t equal = (uint32_t)_mm_movemask_epi8(_mm_cmpeq_epi32(got, expect));
        if (equal != 0xffff)
            return n + LeadingLanes(equal);
        n += 4;
        expect = _mm_add_epi32(expect, step);
    }
#endif
    uint32_t expectScalar = (uint32_t)pos + (uint32_t)n * 65536u;
    while (n < limit && (uint32_t)map[n] == expectScalar) {
        ++n;
        expectScalar += 65536u;
    }
    return n;
}

// Number of leading entries of map[0 .. limit - 1] on the same clamped side:
// at or below `bound` (left) or at or above it (right).
int32_t CountClamped(const int32_t *map, int32_t limit, int64_t bound, bool left) {
    // A bound outside 32 bits takes all entries or none.
    if (left ? bound >= INT32_MAX : bound <= INT32_MIN)
        return limit;
    if (left ? bound < INT32_MIN : bound > INT32_MAX)
        return 0;
    const int32_t b = (int32_t)bound;
    int32_t n = 0;
#if defined(__SSE2__)
    // Left: map <= b, i.e. not (map > b).  Right: map >= b, i.e. not (b > map).
    const __m128i vb = _mm_set1_epi32(b);
    while (n + 4 <= limit) {
        const __m128i got = _mm_loadu_si128((const __m128i *)(map + n));
        const __m128i outside = left ? _mm_cmpgt_epi32(got, vb) : _mm_cmpgt_epi32(vb, got);
        const uint32_t inside = (uint32_t)_mm_movemask_epi8(outside) ^ 0xffffu;
        if (inside != 0xffff)
            return n + LeadingLanes(inside);
        n += 4;
    }
#endif
    if (left) {
        while (n < limit && map[n] <= b)
            ++n;
    } else {
        while (n < limit && map[n] >= b)
            ++n;
    }
    return n;
}

// Fills n destination samples with one value.
void FillRun(uint8_t *dst, ptrdiff_t dstStep, int32_t n, uint8_t value, bool vector) {
    int32_t done = 0;
#if defined(__SSE2__)
    if (vector)
        done = RunVector(nullptr, value, 0, dst, (int32_t)dstStep, n);
#else
    (void)vector;
#endif
    for (int32_t k = done; k < n; ++k)
        dst[k * dstStep] = value;
}

// Blends n samples: destination k takes a[k * srcStep] and
// a[(k + 1) * srcStep] by w / 256.
void BlendRun(const uint8_t *a, ptrdiff_t srcStep, uint8_t *dst, ptrdiff_t dstStep, int32_t n,
              uint32_t w, bool vector) {
    int32_t done = 0;
#if defined(__SSE2__)
    if (vector)
        done = RunVector(a, 0, w, dst, (int32_t)dstStep, n);
#else
    (void)vector;
#endif
    for (int32_t k = done; k < n; ++k)
        dst[k * dstStep] = Blend(a[k * srcStep], a[(k + 1) * srcStep], w);
}

}  // namespace

void ResampleUseAvx2(bool use) {
#if defined(RESAMPLE_AVX2)
    gUseAvx2 = use && kHaveAvx2;
#else
    (void)use;
#endif
}

void ResampleRow(const ResampleSource &src, const int32_t *map, int32_t width, uint8_t *dst,
                 ptrdiff_t dstStep, int32_t mode) {
    if (width <= 0 || src.columns <= 0)
        return;
    const int64_t lo = src.firstColumn * kColumn;                      // first column
    const int64_t hi = (src.firstColumn + src.columns - 1) * kColumn;  // last column
    const uint8_t firstSample = src.first[0];
    const uint8_t lastSample = src.first[(ptrdiff_t)(src.columns - 1) * src.step];
    const bool vector = dstStep == src.step && dstStep >= 1 && dstStep <= 4;
    int32_t x = 0;
    while (x < width) {
        const int64_t pos = map[x];
        int32_t n;
        if (pos <= lo) {
            n = CountClamped(map + x, width - x, lo, true);
            FillRun(dst + x * dstStep, dstStep, n, firstSample, vector);
        } else if (pos >= hi) {
            n = CountClamped(map + x, width - x, hi, false);
            FillRun(dst + x * dstStep, dstStep, n, lastSample, vector);
        } else {
            // A stretch may run while its positions stay left of the last
            // column (so column i + 1 exists) and within 32 bits.
            int64_t limit = (hi - pos + kColumn - 1) / kColumn;
            const int64_t fits = ((int64_t)INT32_MAX - pos) / kColumn + 1;
            if (limit > fits)
                limit = fits;
            if (limit > width - x)
                limit = width - x;
            n = CountStretch(map + x, (int32_t)limit, (int32_t)pos);
            const int64_t rel = pos - lo;
            const uint8_t *a = src.first + (ptrdiff_t)(rel >> 16) * src.step;
            const uint32_t w = WeightOf((uint32_t)(rel & 0xffff), mode);
            BlendRun(a, src.step, dst + x * dstStep, dstStep, n, w, vector);
        }
        x += n;
    }
}
