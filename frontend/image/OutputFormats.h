// What the output's format decides: the formats and their savers, the
// encoders the system has, TIFF compressions, a JPEG's quality, what is
// flattened or converted.  The tables behind ImageIo.h's output checks, and
// the choices the encode (ImageWrite.cpp) makes from them.
#pragma once

#include <stdint.h>

#include <string>

#include "image/ImageIo.h"
#include "image/PngWriter.h"
#include "image/RowFeed.h"

// Whether the library's core saves the format, so that its modules need
// not be loaded: they bring the HEIF and AVIF savers, and ImageMagick's
// (which the core's savers come before).
bool CoreSaves(const std::string &suffix);

bool HoldsCmyk(const std::string &suffix);

bool IsCmyk(const InputImage &input);

// JPEG holds no alpha: grey or colour with alpha is flattened, onto white
// as viewers show transparency (the library's saver would use black).
bool FlattensAlpha(const InputImage &input, const std::string &suffix);

// Where the writer of our own can take the image: grey or colour, with or
// without alpha, and EXIF that exiv2 can set upright where it must be.  A
// CMYK image becomes colour in a PNG; the library does that.
bool OwnPngWriterTakes(const InputImage &input, PngMetadata *meta);

// A JPEG output's quality where --quality is not given: about the input
// JPEG's, so that a photograph keeps the detail (and about the size) it had,
// else the default.
int SourceJpegQuality(const InputImage &input);

bool SetTiffCompression(const uint8_t *pixels, const InputImage &input, const std::string &asked,
                        int quality, vips::VOption *options, std::string *error);

// Whether a TIFF output may be written with fax compression.
bool MayBeFax(const InputImage &input, const std::string &asked);

// Waits for every row of a feed.
bool AwaitAllRows(const RowFeed &feed, const InputImage &input, std::string *error);
