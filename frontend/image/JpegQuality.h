// What a JPEG file's header tells: the quality it was written with, as far
// as its quantisation tables tell it, and whether it reads cleanly.
#pragma once

#include <atomic>
#include <stdint.h>

#include <string>
#include <vector>

// A JPEG output's quality when --quality is not given and the input is not
// a JPEG (or its tables say nothing): high enough that a photograph keeps
// its detail, as ImageMagick's default for an unknown quality.
const int kDefaultJpegQuality = 92;

// The quality 1 to 100 whose standard (libjpeg) tables come closest to the
// JPEG file's own, read from `fd` (opened anew, so the descriptor's offset
// stays as it is); -1 when the file is not a JPEG that can be read so far.
int EstimateJpegQuality(int fd);
// The same for a JPEG-compressed TIFF's tables (its JPEGTables tag).
int EstimateJpegTablesQuality(const std::vector<uint8_t> &jpegTables);

// Whether the JPEG's header (everything up to its first scan) reads without
// a warning from libjpeg: bytes between its markers, say.
bool JpegHeaderIsClean(int fd);

// Decodes every scan of the JPEG (at an eighth of its size, which costs a
// third of a full decode) to see that its data holds together: libjpeg
// only warns of damage inside them, and the library's loader does not
// see stray bytes left before the end marker, where a decoder that lost
// its way in damaged data stops.  False with libjpeg's message for the
// first damage, or "stopped" once `stop` is true.  The header's own
// warnings are not judged here.
bool CheckJpegScans(int fd, const std::atomic<bool> &stop, std::string *reason);
