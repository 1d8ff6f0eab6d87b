#include "host/PixelRoom.h"

#include <linux/magic.h>
#include <stdio.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <algorithm>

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

std::string SizeText(uint64_t bytes) {
    if (bytes < (10u << 20))
        return std::to_string((bytes + 1023) >> 10) + " KB";
    return std::to_string((bytes + (1u << 19)) >> 20) + " MB";
}
