// A PNG input's own chunks that the library does not pass on: the colour
// chunks (gAMA, cHRM, sRGB, sBIT), the background (bKGD), the time (tIME),
// the text chunks as they are (their language tags and compression kept)
// and the pixel aspect or resolution (pHYs) with its unit.
//
// Why by hand: libvips keeps none of these but the text, and that without
// its language; libpng would decode the whole file again to give them.
// Reading the chunk framing takes a few reads of the file's headers.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "image/PngWriter.h"

struct PngSource {
    uint8_t colourType = 0, depth = 8;     // from IHDR
    std::vector<uint8_t> palette;          // PLTE: 3 bytes an entry
    // Chunks in the order found, each with its data as stored.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks;
    bool hasPhys = false;
    uint32_t physX = 0, physY = 0;         // per unit
    uint8_t physUnit = 0;                  // 0: an aspect ratio only, 1: the metre
    // The eXIf chunk's data (TIFF-structured EXIF), wherever it lies: the
    // library reads it only before the pixel data, and ImageMagick writes
    // it after.
    std::vector<uint8_t> exif;
    // An animated PNG's frames (acTL), which the library does not read: it
    // gives the still image only, the first frame where a frame control
    // comes before the pixel data.
    uint32_t frames = 0;
    bool stillIsFrame = false;
};

// Reads the chunks of the PNG file open at `fd` (of `size` bytes) without
// moving its offset.  Chunks that are malformed, fail their CRC or do not
// fit the file are left out; false when the file is no PNG at all.
bool ReadPngSource(int fd, off_t size, PngSource *source);

// Adds what the source holds to the metadata of an output of `channels`
// 8-bit channels (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA): the chunks it
// keeps, adapted to the output's depth and colour type (a palette index
// becomes its colour, a 16-bit background its top byte), its text chunks
// (which replace `meta->text`; the XMP packet stays `meta->xmp`'s) and its
// pHYs in place of `meta`'s resolution, or none when it had none.
void AddPngSource(const PngSource &source, int channels, PngMetadata *meta);
