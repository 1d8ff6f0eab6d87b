// The parallel PNG writer's cost: for each PNG named, its pixels are
// decoded once and written with WritePng `rounds` times to a file in TMPDIR;
// prints the median CPU seconds (all the writer's threads), the median wall
// seconds and the output's size.  A benchmark, not a test:
//   PngWriterBench ROUNDS FILE.png...
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <vips/vips8>

#include "image/ImageIo.h"
#include "image/PngWriter.h"

namespace {

double CpuSeconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double WallSeconds() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + 1e-9 * t.tv_nsec;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool BenchOne(const char *path, int rounds, const std::string &out) {
    vips::VImage image = vips::VImage::new_from_file(path).cast(VIPS_FORMAT_UCHAR);
    size_t bytes = 0;
    uint8_t *pixels = (uint8_t *)image.write_to_memory(&bytes);
    std::vector<double> cpu, wall;
    static const std::atomic<bool> kNoStop(false);
    off_t size = 0;
    bool ok = true;
    for (int r = 0; r < rounds && ok; ++r) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string error;
        const double c0 = CpuSeconds(), w0 = WallSeconds();
        ok = WritePng(fd, pixels, image.width(), image.height(), image.bands(), PngMetadata(), kNoStop,
                      nullptr, &error);
        wall.push_back(WallSeconds() - w0);
        cpu.push_back(CpuSeconds() - c0);
        size = lseek(fd, 0, SEEK_END);
        close(fd);
        if (!ok)
            fprintf(stderr, "%s: %s\n", path, error.c_str());
    }
    g_free(pixels);
    if (ok)
        printf("%s cpu_seconds %.3f wall_seconds %.3f bytes %lld\n", path, Median(cpu), Median(wall),
               (long long)size);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    std::string error;
    if (argc < 3 || !StartImageLibrary(argv[0], &error)) {
        fprintf(stderr, "usage: PngWriterBench ROUNDS FILE.png... %s\n", error.c_str());
        return 2;
    }
    const char *tmp = getenv("TMPDIR");
    const std::string out = std::string(tmp ? tmp : "/tmp") + "/png-writer-bench-" +
                            std::to_string(getpid()) + ".png";
    bool ok = true;
    for (int i = 2; i < argc; ++i)
        ok = BenchOne(argv[i], atoi(argv[1]), out) && ok;
    unlink(out.c_str());
    return ok ? 0 : 1;
}
