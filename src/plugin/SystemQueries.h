// The one system query the platform-free phases need, behind a seam: the
// module installs the real query when it is loaded (SystemQueriesWin.cpp);
// tests and native builds install their own.
#pragma once

#include <stdint.h>

// Returns what the system's dialog-base-units query returns: the width of a
// dialog base unit in pixels in the low 16 bits, its height in the high 16.
typedef uint32_t (*DialogBaseUnitsQuery)(void);

// The installed query; null until something installs one.
extern DialogBaseUnitsQuery gDialogBaseUnitsQuery;

// The height of a dialog base unit in pixels, from the installed query.
// Without one (a build without the system) the standard dialog font's
// 16-pixel unit stands in.
int32_t DialogBaseUnitHeight(void);
