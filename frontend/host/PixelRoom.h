// How much the shared folder can take, for the check that a run's pixels
// fit before any is decoded.
#pragma once

#include <stdint.h>

#include <string>

// The bytes of pixels the shared folder can take now: its free room, and
// on a memory file system no more than the machine's available memory.
uint64_t RoomForPixels(bool *inMemory);

// How a file's pixels lie in the shared folder while it is filtered, which
// decides the room its run holds there at its peak.
struct PixelLayout {
    int32_t width = 0, height = 0, bands = 0;  // the image as the filter gets it
    bool mask = false;        // a selection mask: one byte a pixel, held whole
    bool wholeFiles = false;  // a batch's pooled files: source and destination whole
    // The destination is held whole until the encoder ends: a saver that
    // keeps every row until it finishes (WebP, HEIF, AVIF, GIF), or an
    // encoding that starts once the filter is done (the dialog's path).
    // Otherwise an encoder gives the rows back behind it.
    bool destWhole = false;
    // The filter's area, rows areaTop <= row < areaBottom.  The source keeps
    // the rows below it to the end, which no request passes; the rows above
    // it wait in the destination until the filter's first rows are final.
    int32_t areaTop = 0, areaBottom = 0;
};

// The bytes of the shared folder a file's run holds at its peak: what the
// room check counts before any pixel is decoded.
uint64_t PeakPixelBytes(const PixelLayout &l);

// "640 KB", "12 MB": a size for messages.
std::string SizeText(uint64_t bytes);
