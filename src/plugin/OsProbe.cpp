#include "plugin/OsProbe.h"

OsFlags ProbeOs(uint32_t versionValue, OsFlags before) {
    // The major version is the low byte, compared unsigned; the high bit marks
    // the 95 family (and older non-NT systems).
    const bool major4Plus = (versionValue & 0xffu) >= 4;
    const bool win95Family = (versionValue & 0x80000000u) != 0;
    OsFlags after = before;
    after.win95 = (win95Family && major4Plus) ? 1 : 0;
    if (major4Plus)
        after.win4Plus = 1;
    return after;
}
