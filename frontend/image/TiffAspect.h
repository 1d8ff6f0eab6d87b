// A TIFF's resolution as an aspect ratio only.
#pragma once

#include <stdint.h>

// Sets the first directory's XResolution and YResolution to x/1 and y/1 and
// its ResolutionUnit to none, in place in the TIFF open at `fd` (for
// reading and writing); false when the file does not have the three tags
// as the library writes them.
bool SetTiffAspect(int fd, uint32_t x, uint32_t y);
