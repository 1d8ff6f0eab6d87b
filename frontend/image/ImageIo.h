// Image files in and out, through libvips.
//
// Reading: any format the library loads, the first page or frame only, at
// the orientation a viewer shows (an EXIF orientation is applied and then
// dropped), as 8-bit samples (16-bit and floating-point samples are brought
// to 8 bits, coded and other colour spaces to sRGB, and the caller is
// told), with 1 to 4 bands.  Every pixel comes from the file opened at the
// start, decoded on one thread, and any damage or truncation fails it.  Writing: the
// format that the output's extension names, with the input's metadata
// wherever the format carries it: ICC profile, EXIF, XMP, IPTC, resolution
// and PNG text chunks.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <vips/vips8>

#include "image/RowFeed.h"

// Reports the fraction done (0 to 1) of a decode or encode.
typedef std::function<void(double)> ProgressFn;

struct DataCheck;
struct ImageFile;
struct PngSource;

struct InputImage {
    vips::VImage image;     // 8-bit samples, upright, 1 to 4 bands
    std::string name;       // the file (and its role) as messages name it
    std::string note;       // a line for the user about conversions, or empty
    int32_t width = 0, height = 0, bands = 0;
    int orientation = 1;    // the file's EXIF orientation, already applied
    std::string loader;     // the library's loader ("jpegload_source")
    // The file opened at the start, held open: reading it again reads the
    // same file, never whatever its name points at by then.
    std::shared_ptr<const ImageFile> file;
    // A PNG input's own chunks, which the library does not pass on.
    std::shared_ptr<const PngSource> png;
    // A check of the file's data that runs beside the decode (a JPEG's
    // scans), which a decode of the last row waits for; null for none.
    std::shared_ptr<DataCheck> dataCheck;
};

// Starts the library (once) with its own threads; false with a message.
bool StartImageLibrary(const char *argv0, std::string *error);
// The library's modules (HEIF and AVIF, JPEG XL, PDF, ImageMagick's
// formats, OpenSlide) are loaded when a file first needs one (a loader
// other than PNG's, JPEG's, WebP's and GIF's, a saver other than the
// core's): about 0.03 s and 5 MB that a run of those formats does without.
// Loads them once; any thread may call it.
void LoadLibraryModules();
// Only the module whose loader takes some TIFFs before the core's TIFF
// loader does (OpenSlide's, for the whole-slide images among them): the
// one a TIFF input needs, in about a third of the time of them all.
void LoadSlideModule();

// Opens the image file; `what` names its role in messages ("", "the mask").
bool OpenImage(const std::string &path, const char *what, InputImage *input, std::string *error);

// Opens `opened`'s file once more, to decode its rows again; refused when
// the file has changed since it was opened (its size or modification time).
bool ReopenImage(const InputImage &opened, InputImage *again, std::string *error);

// Once the pixels are decoded, lets the decoder go (its buffers, and the
// file it may have mapped), keeping what the encoder needs: the metadata,
// the resolution and the kind of image.
void DropPixels(InputImage *input);

// The mask as grey levels: colour converted to luminance (its note then says
// so), alpha dropped.
bool MaskLevels(const InputImage &mask, InputImage *levels, std::string *error);

// Where decoded rows go, strip by strip: rows top <= row < top + rows,
// packed at `data` (valid during the call only).  False with a message
// ends the decode with that message.
typedef std::function<bool(int32_t top, int32_t rows, const uint8_t *data, std::string *error)>
    StripSink;

// Decodes every pixel into `pixels`, rows packed, on the calling thread.
// Stops early when `stop` becomes true (the message is then "stopped"); a
// decoding error's message names the file.
bool DecodeInto(const InputImage &input, uint8_t *pixels, const std::atomic<bool> &stop,
                const ProgressFn &progress, std::string *error);
// The same for rows first <= row < end only (the rows above are decoded
// and passed over); `pixels` is still the whole image's buffer.
bool DecodeRows(const InputImage &input, uint8_t *pixels, int32_t first, int32_t end,
                const std::atomic<bool> &stop, const ProgressFn &progress, std::string *error);

// Decodes every row, top to bottom, into `sink`, on the calling thread;
// stops as DecodeInto does.
bool DecodeToSink(const InputImage &input, const std::atomic<bool> &stop, const StripSink &sink,
                  std::string *error);

// The output formats: the saver that an output name's extension selects, or
// false with a message listing the extensions this library can write.
bool OutputFormat(const std::string &path, std::string *suffix, bool *lossy, std::string *error);

// The output format's own limits on the image's size (WebP: 16383 pixels a
// side), checked before any pixel is decoded; false with a message naming
// the output.
bool CheckOutputSize(const std::string &suffix, int32_t width, int32_t height,
                     const std::string &output, std::string *error);

// The names --compression takes for a TIFF output.
bool IsTiffCompression(const std::string &name);

// How an image is encoded: the format, its quality, where to, and who
// watches.
struct EncodeOptions {
    std::string suffix;      // the format, as OutputFormat chose it (".png")
    int quality = -1;        // 1 to 100 for lossy formats; < 0: the format's default
    std::string compression; // a TIFF's, as IsTiffCompression names it; "": the input's
    int fd = -1;             // the open file written from its current offset
    const std::atomic<bool> *stop = nullptr;  // stops the encoding once true; may be null
    ProgressFn progress;     // may be empty
    // Where the pixels' rows come from while they are still being made;
    // null when all of them are there from the start.
    const RowFeed *feed = nullptr;
};

// Encodes the packed pixels (the input's size and bands) with the input's
// metadata, as `how` says.
bool EncodeTo(const uint8_t *pixels, const InputImage &input, const EncodeOptions &how,
              std::string *error);

// Whether EncodeTo, fed rows as they are made, gives each row back once it
// has written it (JPEG, TIFF, PNG through the project's own writer), rather
// than keeping every row until it finishes (WebP, HEIF, AVIF, GIF, PNG
// through the library, a TIFF that may get fax compression, which waits
// for the last row).
bool EncoderGivesRowsBack(const InputImage &input, const std::string &suffix,
                          const std::string &compression);

// What the user should know of an output before it is written: that CMYK
// becomes sRGB in a format that cannot hold it, and its profile is dropped,
// or that a JPEG's transparency is flattened onto white; empty when nothing.
std::string OutputNote(const InputImage &input, const std::string &suffix);

// The channels of the file written in the format: alpha goes in JPEG
// output (flattened onto white), CMYK becomes three in formats without it.
int WrittenChannels(const InputImage &input, const std::string &suffix);

// The library's last error as one clean line (valid UTF-8, no control
// characters, not too long), and clears it.
std::string LibraryReason();
