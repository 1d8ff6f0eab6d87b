// A host for driving the phases through the entry point in tests: a parameter
// block with every field the module reads, the host's data slot, a settings
// block kept from run to run, an in-memory descriptor store, and images whose
// rows are handed over for exactly the rectangles and planes requested.
#pragma once

#include <stdint.h>

#include <vector>

#include "FakeDescriptorHost.h"
#include "plugin/PluginData.h"

namespace phasetest {

// An interleaved 8-bit image.
struct Image {
    int32_t width = 0, height = 0, planes = 0;
    std::vector<uint8_t> pixels;
    uint8_t &At(int32_t x, int32_t y, int32_t p) {
        return pixels[((size_t)y * width + x) * planes + p];
    }
};

// Base units the system query reports in these tests (high 16 bits: height).
extern uint32_t gTestBaseUnits;

struct PhaseHost {
    HostParamBlock block{};
    intptr_t slot = 0;
    fake::DescriptorHost store;
    int16_t lastResult = 0;
    int progressCalls = 0;

    // The area is the whole image unless a test sets another.
    PhaseHost(int32_t width = 100, int32_t height = 500, int16_t planes = 3);
    ~PhaseHost();
    PhaseHost(const PhaseHost &) = delete;
    PhaseHost &operator=(const PhaseHost &) = delete;

    PluginData *Data() { return (PluginData *)slot; }
    int16_t Call(int16_t selector);

    // Plays back a curve of the given points (grid units, rows) with the
    // given edge mode, and a play mode (1 shows the dialog).
    void PlayBack(const std::vector<std::pair<double, double>> &points, uint32_t edgeCode,
                  int32_t startIndex, int32_t endIndex, int16_t playMode = 0);

    // Runs SelContinue, delivering pixels of src and dst for every request,
    // until the requests are empty or a result is nonzero; returns that
    // result.  Bands counts the calls.
    int16_t ContinueAll(Image &src, Image &dst, int *bands = nullptr);
};

// Live blocks in the C runtime's heap, which the library's allocators use.
long LiveHeapBlocks();

}  // namespace phasetest
