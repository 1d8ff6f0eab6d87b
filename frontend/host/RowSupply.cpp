#include "host/RowSupply.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <unistd.h>

#include "base/Threads.h"
#include "files/Files.h"

namespace {

// Source rows go back in pieces of at least this much: each piece costs
// both processes a flush of their address caches, which for every band of
// a large image took longer than the filter.
const size_t kReleaseBytes = 16u << 20;

// Reserves the pages of rows first <= row < end of a file (on a tmpfs that
// runs full, a page first touched without one kills the process).
bool Reserve(const SharedImage &file, size_t rowBytes, int32_t first, int32_t end, const char *what,
             std::string *error) {
    const int reserved = posix_fallocate(file.fd, (off_t)first * (off_t)rowBytes,
                                         (off_t)(end - first) * (off_t)rowBytes);
    if (reserved != 0)
        *error = std::string("not enough room for the ") + what + " rows the filter asks for: " +
                 SystemReason(reserved);
    return reserved == 0;
}

// Fills the destination rows of [first, end) that are not yet filled with
// the source's.  They are written to the file rather than through its
// mapping: the file system then takes each page as it is written, without
// clearing it first or a fault for it, and a full one says so.
bool FillRows(RowSupply *s, int32_t first, int32_t end, std::string *error) {
    for (int32_t r = first; r < end;) {
        if (s->filled[(size_t)r]) {
            ++r;
            continue;
        }
        int32_t stop = r + 1;
        while (stop < end && !s->filled[(size_t)stop])
            ++stop;
        const size_t at = (size_t)r * s->rowBytes, bytes = (size_t)(stop - r) * s->rowBytes;
        for (size_t done = 0; done < bytes;) {
            const ssize_t n = pwrite(s->dest->fd, s->source->pixels + at + done, bytes - done,
                                     (off_t)(at + done));
            if (n <= 0) {
                *error = "not enough room for the destination rows the filter asks for: " +
                         SystemReason(n < 0 ? errno : ENOSPC);
                return false;
            }
            done += (size_t)n;
        }
        for (; r < stop; ++r)
            s->filled[(size_t)r] = 1;
    }
    return true;
}

}  // namespace

void BeginRowSupply(RowSupply *supply, SharedImage *source, SharedImage *dest, size_t rowBytes,
                    int32_t height) {
    supply->source = source;
    supply->dest = dest;
    supply->rowBytes = rowBytes;
    supply->height = height;
    supply->lostRows = 0;
    supply->filled.assign((size_t)height, 0);
}

namespace {

// What follows a request, while the host filters it: the source rows above
// it go (in pieces of kReleaseBytes), and the destination rows of the band
// below it are filled, so that the next request finds them ready.
void WorkAhead(RowSupply *s, int32_t top, int32_t bottom) {
    s->aheadError.clear();
    if (top > s->lostRows && (size_t)(top - s->lostRows) * s->rowBytes >= kReleaseBytes) {
        // Rows whose source goes keep it in the destination unless the
        // filter wrote them.
        if (!FillRows(s, s->lostRows, top, &s->aheadError))
            return;
        const off_t at = (off_t)s->lostRows * (off_t)s->rowBytes;
        const off_t bytes = (off_t)(top - s->lostRows) * (off_t)s->rowBytes;
        // A file system that cannot free a range keeps the rows: nothing
        // is lost but memory.
        if (fallocate(s->source->fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, bytes) == 0)
            s->lostRows = top;
    }
    FillRows(s, bottom, std::min(s->height, bottom + (bottom - top)), &s->aheadError);
}

// Waits for the work ahead of the last request; its failure is this one's.
bool CatchUp(RowSupply *s, std::string *error) {
    if (s->ahead.joinable())
        s->ahead.join();
    if (s->aheadError.empty())
        return true;
    *error = s->aheadError;
    s->aheadError.clear();
    return false;
}

}  // namespace

bool SupplyRows(RowSupply *s, int32_t top, int32_t bottom, std::string *error) {
    if (!CatchUp(s, error))
        return false;
    if (top < s->lostRows) {
        if (!Reserve(*s->source, s->rowBytes, top, s->lostRows, "source", error) ||
            !s->decodeAgain || !s->decodeAgain(top, s->lostRows, error))
            return false;
        s->lostRows = top;
    }
    if (!FillRows(s, top, bottom, error))
        return false;
    return StartThread("the row supply", [s, top, bottom] { WorkAhead(s, top, bottom); },
                       &s->ahead, error);
}

void EndRowSupply(RowSupply *s) {
    if (s->ahead.joinable())
        s->ahead.join();
}

bool FillRemainingRows(RowSupply *s, std::string *error) {
    if (!CatchUp(s, error))
        return false;
    // Every row above lostRows was filled before its source went.
    return FillRows(s, s->lostRows, s->height, error);
}
