#include "host/PixelRoom.h"

#include <linux/magic.h>
#include <stdio.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "host/RowSupply.h"
#include "host/RunFolder.h"

namespace {

// MemAvailable of /proc/meminfo in bytes, or none known.
uint64_t AvailableMemory() {
    FILE *f = fopen("/proc/meminfo", "re");
    if (!f)
        return UINT64_MAX;
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, f))
        found = sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    fclose(f);
    return found ? (uint64_t)kb << 10 : UINT64_MAX;
}

}  // namespace

uint64_t RoomForPixels(bool *inMemory) {
    const std::string folder = SharedFolder();
    struct statvfs vfs;
    struct statfs fs;
    uint64_t room = statvfs(folder.c_str(), &vfs) == 0 ? (uint64_t)vfs.f_bavail * vfs.f_frsize
                                                        : UINT64_MAX;
    *inMemory = statfs(folder.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    if (*inMemory)
        room = std::min(room, AvailableMemory());
    return room;
}

uint64_t PeakPixelBytes(const PixelLayout &l) {
    const uint64_t rowBytes = (uint64_t)l.width * (uint64_t)l.bands;
    const uint64_t maskBytes = l.mask ? (uint64_t)l.width * (uint64_t)l.height : 0;
    if (l.wholeFiles)
        return 2 * rowBytes * (uint64_t)l.height + maskBytes;
    // Rows on request: the source gives its rows back behind the filter's
    // requests, and the destination takes every row the filter or the
    // decoder reaches.  A destination held whole peaks as the decoder,
    // running ahead of the filter, ends: beside the source's window.  One
    // whose encoder gives rows back holds the rows that encoder has not yet
    // reached; the first of them it can take are the filter's first final
    // ones, below the rows above the area.
    int32_t sourceWindow = 0, destWindow = 0;
    RowWindows((size_t)rowBytes, l.height, &sourceWindow, &destWindow);
    const int32_t above = std::min(l.height, std::max(0, l.areaTop));
    const int32_t below = l.height - std::min(l.height, std::max(above, l.areaBottom));
    const uint64_t sourceRows = (uint64_t)std::min(l.height, sourceWindow + below);
    const uint64_t destRows =
        (uint64_t)(l.destWhole ? l.height : std::min(l.height, destWindow + above));
    return (sourceRows + destRows) * rowBytes + maskBytes;
}

std::string SizeText(uint64_t bytes) {
    if (bytes < (10u << 20))
        return std::to_string((bytes + 1023) >> 10) + " KB";
    return std::to_string((bytes + (1u << 19)) >> 20) + " MB";
}
