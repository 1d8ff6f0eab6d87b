// Speed of a whole filter run as the host application drives it: SelPrepare
// to SelFinish on a 6000 x 4000 image in mapped files, as the front end
// hands them over (in /dev/shm), the host delivering views of the files'
// rows band by band, for 3 and 4 planes and both edge modes.  In the same
// rounds (BenchSupport.h) it times the multi-threaded copy of the image and
// the engine alone on the same image, curve and bands (EngineDriver.h), so
// that the host's and the phases' share shows as run_vs_engine.
//
// Prints `name: value` lines, per configuration and then overall:
//   run_megapixels_per_s   the whole run's throughput
//   run_vs_memcpy          the copy's time over the run's (1.0 = as fast as a copy);
//                          overall: the slowest configuration's
//   run_vs_engine          the run's time over the engine's (1.1 = the host and
//                          the phases add a tenth); overall: the largest
//   prepare_start_finish_ms, bands_ms, host_ms   where the best run's time went
//   first_run_vs_engine    the same for the process's first run of the configuration
//                          (fresh pages and threads, as a one-off `apply` pays them)
//   peak_memory_vs_image   the process's peak memory over the largest image's size
//   RunBench [channels]    (default: 3 and 4; 4 has the alpha plane)
#include <windows.h>
#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <sstream>

#include "EngineDriver.h"
#include "host/HostTypes.h"
#include "run/FilterRun.h"
#include "waver/Script.h"
#include "waver/WaverFilter.h"
#include "win32/Paths.h"

using namespace bench;

