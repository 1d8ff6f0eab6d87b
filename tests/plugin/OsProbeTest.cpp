// The operating-system probe of the module entry, over the values GetVersion
// returns on each family of system, and on the system the tests run on.
#include <gtest/gtest.h>

#include <windows.h>

#include "plugin/OsProbe.h"

namespace {

const uint32_t kWin95Family = 0x80000000u;  // high bit: not an NT system

struct ProbeCase {
    const char *what;
    uint32_t version;   // as GetVersion returns it: major in the low byte
    OsFlags before;
    OsFlags after;
};

const ProbeCase kCases[] = {
    // 95 family, major 4 or later: both flags set, whatever they were.
    {"Windows 95", kWin95Family | 0x0004, {0, 0}, {1, 1}},
    {"Windows 98", kWin95Family | 0x0A04, {0, 0}, {1, 1}},
    {"95 family, major 255", kWin95Family | 0x00FF, {0, 0}, {1, 1}},
    // 95 family below 4 (Win32s on Windows 3.1): not 95; 4-plus unchanged.
    {"Win32s, flags clear", kWin95Family | 0x0A03, {0, 0}, {0, 0}},
    {"Win32s, flags set", kWin95Family | 0x0A03, {1, 1}, {0, 1}},
    // NT 4 and later: never 95; 4-plus set.
    {"NT 4", 0x0004, {1, 0}, {0, 1}},
    {"Windows 10 build 19041", 0x4A610006 & 0x7FFFFFFF, {0, 0}, {0, 1}},
    // NT below 4: not 95; 4-plus unchanged.
    {"NT 3.51, flags clear", 0x3303, {0, 0}, {0, 0}},
    {"NT 3.51, flags set", 0x3303, {1, 1}, {0, 1}},
    // Only the low byte is the major version: a large minor or build number
    // must not count as major 4 or later.
    {"NT 3 with minor 255", 0xFF03, {0, 0}, {0, 0}},
    {"95 family 3 with build bits", 0xFFFFFF03, {0, 0}, {0, 0}},
};

TEST(OsProbe, FlagsForEachKindOfSystem) {
    for (const ProbeCase &c : kCases) {
        OsFlags got = ProbeOs(c.version, c.before);
        EXPECT_EQ(got.win95, c.after.win95) << c.what << " (version 0x" << std::hex << c.version
                                            << ")";
        EXPECT_EQ(got.win4Plus, c.after.win4Plus)
            << c.what << " (version 0x" << std::hex << c.version << ")";
    }
}

// Wine reports an NT system of major version 4 or later.
TEST(OsProbe, TheRunningSystemIsNtFourOrLater) {
    OsFlags got = ProbeOs(GetVersion(), OsFlags{1, 0});
    EXPECT_EQ(got.win95, 0u);
    EXPECT_EQ(got.win4Plus, 1u);
}

}  // namespace
