// The header of a Netpbm file (PBM, PGM, PPM: P1 to P6), read as the
// format defines it, and whether the file holds every sample it declares.
// libvips's reader takes a header with two comment lines for a 1 x 1 image,
// and fills the rows that a cut ASCII or 1-bit file lacks with black.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

struct PnmHeader {
    char kind = 0;             // '1' to '6', as in "P5"
    uint32_t width = 0, height = 0;
    uint32_t maxval = 1;       // 1 for P1 and P4
    int channels = 1;          // 3 for P3 and P6
    bool comments = false;     // the header holds comment lines
    size_t rasterStart = 0;    // the offset of the first sample
};

// Reads the header at the start of the open file; false when it is none of
// P1 to P6, or when its numbers are not there or out of range, with a reason.
bool ReadPnmHeader(int fd, PnmHeader *header, std::string *reason);

// Whether the file holds every row its header declares; false with a
// reason ("cut off: ...") when not.  An ASCII file is counted sample by
// sample; the others by their size.
bool PnmIsWhole(int fd, const PnmHeader &header, std::string *reason);

// The whole file with the same header but without its comments, which the
// library reads right.
std::vector<uint8_t> PlainPnm(int fd, const PnmHeader &header);
