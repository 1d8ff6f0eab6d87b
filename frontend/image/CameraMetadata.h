// The camera's metadata (EXIF, GPS, IPTC, XMP) from the input onto the
// written output, where the library's own writing loses some of it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "image/ImageIo.h"

// Copies the input's EXIF, IPTC and XMP onto the file just written at `fd`
// (a JPEG, TIFF or WebP; other formats are left as they are), but for the
// tags that describe the stored pixels, with the orientation reset and the
// pixel size the output's.  True as well when exiv2 cannot read the input
// (the library's metadata then stays); false with a message when the output
// could not be rewritten.
bool CopyCameraMetadata(const InputImage &input, const std::string &suffix, int fd,
                        std::string *error);

// An aspect-only resolution for an output's EXIF: x/1 and y/1 with no unit.
struct ExifAspect {
    bool set = false;
    uint32_t x = 0, y = 0;
};

// The same for a JPEG as it is written: `head` is the start of the file up
// to its first table (the library's application segments), which gets the
// input's EXIF, IPTC and XMP merged in as above and `aspect`'s resolution
// where it is set.  False with a message when exiv2 cannot write it.
bool CameraJpegHead(const InputImage &input, const ExifAspect &aspect, std::vector<uint8_t> *head,
                    std::string *error);

// An EXIF block (with or without its "Exif\0\0" header) with the
// orientation reset and the thumbnail dropped, as TIFF data without the
// header; empty when it cannot be read.
std::vector<uint8_t> UprightExif(const std::vector<uint8_t> &blob);

// The input's EXIF as exiv2 reads it from the file (JPEG, TIFF, PNG, WebP
// and others), but for the tags that describe the stored pixels and the
// thumbnail, with the orientation reset and the pixel size the output's:
// TIFF-structured data without the "Exif\0\0" header, for an output the
// library writes EXIF into from a block (PNG, HEIF, AVIF).  Empty when
// exiv2 finds none.
std::vector<uint8_t> CarriedExif(const InputImage &input);

// The keys of the tags in an EXIF block (TIFF-structured, as CarriedExif
// gives it) that the library's HEIF and AVIF writer drops when it rewrites
// the block through libexif: those libexif does not know in the IFD they
// stand in (DNG's LensInfo and Rating in IFD0, a maker's private tags).
std::vector<std::string> ExifTagsTheLibraryDrops(const std::vector<uint8_t> &blob);

// The orientation (1 to 8) an EXIF block gives, or 1.
int ExifOrientation(const std::vector<uint8_t> &blob);

// The TIFF Compression tag of a TIFF input's first image (1 none, 5 LZW,
// 7 JPEG, 8 deflate, ...); 0 for other inputs.
int SourceTiffCompression(const InputImage &input);

// A JPEG-compressed TIFF input's JPEG tables (its JPEGTables tag); empty
// for other inputs.
std::vector<uint8_t> SourceTiffJpegTables(const InputImage &input);

// Sets the EXIF resolution of the JPEG or WebP just written at `fd` to an
// aspect ratio only: x/1 and y/1 with no unit.
bool SetExifAspect(int fd, uint32_t x, uint32_t y, std::string *error);