namespace {

// An image in a file where the front end makes them, removed when closed,
// and mapped; `whole` is a view of all of it for filling the file and for
// the engine alone and the copy, which work on plain pointers.
struct BenchImage {
    HANDLE file = INVALID_HANDLE_VALUE;
    MappedImage image;
    View whole;
};

void FreeBenchImage(BenchImage *b) {
    UnmapView(&b->whole);
    if (b->image.mapping)
        CloseHandle(b->image.mapping);
    if (b->file != INVALID_HANDLE_VALUE)
        CloseHandle(b->file);
    *b = BenchImage();
}

bool MakeBenchImage(int32_t channels, bool writable, const char *name, BenchImage *b) {
    *b = BenchImage();
    const DWORD shm = GetFileAttributesW(L"Z:\\dev\\shm");
    wchar_t folder[MAX_PATH] = L"Z:\\dev\\shm\\";
    if (shm == INVALID_FILE_ATTRIBUTES || !(shm & FILE_ATTRIBUTE_DIRECTORY))
        GetTempPathW(MAX_PATH, folder);
    const std::wstring path = std::wstring(folder) + L"waver-bench-" +
                              std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::wstring(name, name + strlen(name));
    b->file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    b->image = MappedImage{kWidth, kHeight, channels, nullptr, writable};
    LARGE_INTEGER size;
    size.QuadPart = (LONGLONG)b->image.Bytes();
    std::string error;
    const bool ok = b->file != INVALID_HANDLE_VALUE &&
                    SetFilePointerEx(b->file, size, nullptr, FILE_BEGIN) && SetEndOfFile(b->file) &&
                    (b->image.mapping = CreateFileMappingW(b->file, nullptr, PAGE_READWRITE, 0, 0,
                                                           nullptr)) != nullptr &&
                    MapView(MappedImage{kWidth, kHeight, channels, b->image.mapping, true}, name, 0,
                            b->image.Bytes(), kViewWrite, &b->whole, &error);
    if (!ok) {
        fprintf(stderr, "cannot make the %s file: %s\n", name, error.c_str());
        FreeBenchImage(b);
    }
    return ok;
}

// The benchmark's curve as the host's inline points.
std::string CurveText() {
    std::ostringstream text;
    for (int i = 0; i < kCurvePoints; ++i)
        text << (i ? " " : "") << kCurve[i].value << "," << kCurve[i].time;
    return text.str();
}

// One pass of the engine alone on a pool of its own, as a run makes one;
// negative when the pool or a band fails.
double TimeEngineAlone(EngineRun *engine) {
    if (!StartPool(engine))
        return -1;
    const double seconds = TimeEngine(engine);
    EndPool(engine);
    return seconds;
}

struct Figures {
    double runVsMemcpy = 1e30, runVsEngine = 0;
};

// One configuration: every round times the copy, a whole run and the engine
// alone, one after the other.
bool Measure(HostSession *session, int32_t channels, int16_t edge, Figures *overall) {
    const char *kind = edge == 0 ? "wrap" : "repeat";
    Script script;
    std::string error;
    if (!ScriptFromPoints(CurveText(), kind, FourCC("Wvr "), &script, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    BenchImage source, output;
    if (!MakeBenchImage(channels, false, "source", &source))
        return false;
    if (!MakeBenchImage(channels, true, "dest", &output)) {
        FreeBenchImage(&source);
        return false;
    }
    const size_t bytes = (size_t)source.image.Bytes();
    FillImage(source.whole.data, bytes);
    memcpy(output.whole.data, source.whole.data, bytes);
    EngineRun *engine = (EngineRun *)calloc(1, sizeof(EngineRun));
    Best copy, run, alone;
    double firstRun = 0;
    RunResult bestResult;
    bool ok = engine != nullptr;
    for (int round = 0; round <= kRounds && ok; ++round) {
        RunRequest request;
        request.source = &source.image;
        request.dest = &output.image;
        request.playback = &script.items;
        RunResult result;
        // The engine alone needs the output of a first run; from then on the
        // run and the engine take turns at going first, so that neither one
        // always follows the copy: whichever always came right after the
        // copy measured a few percent slower, which made the run's share
        // look larger than it is.
        const bool engineFirst = round % 2 == 1;
        double e = engineFirst ? TimeEngineAlone(engine) : 0;
        const double r0 = Now();
        ok = RunFilter(session, request, &result);
        const double r = Now() - r0;
        if (!ok) {
            fprintf(stderr, "run failed: %s\n", result.message.c_str());
            break;
        }
        // The output the run made is the engine's destination, as in the run.
        if (round == 0)
            ok = StartEngine(engine, source.whole.data, output.whole.data, channels, edge,
                             RealRowsPerBand(kHeight));
        if (ok && !engineFirst)
            e = TimeEngineAlone(engine);
        const double c = TimeCopy(source.whole.data, output.whole.data,
                                  (size_t)source.image.RowBytes(), kHeight);
        if (!ok || e < 0 || c < 0) {
            fprintf(stderr, "the engine alone or the copy failed\n");
            ok = false;
            break;
        }
        if (round == 0) {
            firstRun = r;
            continue;  // the warm-up
        }
        copy.Add(c);
        alone.Add(e);
        if (r < run.seconds)
            bestResult = result;
        run.Add(r);
    }
    if (engine)
        EndEngine(engine);
    free(engine);
    FreeBenchImage(&output);
    FreeBenchImage(&source);
    if (!ok)
        return false;

    const double mpix = (double)kWidth * kHeight / 1e6;
    const double *phase = bestResult.phaseSeconds;
    const double inside = phase[kSelPrepare] + phase[kSelStart] + phase[kSelContinue] +
                          phase[kSelFinish];
    printf("%s_%dplanes_memcpy_megapixels_per_s: %.1f\n", kind, channels, mpix / copy.seconds);
    printf("%s_%dplanes_engine_megapixels_per_s: %.1f\n", kind, channels, mpix / alone.seconds);
    printf("%s_%dplanes_run_megapixels_per_s: %.1f\n", kind, channels, mpix / run.seconds);
    printf("%s_%dplanes_run_vs_memcpy: %.3f\n", kind, channels, copy.seconds / run.seconds);
    printf("%s_%dplanes_run_vs_engine: %.3f\n", kind, channels, run.seconds / alone.seconds);
    printf("%s_%dplanes_first_run_vs_engine: %.3f\n", kind, channels, firstRun / alone.seconds);
    printf("%s_%dplanes_prepare_start_finish_ms: %.2f\n", kind, channels,
           (phase[kSelPrepare] + phase[kSelStart] + phase[kSelFinish]) * 1e3);
    printf("%s_%dplanes_bands_ms: %.2f\n", kind, channels, phase[kSelContinue] * 1e3);
    printf("%s_%dplanes_engine_ms: %.2f\n", kind, channels, alone.seconds * 1e3);
    printf("%s_%dplanes_host_ms: %.2f\n", kind, channels, (run.seconds - inside) * 1e3);
    overall->runVsMemcpy = std::min(overall->runVsMemcpy, copy.seconds / run.seconds);
    overall->runVsEngine = std::max(overall->runVsEngine, run.seconds / alone.seconds);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    int32_t first = 3, last = 4;
    if (argc > 1) {
        first = last = atoi(argv[1]);
        if (first < 1 || first > 4) {
            fprintf(stderr, "usage: RunBench [channels 1..4]\n");
            return 2;
        }
    }
    HostSession session;
    std::string error;
    const std::string module = std::string(DefaultPluginFolder()) + "/Waver4K.4kf";
    if (!BeginSession(module, WaverTraits(), &session, &error)) {
        fprintf(stderr, "%s: %s\n", module.c_str(), error.c_str());
        return 1;
    }
    printf("image: %dx%d, bands of %d rows, %d threads\n", kWidth, kHeight,
           RealRowsPerBand(kHeight), PIThreadsGetNumThreads());
    Figures overall;
    for (int32_t channels = first; channels <= last; ++channels)
        for (int16_t edge = 0; edge <= 1; ++edge)
            if (!Measure(&session, channels, edge, &overall))
                return 1;
    EndSession(&session);

    PROCESS_MEMORY_COUNTERS memory = {};
    memory.cb = sizeof memory;
    GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
    const double peak = (double)std::max(memory.PeakWorkingSetSize, memory.PeakPagefileUsage);
    printf("run_vs_memcpy: %.3f\n", overall.runVsMemcpy);
    printf("run_vs_engine: %.3f\n", overall.runVsEngine);
    printf("peak_memory_vs_image: %.2f\n", peak / ((double)kWidth * kHeight * last));
    return 0;
}
