// A PNG writer that deflates on every core.
//
// libvips's PNG saver (through libpng) deflates the whole image on one core,
// which for a large photograph is most of the time a run spends writing.  This
// writer filters the rows and deflates strips of them on all cores at once,
// and stitches the strips into the one zlib stream a PNG holds.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "image/RowFeed.h"

// What the writer puts beside the pixels; every part is optional.
struct PngMetadata {
    // An ICC profile, written byte for byte (compressed) in an iCCP chunk
    // named "icc".
    std::vector<uint8_t> icc;
    // EXIF as libvips holds it: "Exif\0\0" and then the TIFF data.  The
    // eXIf chunk holds the TIFF data only, so that header is dropped when
    // present; anything else is written as it is.
    std::vector<uint8_t> exif;
    // An XMP packet (UTF-8), written in an iTXt chunk "XML:com.adobe.xmp".
    std::string xmp;
    // Text chunks, in this order.  Keys are PNG keywords: 1 to 79 bytes of
    // printable Latin-1, no leading, trailing or double spaces; any other
    // key fails the write.  A value of plain ASCII, or of bytes that are not
    // UTF-8 (taken as Latin-1), goes in a tEXt chunk as it is; a value of
    // UTF-8 with non-ASCII characters goes in an uncompressed iTXt chunk, so
    // that readers do not take its bytes for Latin-1.  A value is written up
    // to its first NUL byte, which neither chunk can hold.
    std::vector<std::pair<std::string, std::string>> text;
    // Pixels per millimetre, as libvips holds them.  When both are > 0 they
    // go in a pHYs chunk, in pixels per metre (rounded, at least 1).
    double xres = 0, yres = 0;
    // A pHYs as a PNG file held it, written instead of xres and yres when
    // given: unit 0 is an aspect ratio only, 1 the metre.
    bool physAsGiven = false;
    uint32_t physX = 0, physY = 0;
    uint8_t physUnit = 0;
    // Further ancillary chunks, written as they are before the pixels, in
    // this order: a type of four letters, the first lower case (ancillary)
    // and the third upper case; any other type fails the write.
    std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks;
};

// Writes a complete PNG of 8-bit samples (channels: 1 grey, 2 grey and
// alpha, 3 RGB, 4 RGBA; rows packed) with the metadata to the open file
// descriptor, from its current offset.  True when the whole file is written.
// False with a message otherwise: "stopped" once `stop` is seen true, the
// system's reason for a failed write ("No space left on device"), or what is
// wrong with the arguments.  `progress` (may be empty) is called on the
// calling thread with the fraction done, 0 to 1, never decreasing.
// `workers`: how many strips are deflated at once, 0 for one per core; a
// strip is never smaller than half a megabyte of rows, so a small image is
// deflated by fewer (a single one under a megabyte).
// `feed` (may be null: all rows are there): strips start top to bottom as
// their rows (and the row above, which the filters read) arrive, and rows
// behind every strip are given back as the strips are filtered; the file is
// the same byte for byte as without a feed.  A strip far ahead of the one
// being written holds a bounded amount of compressed bytes and then waits.
// The writer joins its threads before it returns, so an awaitRows that
// blocks should return (false) once `stop` is set.
bool WritePng(int fd, const uint8_t *pixels, int width, int height, int channels,
              const PngMetadata &meta, const std::atomic<bool> &stop,
              const std::function<void(double)> &progress, std::string *error,
              int workers = 0, const RowFeed *feed = nullptr);
