// What the image files' reading, writing and metadata share inside the
// front end: the library's watch over a computation, and the metadata that
// goes from the input to the output.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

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

// Decodes rows first <= row < end of the image into `pixels` (the whole
// image's buffer, rows packed) on the calling thread; `name` names the file
// in a failure's message.
bool DecodeImageRows(VipsImage *image, const std::string &name, uint8_t *pixels, int32_t first,
                     int32_t end, const std::atomic<bool> &stop, const ProgressFn &progress,
                     std::string *error);

// Copies the metadata that describes the picture (not the file it came in)
// from one image to another.
void CopyMetadata(VipsImage *from, VipsImage *to);

// The interpretation the filtered pixels are written with.
VipsInterpretation OutputInterpretation(const InputImage &input);

// The input's metadata as the PNG writer takes it.
PngMetadata PngMetadataOf(const InputImage &input);
