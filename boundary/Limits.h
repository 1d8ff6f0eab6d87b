// The limits both processes enforce, so that the front end can refuse at
// once what the host would refuse only after the whole input is decoded.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The largest width and height the filter's 16-bit rectangles can address.
static const int32_t kMaxSide = 32767;
// The longest script file read.  Scripts are small texts; a larger file is
// not one, and would only cost memory in both processes.
static const size_t kMaxScriptBytes = (size_t)1 << 20;
// The host's exit code after a crash of its own or of the filter module:
// it ends at once instead of starting the system's crash debugger, which
// under Wine would wait for a person forever.
static const int kHostCrashExitCode = 70;
// The filter's settings block as it lays it out, in bytes.
static const size_t kSettingsBlockBytes = 408;

// A rectangle's rule wherever one is given: left and top 0 or more, width
// and height 1 or more, and its right and bottom edges within kMaxSide.
inline bool RectangleFitsLimits(int64_t x, int64_t y, int64_t width, int64_t height) {
    return x >= 0 && y >= 0 && width >= 1 && height >= 1 && x + width <= kMaxSide &&
           y + height <= kMaxSide;
}

// A rectangle that fits the limits lies within an image of this size.
inline bool RectangleWithin(int64_t x, int64_t y, int64_t width, int64_t height,
                            int64_t imageWidth, int64_t imageHeight) {
    return x + width <= imageWidth && y + height <= imageHeight;
}
