#include "run/AddressSpace.h"

#include <algorithm>

namespace {

// Rows of destination that the check below counts on beside the whole area's
// source: the filter's bands are a few hundred rows at most.
const int32_t kBandRowsEstimate = 512;

// The address space the first Continue after an accepted dialog needs: the
// whole area's source (and mask) in one view each, a band of the destination,
// and the buffers the filter said it allocates.
struct AreaNeeds {
    uint64_t source, mask, band, buffers;
    uint64_t Total() const { return source + mask + band + buffers; }
};

AreaNeeds NeedsOfImage(uint64_t side, int32_t channels, bool mask, uint64_t buffersPerColumn) {
    const uint64_t bandRows = std::min<uint64_t>(side, kBandRowsEstimate);
    return AreaNeeds{side * side * channels, mask ? side * side : 0, bandRows * side * channels,
                     buffersPerColumn * side};
}

// The side of the largest square image whose dialog run fits `bytes` in one
// block, keeping a sixteenth in reserve for what else the run allocates.
int32_t LargestSquare(uint64_t bytes, int32_t channels, bool mask, uint64_t buffersPerColumn) {
    const uint64_t usable = bytes - bytes / 16;
    int32_t fits = 0, fails = kMaxSide + 1;
    while (fails - fits > 1) {
        const int32_t side = fits + (fails - fits) / 2;
        if (NeedsOfImage((uint64_t)side, channels, mask, buffersPerColumn).Total() <= usable)
            fits = side;
        else
            fails = side;
    }
    return fits;
}

}  // namespace

bool WholeAreaFits(const RunState &run, std::string *error) {
    const RunRequest &q = *run.request;
    const Rect16 &a = run.area;
    const Rect16 band = {a.top, a.left,
                         (int16_t)std::min<int32_t>(a.bottom, a.top + kBandRowsEstimate), a.right};
    const uint64_t buffers = (uint64_t)std::max<int32_t>(run.block.bufferSpace, 0);
    const AreaNeeds needs = {RectSpanBytes(*q.source, a), q.mask ? RectSpanBytes(*q.mask, a) : 0,
                             RectSpanBytes(*q.dest, band), buffers};
    const uint64_t sizes[] = {needs.source, needs.mask, needs.band, needs.buffers};
    if (CanReserveAll(sizes, 4))
        return true;
    const uint64_t largest = LargestFreeBlock(needs.Total());
    const uint64_t perColumn = (buffers + RectWidth(a) - 1) / RectWidth(a);
    const int32_t side = LargestSquare(largest, q.source->channels, q.mask != nullptr, perColumn);
    *error = "the settings dialog needs the area's source mapped whole once it is accepted (" +
             Megabytes(needs.source) + " MB, " + Megabytes(needs.Total()) +
             " MB with a band of the result and the filter's buffers), but at most " +
             Megabytes(largest) + " MB can be mapped at once here: for example " +
             std::to_string(side) + " x " + std::to_string(side) + " pixels with " +
             std::to_string(q.source->channels) + (q.source->channels == 1 ? " channel" : " channels") +
             (q.mask ? " and a mask" : "") + ". Run without the dialog or on a smaller area";
    return false;
}
