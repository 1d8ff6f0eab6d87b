// Speed of a whole filter run as the host application drives it: SelPrepare
// to SelFinish on a 6000 x 4000 image, the host delivering the image's own
// rows band by band, against a multi-threaded memcpy of the image in the same
// run.  Prints `name: value` lines:
//   run_megapixels_per_s      the whole run's throughput (best of the repeats)
//   run_vs_memcpy             its ratio to the memcpy's (1.0 = as fast as a copy)
//   host_and_phases_vs_bands  time outside the filter's band calls over time inside them
//   peak_memory_vs_image      the process's peak memory over the image's size
//   RunBench [channels]       (default 3; 4 adds the alpha plane)
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "FilterRun.h"
#include "Paths.h"
#include "Script.h"
#include "host/HostTypes.h"
#include "host/PluginLib.h"

namespace {

const int32_t kWidth = 6000, kHeight = 4000;
const int kRepeats = 3;

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct CopyJob {
    const uint8_t *src;
    uint8_t *dst;
    size_t rowBytes;
    int32_t rows, threads;
};
CopyJob gCopy;

void PI_CALL CopyProc(void *, int32_t index) {
    const CopyJob &c = gCopy;
    const int32_t first = (int32_t)((int64_t)c.rows * index / c.threads);
    const int32_t end = (int32_t)((int64_t)c.rows * (index + 1) / c.threads);
    memcpy(c.dst + first * c.rowBytes, c.src + first * c.rowBytes, (end - first) * c.rowBytes);
}

// Best time of a copy of the image spread over the library's thread pool.
double TimeCopy(const Image &from, Image &to) {
    const ThreadPoolHandle pool = PIThreadsInit(16);
    gCopy = {from.pixels.data(), to.pixels.data(), (size_t)from.RowBytes(), from.height,
             PIThreadsGetNumThreads()};
    double best = 1e30;
    for (int i = 0; i < kRepeats + 2; ++i) {
        const double t0 = Now();
        PIThreadsDoAll(0, pool, CopyProc);
        best = std::min(best, Now() - t0);
    }
    PIThreadsEndThreads(pool);
    return best;
}

Image MakeSource(int32_t channels) {
    Image image;
    image.width = kWidth;
    image.height = kHeight;
    image.channels = channels;
    image.pixels.resize((size_t)kWidth * kHeight * channels);
    uint32_t state = 12345;
    for (uint8_t &p : image.pixels) {
        state = state * 1664525u + 1013904223u;
        p = (uint8_t)(state >> 24);
    }
    return image;
}

}  // namespace

int main(int argc, char **argv) {
    const int32_t channels = argc > 1 ? atoi(argv[1]) : 3;
    if (channels < 1 || channels > 4) {
        fprintf(stderr, "usage: RunBench [channels 1..4]\n");
        return 2;
    }
    HostSession session;
    std::string error;
    const std::string module = std::string(DefaultPluginFolder()) + "/Waver4K.4kf";
    if (!BeginSession(module, &session, &error)) {
        fprintf(stderr, "%s: %s\n", module.c_str(), error.c_str());
        return 1;
    }
    Script script;
    if (!ScriptFromPoints("0,1 20,40 -15,90 5,128", "wrap", FourCC("Wvr "), &script, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const Image source = MakeSource(channels);
    const double imageBytes = (double)source.pixels.size();
    const double megapixels = (double)kWidth * kHeight / 1e6;

    Image output;
    double best = 1e30;
    RunResult bestResult;
    int32_t bands = 0;
    for (int i = 0; i < kRepeats; ++i) {
        RunRequest request;
        request.source = &source;
        request.playback = &script.items;
        RunResult result;
        const double t0 = Now();
        if (!RunFilter(&session, request, &output, &result)) {
            fprintf(stderr, "run failed: %s\n", result.message.c_str());
            return 1;
        }
        const double t = Now() - t0;
        if (t < best) {
            best = t;
            bestResult = result;
        }
        bands = result.bands;
    }
    // The peak is taken before the baseline, which copies into the output.
    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    const double copy = TimeCopy(source, output);
    EndSession(&session);

    printf("image: %dx%d, %d channels, %d bands, %d threads\n", kWidth, kHeight, channels, bands,
           PIThreadsGetNumThreads());
    printf("memcpy_megapixels_per_s: %.1f\n", megapixels / copy);
    printf("run_megapixels_per_s: %.1f\n", megapixels / best);
    printf("run_vs_memcpy: %.3f\n", copy / best);
    const double *phase = bestResult.phaseSeconds;
    const double inside = phase[kSelPrepare] + phase[kSelStart] + phase[kSelContinue] + phase[kSelFinish];
    printf("filter_prepare_start_finish_ms: %.2f\n",
           (phase[kSelPrepare] + phase[kSelStart] + phase[kSelFinish]) * 1e3);
    printf("filter_bands_ms: %.2f\n", phase[kSelContinue] * 1e3);
    printf("host_ms: %.2f\n", (best - inside) * 1e3);
    printf("host_and_phases_vs_bands: %.3f\n", (best - phase[kSelContinue]) / phase[kSelContinue]);
    const double peak = (double)std::max(memory.PeakWorkingSetSize, memory.PeakPagefileUsage);
    printf("peak_memory_vs_image: %.2f\n", peak / imageBytes);
    return 0;
}
