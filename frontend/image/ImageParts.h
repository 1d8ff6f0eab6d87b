// What the image files' reading, writing and metadata share inside the
// front end: the library's watch over a computation, and the metadata that
// goes from the input to the output.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "image/ImageIo.h"
#include "image/PngWriter.h"

// An input file, held open from its opening to its last reading.
struct ImageFile {
    int fd = -1;
    struct stat opened;  // as it was when opened
    ~ImageFile() {
        if (fd >= 0)
            close(fd);
    }
};

// Decodes rows first <= row < end of the image on the calling thread,
// handing them to `sink` strip by strip; `name` names the file in a
// failure's message.
bool DecodeImageRows(VipsImage *image, const std::string &name, const StripSink &sink,
                     int32_t first, int32_t end, const std::atomic<bool> &stop,
                     const ProgressFn &progress, std::string *error);

// Forgets the errors the library reported on this thread (and in its
// shared buffer): a loader's search that found none is no reason.
void ForgetLibraryReasons();

// The library's warnings reported on this thread since it last asked (or
// since its last LibraryReason), oldest first, and forgets them.
std::vector<std::string> TakeLibraryWarnings();

// A sink that copies the rows into `pixels`, the whole image's buffer.
StripSink IntoBuffer(uint8_t *pixels, size_t rowBytes);

// Copies the metadata that describes the picture (not the file it came in)
// from one image to another.
void CopyMetadata(VipsImage *from, VipsImage *to);

// The interpretation the filtered pixels are written with.
VipsInterpretation OutputInterpretation(const InputImage &input);

// The input's metadata as the PNG writer takes it.
PngMetadata PngMetadataOf(const InputImage &input);
