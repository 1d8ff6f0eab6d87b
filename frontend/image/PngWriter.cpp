// Why by hand: no library that Debian ships deflates a PNG on more than one
// core (libpng's, libspng's and so libvips's writers run one zlib stream on
// one thread).  So this file does the PNG chunk framing, the row filters and
// the stitching of strips into one zlib stream itself; zlib does all the
// compressing and the checksums.
//
// The stream: a zlib header, then each strip of rows as a raw deflate stream
// (every strip but the last ended with a sync flush, which ends on a byte
// boundary without marking the last block; the last one finished), then the
// Adler-32 of all the filtered bytes, combined from the strips' own.  A strip
// after the first starts with the 32 KB of filtered bytes before it as its
// dictionary: a decoder has those bytes in its window already, so matches into
// them decode right, and the strip compresses about as well as it would in
// the middle of one long stream.
#include "image/PngWriter.h"

#include <new>

#include "image/PngChunks.h"
#include "image/PngDeflate.h"
#include "image/PngRowFilter.h"

using namespace pngwrite;

namespace {

bool CheckArguments(const uint8_t *pixels, int width, int height, int channels, std::string *error) {
    if (!pixels || width <= 0 || height <= 0) {
        *error = "no pixels to write";
        return false;
    }
    if (channels < 1 || channels > 4) {
        *error = "a PNG holds 1 to 4 channels, not " + std::to_string(channels);
        return false;
    }
    return true;
}

bool WriteFile(int fd, const Layout &L, const PngMetadata &meta, const std::atomic<bool> &stop,
               const std::function<void(double)> &progress, int workers, const RowFeed *feed,
               std::string *error) {
    std::vector<uint8_t> head;
    if (!Head(L, meta, &head, error))
        return false;
    PngWrite run{fd, stop, progress};
    run.total = (uint64_t)L.filteredRow * (uint64_t)L.height;
    run.Report(0);
    if (stop.load()) {
        *error = "stopped";
        return false;
    }
    if (!WriteAll(fd, head.data(), head.size(), error) || !WritePixels(L, run, workers, feed, error) ||
        !WriteEnd(fd, error))
        return false;
    run.Report(1);
    return true;
}

}  // namespace

bool WritePng(int fd, const uint8_t *pixels, int width, int height, int channels,
              const PngMetadata &meta, const std::atomic<bool> &stop,
              const std::function<void(double)> &progress, std::string *error, int workers,
              const RowFeed *feed) {
    if (!CheckArguments(pixels, width, height, channels, error))
        return false;
    Layout L;
    L.pixels = pixels;
    L.width = width;
    L.height = height;
    L.channels = channels;
    L.stride = (size_t)width * (size_t)channels;
    L.filteredRow = L.stride + 1;
    try {
        return WriteFile(fd, L, meta, stop, progress, workers, feed, error);
    } catch (const std::bad_alloc &) {
        *error = "not enough memory to write the PNG";
    }
    return false;
}
