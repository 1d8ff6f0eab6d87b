// Speed of the displacement engine on a full-size image: ProcessOneBand band
// after band as a host drives it (the host's own rows handed over in place),
// for 3 and 4 planes and both edge modes, against the multi-threaded copy of
// the same image in the same run (BenchSupport.h).
//
// Prints `name: value` lines.  A ratio is the engine's throughput over the
// copy's (1.0 = as fast as copying the image); engine_vs_memcpy is the
// slowest configuration's.  A pass with each step timed on its own shows
// where the time goes: the map fill, the first plane's resampler call (the
// one that brings the band's pixels from memory) and the later planes'.
//   EngineBench [threads [rowsPerBand]]   (default: one per processor, and
//                                          the band height of a real run)
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "EngineDriver.h"

using namespace bench;

int main(int argc, char **argv) {
    if (argc > 1)
        PISetThreadCount(atoi(argv[1]));
    const int32_t rowsPerBand = argc > 2 ? std::max(1, atoi(argv[2])) : RealRowsPerBand(kHeight);
    const size_t bytes = (size_t)kWidth * kHeight * 4;
    std::vector<uint8_t> src(bytes), dst(bytes);
    FillImage(src.data(), bytes);
    EngineRun *run = (EngineRun *)calloc(1, sizeof(EngineRun));
    if (!run) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    printf("image: %dx%d, bands of %d rows\n", kWidth, kHeight, rowsPerBand);
    printf("threads: %d\n", PIThreadsGetNumThreads());

    const double mpix = (double)kWidth * kHeight / 1e6;
    double worst = 1e30;
    for (int32_t planes = 3; planes <= 4; ++planes) {
        for (int16_t edge = 0; edge <= 1; ++edge) {
            const char *kind = edge == 0 ? "wrap" : "repeat";
            if (!StartEngine(run, src.data(), dst.data(), planes, edge, rowsPerBand)) {
                fprintf(stderr, "table allocation failed: %d\n", run->data.result);
                return 1;
            }
            Best copy, engine, fill, firstPlane, laterPlanes;
            for (int round = 0; round <= kRounds; ++round) {
                const double c = TimeCopy(src.data(), dst.data(), (size_t)kWidth * planes, kHeight);
                if (!StartPool(run) || c < 0) {
                    fprintf(stderr, "no thread pool\n");
                    return 1;
                }
                const double e = TimeEngine(run);
                Stages stages;
                const bool staged = TimeStages(run, &stages);
                EndPool(run);
                if (e < 0 || !staged) {
                    fprintf(stderr, "band processing failed: %d\n", run->data.result);
                    return 1;
                }
                if (round > 0) {  // round 0 warms up
                    copy.Add(c);
                    engine.Add(e);
                    fill.Add(stages.fill);
                    firstPlane.Add(stages.firstPlane);
                    laterPlanes.Add(stages.laterPlanes);
                }
            }
            EndEngine(run);
            const double ratio = copy.seconds / engine.seconds;
            worst = std::min(worst, ratio);
            printf("memcpy_%dplanes_megapixels_per_s: %.1f\n", planes, mpix / copy.seconds);
            printf("%s_%dplanes_megapixels_per_s: %.1f\n", kind, planes, mpix / engine.seconds);
            printf("%s_%dplanes_vs_memcpy: %.3f\n", kind, planes, ratio);
            // Each step's best against the copy's time (1.0 = as long as
            // copying the image).
            printf("%s_%dplanes_map_fill_vs_memcpy_time: %.3f\n", kind, planes,
                   fill.seconds / copy.seconds);
            printf("%s_%dplanes_first_plane_vs_memcpy_time: %.3f\n", kind, planes,
                   firstPlane.seconds / copy.seconds);
            printf("%s_%dplanes_each_later_plane_vs_memcpy_time: %.3f\n", kind, planes,
                   laterPlanes.seconds / (planes - 1) / copy.seconds);
        }
    }
    printf("engine_vs_memcpy: %.3f\n", worst);
    free(run);
    return 0;
}
