// The quality a JPEG file was written with, as far as its quantisation
// tables tell it.
#pragma once

// A JPEG output's quality when --quality is not given and the input is not
// a JPEG (or its tables say nothing): high enough that a photograph keeps
// its detail, as ImageMagick's default for an unknown quality.
const int kDefaultJpegQuality = 92;

// The quality 1 to 100 whose standard (libjpeg) tables come closest to the
// JPEG file's own, read from `fd` (opened anew, so the descriptor's offset
// stays as it is); -1 when the file is not a JPEG that can be read so far.
int EstimateJpegQuality(int fd);
