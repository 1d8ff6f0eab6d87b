// The PNG writer's parallel deflate: strips of rows filtered and deflated
// on all cores at once, stitched into the one zlib stream of the IDAT
// chunks (PngWriter.h says how).
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>

#include "image/PngRowFilter.h"
#include "image/PngWriter.h"

namespace pngwrite {

// One write of a whole file: where it goes, when to stop, and the
// progress reported so far.
struct PngWrite {
    int fd;
    const std::atomic<bool> &stop;
    const std::function<void(double)> &progress;
    double reported = -1;
    uint64_t total = 0;  // filtered bytes of the image

    void Report(double fraction) {
        if (progress && fraction > reported) {
            reported = fraction;
            progress(fraction);
        }
    }
};


// Writes the pixels' zlib stream as IDAT chunks, deflated by `workers`
// threads at once (0: one per core), reading rows as `feed` (may be null:
// all rows are there) says they arrive.  "stopped" once `run.stop` is seen.
bool WritePixels(const Layout &L, PngWrite &run, int workers, const RowFeed *feed,
                 std::string *error);

}  // namespace pngwrite
