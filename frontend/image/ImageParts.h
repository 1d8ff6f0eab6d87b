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

struct Watch {
    const std::atomic<bool> *stop;
    const ProgressFn *progress;
};

// The image's "eval" handler: reports progress, and kills the computation
// once `stop` is true.
void OnEval(VipsImage *image, VipsProgress *p, void *data);

// Runs `work` with the image's progress reported and its computation killed
// when `stop` turns true.
template <class Work>
bool Watched(vips::VImage &image, const std::atomic<bool> &stop, const ProgressFn &progress,
             Work work) {
    Watch watch = {&stop, &progress};
    vips_image_set_progress(image.get_image(), TRUE);
    const gulong id = g_signal_connect(image.get_image(), "eval", G_CALLBACK(OnEval), &watch);
    const bool ok = work();
    g_signal_handler_disconnect(image.get_image(), id);
    return ok;
}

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
