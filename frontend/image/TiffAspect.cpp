// A PNG's aspect-only pHYs in a TIFF written by the library, which knows
// no resolution without a unit.
//
// Why by hand: the library's TIFF saver takes only inches or centimetres,
// and exiv2 leaves a TIFF's own resolution tags alone; the three tags are
// changed in place in the first directory, which takes a few reads.
#include "image/TiffAspect.h"

#include <unistd.h>

namespace {

struct Tiff {
    int fd;
    bool little;  // "II": least significant byte first

    bool Read(off_t at, uint8_t *out, size_t n) const { return pread(fd, out, n, at) == (ssize_t)n; }
    bool Write(off_t at, const uint8_t *in, size_t n) const { return pwrite(fd, in, n, at) == (ssize_t)n; }
    uint32_t Number(const uint8_t *b, int n) const {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= (uint32_t)b[little ? i : n - 1 - i] << (8 * i);
        return v;
    }
    void Put(uint8_t *b, uint32_t v, int n) const {
        for (int i = 0; i < n; ++i)
            b[little ? i : n - 1 - i] = (uint8_t)(v >> (8 * i));
    }
};

const uint16_t kXResolution = 0x011a, kYResolution = 0x011b, kResolutionUnit = 0x0128;
const uint16_t kShort = 3, kRational = 5;

// One directory entry: a rational's value is at its offset, a short's in
// the entry itself.
bool SetEntry(const Tiff &t, off_t entry, uint16_t type, uint32_t value) {
    uint8_t e[12];
    if (!t.Read(entry, e, 12) || t.Number(e + 2, 2) != type || t.Number(e + 4, 4) != 1)
        return false;
    if (type == kShort) {
        t.Put(e + 8, value, 2);
        return t.Write(entry + 8, e + 8, 2);
    }
    uint8_t r[8];
    t.Put(r, value, 4);
    t.Put(r + 4, 1, 4);
    return t.Write((off_t)t.Number(e + 8, 4), r, 8);
}

}  // namespace

bool SetTiffAspect(int fd, uint32_t x, uint32_t y) {
    uint8_t head[8];
    Tiff t{fd, true};
    if (pread(fd, head, 8, 0) != 8 || (head[0] != 'I' && head[0] != 'M') || head[0] != head[1])
        return false;
    t.little = head[0] == 'I';
    const off_t ifd = t.Number(head + 4, 4);
    uint8_t count[2];
    if (t.Number(head + 2, 2) != 42 || !t.Read(ifd, count, 2))
        return false;
    int done = 0;
    for (uint32_t i = 0; i < t.Number(count, 2); ++i) {
        const off_t entry = ifd + 2 + 12 * (off_t)i;
        uint8_t tag[2];
        if (!t.Read(entry, tag, 2))
            return false;
        const uint32_t id = t.Number(tag, 2);
        if (id == kXResolution)
            done += SetEntry(t, entry, kRational, x);
        else if (id == kYResolution)
            done += SetEntry(t, entry, kRational, y);
        else if (id == kResolutionUnit)
            done += SetEntry(t, entry, kShort, 1);  // none: an aspect ratio
    }
    return done == 3;
}
