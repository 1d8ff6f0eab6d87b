// The operating-system probe of the module entry, as a pure function of the
// value GetVersion returns, so that every family of system can be tested.
#pragma once

#include <stdint.h>

struct OsFlags {
    uint32_t win95;     // 1 on a 95-family system of major version 4 or later
    uint32_t win4Plus;  // 1 on any system of major version 4 or later
};

// Returns the flags after probing version value v, starting from before:
// flags the probe has no verdict on keep their earlier value.
OsFlags ProbeOs(uint32_t versionValue, OsFlags before);
