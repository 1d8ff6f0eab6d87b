#include "image/ImageIo.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TextRules.h"
#include "base/Threads.h"
#include "files/Files.h"
#include "image/CameraMetadata.h"
#include "image/ImageParts.h"
#include "image/JpegQuality.h"
#include "image/PnmHeader.h"
#include "image/PngSource.h"

using vips::VImage;

namespace {

// Loaders refused on purpose: they read further files, found by name
// beside the one given, which the front end never opened and so cannot
// vouch for.
struct RefusedLoader {
    const char *loader;
    const char *formats;
};
const RefusedLoader kRefusedLoaders[] = {
    {"analyzeload", "Analyze 7.5 (an image read together with its .hdr or .img companion)"},
    {"openslideload", "whole-slide images (read together with the files beside them)"},
};

std::string LowerExtension(const std::string &path) {
    const size_t slash = path.find_last_of('/'), dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string ext = path.substr(dot);
    for (char &c : ext)
        c = (char)tolower((unsigned char)c);
    return ext;
}

// An Analyze 7.5 header starts with its own size, 348, in either byte order.
bool AnalyzeHeader(int fd) {
    uint8_t b[4];
    if (pread(fd, b, 4, 0) != 4)
        return false;
    return (b[0] == 0x5c && b[1] == 0x01 && b[2] == 0 && b[3] == 0) ||
           (b[0] == 0 && b[1] == 0 && b[2] == 0x01 && b[3] == 0x5c);
}

// Formats refused by what the file is, before the library looks: an
// Analyze header or its image beside one (the library finds neither through
// the open file's own name), and the whole-slide formats that OpenSlide
// reads with the files beside them (an Aperio slide is a TIFF too, which
// the TIFF loader would read as one plain image).
const char *RefusedByName(const std::string &path, int fd) {
    const std::string ext = LowerExtension(path);
    if (ext == ".hdr" && AnalyzeHeader(fd))
        return kRefusedLoaders[0].formats;
    if (ext == ".img") {
        for (const char *companion : {".hdr", ".HDR"}) {
            const int header =
                open((path.substr(0, path.size() - 4) + companion).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            const bool analyze = header >= 0 && AnalyzeHeader(header);
            if (header >= 0)
                close(header);
            if (analyze)
                return kRefusedLoaders[0].formats;
        }
    }
    for (const char *slide : {".svs", ".ndpi", ".scn", ".bif", ".mrxs", ".vms", ".vmu"})
        if (ext == slide)
            return kRefusedLoaders[1].formats;
    return nullptr;
}

// Opens the file without waiting: a FIFO or a device would block an open
// or a read for as long as nobody writes, so anything but a regular file
// is refused at once.
bool OpenFile(const std::string &path, const std::string &name,
              std::shared_ptr<const ImageFile> *file, std::string *error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = name + ": cannot open: " + SystemReason(errno);
        return false;
    }
    std::shared_ptr<ImageFile> f(new ImageFile());
    f->fd = fd;
    if (fstat(fd, &f->opened) != 0 || !S_ISREG(f->opened.st_mode)) {
        *error = name + (S_ISDIR(f->opened.st_mode) ? ": is a folder, not an image file"
                                                    : ": is not a regular file");
        return false;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *file = f;
    return true;
}

// The open file by a name of its own: whoever opens this name opens the
// same file, with an offset of its own, whatever the user's name now means.
std::string DescriptorName(const ImageFile &file) {
    return "/proc/self/fd/" + std::to_string(file.fd);
}

std::string UnknownFormat(const std::string &name) {
    return name + ": not an image in a format this program reads (PNG, JPEG, TIFF, WebP, GIF, "
                  "HEIF/AVIF and others that libvips loads)";
}

// The loaders of PNG, JPEG, WebP and GIF (by their type's name): formats
// that the library's core reads before its modules' loaders would
// (ImageMagick's come after it; the others take other formats).
bool CoreOnlyLoader(const char *type) {
    for (const char *core : {"VipsForeignLoadPng", "VipsForeignLoadJpeg", "VipsForeignLoadWebp",
                             "VipsForeignLoadNsgif"})
        if (strncmp(type, core, strlen(core)) == 0)
            return true;
    return false;
}

// Truncation fails every loader.  The PNG loader of libvips 8.15 and later
// reads past a chunk whose checksum is wrong, a damaged IHDR or IDAT too,
// unless told to fail on errors; that is what libpng itself does and what
// 8.14 did at this level.  Its warnings still pass.
//
// libjpeg only warns of damage inside the scans: data cut short before an
// end marker ("premature end of data segment", the rest of the image grey),
// bad Huffman codes, lost restart markers; its decoder fills in what is
// missing.  So a JPEG fails on any warning of its pixel data.  A warning of
// the header (stray bytes between its markers, which many writers leave)
// would then fail the file too: such a file is read as the library's
// tools read it, failing on truncation only.  (Stray bytes before the end
// marker are no warning the library's decoder sees.)
vips::VOption *LoadOptions(const char *loader, const ImageFile &file) {
    const bool png = loader && strncmp(loader, "VipsForeignLoadPng", 18) == 0;
    const bool jpeg = loader && strncmp(loader, "VipsForeignLoadJpeg", 19) == 0;
    const VipsFailOn failOn = png ? VIPS_FAIL_ON_ERROR
                              : jpeg && JpegHeaderIsClean(file.fd) ? VIPS_FAIL_ON_WARNING
                                                                   : VIPS_FAIL_ON_TRUNCATED;
    return VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", failOn);
}

// A Netpbm file must hold every row it declares (the library's reader fills
// the rows a cut ASCII or 1-bit file lacks with black), and one whose
// header holds comments is read through a copy without them (the reader
// takes two comment lines for a 1 x 1 image).  False with a message for a
// cut file; *source is then the copy where one is needed.
bool CheckPnm(const ImageFile &file, const std::string &name, vips::VSource *source,
              std::string *error) {
    PnmHeader header;
    std::string reason;
    // Other Netpbm kinds (PFM, PAM) are the library's to judge.
    if (!ReadPnmHeader(file.fd, &header, &reason))
        return true;
    if (!PnmIsWhole(file.fd, header, &reason)) {
        *error = name + ": cannot be read: " + reason;
        return false;
    }
    if (header.comments) {
        const std::vector<uint8_t> plain = PlainPnm(file.fd, header);
        VipsBlob *blob = vips_blob_copy(plain.data(), plain.size());
        *source = vips::VSource(vips_source_new_from_blob(blob));
        vips_area_unref((VipsArea *)blob);
    }
    return true;
}

// What the loader warned of while it read the header, where the image it
// gives is not the file's: libtiff drops a palette image's colour map that
// it cannot read whole, and the library then reads the indices as grey.
// And an Aperio slide, whatever its name: the TIFF loader reads its
// largest level only, as a plain image.
bool HoldsWhatItNeeds(const VImage &image, const char *loader, const std::string &name,
                      std::string *error) {
    const bool tiff = strncmp(loader, "VipsForeignLoadTiff", 19) == 0;
    const char *description = nullptr;
    if (tiff && vips_image_get_typeof(image.get_image(), "image-description") &&
        vips_image_get_string(image.get_image(), "image-description", &description) == 0 &&
        strncmp(description, "Aperio", 6) == 0) {
        *error = name + ": is in a format this program does not read: " + kRefusedLoaders[1].formats;
        return false;
    }
    for (const std::string &warning : TakeLibraryWarnings())
        if (tiff && warning.find("ColorMap") != std::string::npos) {
            *error = name + ": cannot be read: its colour map is cut off or damaged (" +
                     ShownText(warning, 120) + ")";
            return false;
        }
    return true;
}

// Loads the header through the loader the file needs: one that reads a
// stream where there is one, otherwise the one that reads a file, given the
// open file's own name.  Truncation and damage are errors for every format;
// a decoder's mere warning is not (the library's own tools open such files).
bool Load(const ImageFile &file, const std::string &name, VImage *image, std::string *error) {
    const std::string own = DescriptorName(file);
    const int fd = open(own.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = name + ": cannot open again: " + SystemReason(errno);
        return false;
    }
    try {
        // The source holds its own duplicate of the descriptor.
        vips::VSource source(nullptr);
        try {
            source = vips::VSource::new_from_descriptor(fd);
        } catch (const vips::VError &) {
            close(fd);
            throw;
        }
        close(fd);
        // A loader of the library's core for a format that no module's
        // loader would take first; for any other file the modules are loaded.
        const char *found = vips_foreign_find_load_source(source.get_source());
        // Of the modules' loaders only OpenSlide's would take a TIFF first.
        if (found && strncmp(found, "VipsForeignLoadTiff", 19) == 0) {
            ForgetLibraryReasons();
            LoadSlideModule();
            found = vips_foreign_find_load_source(source.get_source());
        }
        if (!found || !(CoreOnlyLoader(found) || strncmp(found, "VipsForeignLoadTiff", 19) == 0)) {
            ForgetLibraryReasons();
            LoadLibraryModules();
            found = vips_foreign_find_load_source(source.get_source());
        }
        if (found && strncmp(found, "VipsForeignLoadPpm", 18) == 0 &&
            !CheckPnm(file, name, &source, error))
            return false;
        if (found) {
            // What the search said of other loaders is no reason.
            ForgetLibraryReasons();
            TakeLibraryWarnings();
            *image = VImage::new_from_source(source, "", LoadOptions(found, file));
            return HoldsWhatItNeeds(*image, found, name, error);
        }
        ForgetLibraryReasons();
        const char *loader = vips_foreign_find_load(own.c_str());
        if (!loader) {
            ForgetLibraryReasons();
            *error = UnknownFormat(name);
            return false;
        }
        for (const RefusedLoader &r : kRefusedLoaders)
            if (strcmp(loader, r.loader) == 0) {
                *error = name + ": is in a format this program does not read: " + r.formats;
                return false;
            }
        // The loader found, called by name: a second search would say again
        // what the other loaders made of the file, as if it were a reason.
        ForgetLibraryReasons();
        VImage::call(loader, LoadOptions(nullptr, file)->set("filename", own.c_str())->set("out", image));
        return true;
    } catch (const vips::VError &) {
        const std::string reason = LibraryReason();
        *error = reason.find("not a known") != std::string::npos ? UnknownFormat(name)
                                                                 : name + ": cannot be read: " + reason;
        return false;
    }
}

bool IsCoded(const VImage &image) { return image.coding() != VIPS_CODING_NONE; }

// Interpretations that the filter's planes take as they are: grey, colour
// and CMYK, of any depth, and images that claim no colour space.
bool PlanesAsTheyAre(VipsInterpretation kind) {
    switch (kind) {
    case VIPS_INTERPRETATION_B_W: case VIPS_INTERPRETATION_GREY16:
    case VIPS_INTERPRETATION_sRGB: case VIPS_INTERPRETATION_RGB:
    case VIPS_INTERPRETATION_RGB16: case VIPS_INTERPRETATION_CMYK:
    case VIPS_INTERPRETATION_MULTIBAND: case VIPS_INTERPRETATION_HISTOGRAM:
    case VIPS_INTERPRETATION_FOURIER: case VIPS_INTERPRETATION_MATRIX:
        return true;
    default:
        return false;
    }
}

void AddNote(std::string *note, const std::string &line) {
    *note += (note->empty() ? "" : "; ") + line;
}

// Coded pixels (LabQ, Radiance) and colour spaces other than grey, RGB
// and CMYK become 8-bit sRGB, as the library's own `vips copy` to an 8-bit
// format makes them.
VImage ToColour(VImage image, std::string *note) {
    const VipsInterpretation kind = image.interpretation();
    if (!IsCoded(image) && PlanesAsTheyAre(kind))
        return image;
    const std::string from = IsCoded(image)
                                 ? std::string(vips_enum_nick(VIPS_TYPE_CODING, image.coding())) + "-coded"
                                 : std::string(vips_enum_nick(VIPS_TYPE_INTERPRETATION, kind));
    AddNote(note, from + " pixels are filtered as 8-bit sRGB");
    return image.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
}

// The 8-bit form of a loaded image, and the note that says what changed.
// Integer samples are scaled from their type's whole range (as 16-bit ones
// lose their low byte).  Floating-point samples have no such range: an
// image whose values all lie within 0 to 1 is taken as a float TIFF, PFM
// or EXR file means it, 0 black and 1 white, so a dark photo stays dark;
// any other (an astronomer's counts, a height map) is stretched from the
// lowest to the highest value it holds.  `range` reads those from a load
// of its own.  They were clipped to 0 to 255: a FITS image came out white.
VImage ToEightBits(VImage image, const std::function<bool(double *, double *)> &range,
                   std::string *note) {
    const VipsBandFormat format = image.format();
    if (format == VIPS_FORMAT_UCHAR)
        return image;
    const std::string kind = vips_enum_nick(VIPS_TYPE_BAND_FORMAT, format);
    double low = 0, high = 255;
    switch (format) {
    case VIPS_FORMAT_USHORT:
        AddNote(note, "16-bit samples are filtered at 8 bits per sample");
        return image.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
    case VIPS_FORMAT_CHAR: low = -128, high = 127; break;
    case VIPS_FORMAT_SHORT: low = -32768, high = 32767; break;
    case VIPS_FORMAT_UINT: low = 0, high = 4294967295.0; break;
    case VIPS_FORMAT_INT: low = -2147483648.0, high = 2147483647.0; break;
    default:
        if (!range(&low, &high))
            return VImage();
        break;
    }
    const bool floating = format == VIPS_FORMAT_FLOAT || format == VIPS_FORMAT_DOUBLE ||
                          format == VIPS_FORMAT_COMPLEX || format == VIPS_FORMAT_DPCOMPLEX;
    if (!floating) {
        AddNote(note, kind + " samples are scaled to 8 bits per sample");
    } else if (low >= 0 && high <= 1) {
        low = 0, high = 1;
        AddNote(note, kind + " samples (all within 0 to 1) are scaled from 0 to 1 to 8 bits per sample");
    } else {
        char span[160];
        snprintf(span, sizeof span,
                 " samples (from %g to %g, beyond 0 to 1) are stretched from their lowest to their"
                 " highest value to 8 bits per sample", low, high);
        AddNote(note, kind + span);
    }
    const double scale = high > low ? 255.0 / (high - low) : 0.0;
    VImage real = floating && format != VIPS_FORMAT_FLOAT && format != VIPS_FORMAT_DOUBLE
                      ? image.abs() : image;
    return ((real.cast(VIPS_FORMAT_DOUBLE) - low) * scale)
        .round(VIPS_OPERATION_ROUND_RINT)
        .cast(VIPS_FORMAT_UCHAR)
        .copy(VImage::option()->set("interpretation", image.interpretation()));
}

// Says that the pages or frames after the first are left out.
void NotePages(const VImage &image, std::string *note) {
    if (!vips_image_get_typeof(image.get_image(), "n-pages"))
        return;
    const int pages = image.get_int("n-pages");
    // A Photoshop file's first image is the composite of its layers, which
    // follow it as the other pages.
    const bool layered = vips_image_get_typeof(image.get_image(), "magick-format") &&
                         strcmp(image.get_string("magick-format"), "PSD") == 0;
    if (pages <= 1 || layered)
        return;
    const bool frames = vips_image_get_typeof(image.get_image(), "delay") ||
                        vips_image_get_typeof(image.get_image(), "gif-delay");
    AddNote(note, "only the first " + std::string(frames ? "frame" : "page") + " of " +
                      std::to_string(pages) + " is filtered");
}

void FreeBuffer(VipsImage *, void *buffer) { g_free(buffer); }

// Decodes a turned image on this thread, as any other, and turns the
// decoded pixels: the library turns an image on a pool of threads, where a
// decoder's error is sometimes lost, and a damaged file would pass.
bool TurnUpright(const std::string &name, VImage *image, std::string *error) {
    const size_t bytes = VIPS_IMAGE_SIZEOF_IMAGE(image->get_image());
    uint8_t *pixels = (uint8_t *)g_try_malloc(bytes);
    if (!pixels) {
        *error = name + ": not enough memory to turn the image upright";
        return false;
    }
    static const std::atomic<bool> kNever{false};
    if (!DecodeImageRows(image->get_image(), name,
                         IntoBuffer(pixels, VIPS_IMAGE_SIZEOF_LINE(image->get_image())), 0,
                         image->height(), kNever, ProgressFn(), error)) {
        g_free(pixels);
        return false;
    }
    VImage decoded = VImage::new_from_memory(pixels, bytes, image->width(), image->height(),
                                             image->bands(), VIPS_FORMAT_UCHAR);
    g_signal_connect(decoded.get_image(), "postclose", G_CALLBACK(FreeBuffer), pixels);
    decoded = decoded.copy(VImage::option()
                               ->set("interpretation", image->interpretation())
                               ->set("xres", image->xres())
                               ->set("yres", image->yres()));
    CopyMetadata(image->get_image(), decoded.get_image());
    decoded.set("orientation", image->get_int("orientation"));
    *image = decoded.autorot();
    return true;
}

// From the loaded header to the image the filter takes.
bool Prepare(VImage image, const ImageFile &file, const std::string &name, InputImage *input,
             std::string *error) {
    // A floating-point image's range, from a load of its own: the one given
    // reads its pixels once, in order.
    const auto range = [&](double *low, double *high) {
        VImage again;
        if (!Load(file, name, &again, error))
            return false;
        // The first row holds all bands' lowest and highest values.
        const VImage stats = again.stats();
        *low = stats.getpoint(0, 0)[0];
        *high = stats.getpoint(1, 0)[0];
        return true;
    };
    try {
        if (image.bands() > 4 && !IsCoded(image)) {
            *error = name + ": has " + std::to_string(image.bands()) +
                     " bands; at most 4 (grey, grey + alpha, colour, colour + alpha or CMYK)";
            return false;
        }
        input->loader = vips_image_get_typeof(image.get_image(), "vips-loader")
                            ? image.get_string("vips-loader")
                            : "";
        NotePages(image, &input->note);
        input->orientation = vips_image_get_typeof(image.get_image(), "orientation")
                                 ? image.get_int("orientation")
                                 : 1;
        image = ToEightBits(ToColour(image, &input->note), range, &input->note);
        if (image.get_image() == nullptr)
            return false;
        if (input->orientation != 1 && !TurnUpright(name, &image, error))
            return false;
        input->image = image;
        input->width = image.width();
        input->height = image.height();
        input->bands = image.bands();
        return true;
    } catch (const vips::VError &) {
        *error = name + ": cannot be read: " + LibraryReason();
        return false;
    }
}

// A PNG's EXIF that the library did not read, as the image's own, with the
// orientation it gives: ImageMagick writes its eXIf chunk after the pixels.
// (libvips 8.16 reads the late chunk's EXIF, but takes no orientation from
// it.)
VImage WithLateExif(VImage image, const InputImage &input) {
    VipsImage *own = image.get_image();
    if (!input.png || input.png->exif.empty())
        return image;
    const std::vector<uint8_t> &exif = input.png->exif;
    const bool hasExif = vips_image_get_typeof(own, "exif-data");
    const int orientation = ExifOrientation(exif);
    const bool turned = orientation != 1 && (!vips_image_get_typeof(own, "orientation") ||
                                             image.get_int("orientation") == 1);
    if (hasExif && !turned)
        return image;
    image = image.copy();
    if (!hasExif)
        vips_image_set_blob_copy(image.get_image(), "exif-data", exif.data(), exif.size());
    if (turned)
        image.set("orientation", orientation);
    return image;
}

}  // namespace

// A JPEG's scans, decoded once more beside the library's decode: the loader
// passes damage that libjpeg notices only at the end (StartDataCheck).
// Whoever holds it last ends and joins its thread.
struct DataCheck {
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::condition_variable changed;
    bool finished = false;  // guarded by `lock`, as the two below
    bool ok = true;
    std::string reason;

    ~DataCheck() {
        stop = true;
        if (thread.joinable())
            thread.join();
    }

    // Waits for the answer; false with the file's reason, or "stopped".
    bool Await(const std::string &name, const std::atomic<bool> &stopped, std::string *error) {
        std::unique_lock<std::mutex> hold(lock);
        while (!changed.wait_for(hold, std::chrono::milliseconds(20), [&] { return finished; }))
            if (stopped.load()) {
                *error = "stopped";
                return false;
            }
        if (!ok)
            *error = name + ": cannot be read: damaged inside: " + reason;
        return ok;
    }
};

namespace {

void StartDataCheck(InputImage *input) {
    if (input->loader.compare(0, 8, "jpegload") != 0)
        return;
    std::shared_ptr<DataCheck> check(new DataCheck());
    std::shared_ptr<const ImageFile> file = input->file;
    DataCheck *c = check.get();
    std::string why;
    const bool started = StartThread("a check of the JPEG's data", [c, file] {
        std::string reason;
        const bool ok = CheckJpegScans(file->fd, c->stop, &reason);
        std::lock_guard<std::mutex> hold(c->lock);
        c->ok = ok;
        c->reason = reason;
        c->finished = true;
        c->changed.notify_all();
    }, &check->thread, &why);
    if (!started) {
        // The decode goes on without it; the check says why at its end.
        check->finished = true;
        check->ok = false;
        check->reason = why;
    }
    input->dataCheck = check;
}

// After the last row: the data check's answer.
bool AwaitDataCheck(const InputImage &input, int32_t end, const std::atomic<bool> &stop,
                    std::string *error) {
    return !input.dataCheck || end < input.height || input.dataCheck->Await(input.name, stop, error);
}

}  // namespace

bool OpenImage(const std::string &path, const char *what, InputImage *input, std::string *error) {
    const std::string name = *what ? std::string(what) + " " + ShownText(path) : ShownText(path);
    input->name = name;
    VImage image;
    if (!OpenFile(path, name, &input->file, error))
        return false;
    if (const char *refused = RefusedByName(path, input->file->fd)) {
        *error = name + ": is in a format this program does not read: " + refused;
        return false;
    }
    if (!Load(*input->file, name, &image, error))
        return false;
    const char *loader = vips_image_get_typeof(image.get_image(), "vips-loader")
                             ? image.get_string("vips-loader")
                             : "";
    if (strncmp(loader, "pngload", 7) == 0) {
        std::shared_ptr<PngSource> png(new PngSource());
        if (ReadPngSource(input->file->fd, input->file->opened.st_size, png.get()))
            input->png = png;
        if (input->png && png->frames > 1)
            AddNote(&input->note, png->stillIsFrame
                                      ? "only the first frame of " + std::to_string(png->frames) +
                                            " is filtered"
                                      : "the still image is filtered; the animation's " +
                                            std::to_string(png->frames) + " frames are left out");
    }
    if (!Prepare(WithLateExif(image, *input), *input->file, name, input, error))
        return false;
    StartDataCheck(input);
    return true;
}

bool ReopenImage(const InputImage &opened, InputImage *again, std::string *error) {
    const std::string &name = opened.name;
    again->name = name;
    again->file = opened.file;
    again->dataCheck = opened.dataCheck;
    again->png = opened.png;
    struct stat now;
    const struct stat &then = opened.file->opened;
    if (fstat(opened.file->fd, &now) != 0 || now.st_size != then.st_size ||
        now.st_mtim.tv_sec != then.st_mtim.tv_sec || now.st_mtim.tv_nsec != then.st_mtim.tv_nsec) {
        *error = name + ": has changed since it was opened; it is not read again";
        return false;
    }
    VImage image;
    return Load(*opened.file, name, &image, error) &&
           Prepare(WithLateExif(image, *again), *opened.file, name, again, error);
}

void DropPixels(InputImage *input) {
    // One pixel of no interest stands for the image: only its header is read.
    static uint8_t pixel[4];
    VImage header = VImage::new_from_memory(pixel, (size_t)input->bands, 1, 1, input->bands,
                                            VIPS_FORMAT_UCHAR)
                        .copy(VImage::option()
                                  ->set("interpretation", input->image.interpretation())
                                  ->set("xres", input->image.xres())
                                  ->set("yres", input->image.yres()));
    CopyMetadata(input->image.get_image(), header.get_image());
    input->image = header;
}

bool MaskLevels(const InputImage &mask, InputImage *levels, std::string *error) {
    try {
        VImage grey = mask.image;
        if (grey.bands() == 2 || grey.bands() == 4)
            grey = grey.extract_band(0, VImage::option()->set("n", grey.bands() - 1));
        if (grey.bands() == 3)
            grey = grey.colourspace(VIPS_INTERPRETATION_B_W);
        levels->image = grey.cast(VIPS_FORMAT_UCHAR);
        // Taking a colour image's luminance is a guess the user should see.
        levels->note = mask.bands >= 3 ? mask.name + " is in colour: its luminance is taken as its grey levels" : "";
        levels->name = mask.name;
        levels->width = mask.width;
        levels->height = mask.height;
        levels->bands = 1;
        levels->file = mask.file;
        levels->dataCheck = mask.dataCheck;
        return true;
    } catch (const vips::VError &) {
        *error = "the mask cannot be read as grey levels: " + LibraryReason();
        return false;
    }
}

bool DecodeInto(const InputImage &input, uint8_t *pixels, const std::atomic<bool> &stop,
                const ProgressFn &progress, std::string *error) {
    return DecodeRows(input, pixels, 0, input.height, stop, progress, error);
}

bool DecodeRows(const InputImage &input, uint8_t *pixels, int32_t first, int32_t end,
                const std::atomic<bool> &stop, const ProgressFn &progress, std::string *error) {
    return DecodeImageRows(input.image.get_image(), input.name,
                           IntoBuffer(pixels, (size_t)input.width * input.bands), first, end, stop,
                           progress, error) &&
           AwaitDataCheck(input, end, stop, error);
}

bool DecodeToSink(const InputImage &input, const std::atomic<bool> &stop, const StripSink &sink,
                  std::string *error) {
    return DecodeImageRows(input.image.get_image(), input.name, sink, 0, input.height, stop,
                           ProgressFn(), error) &&
           AwaitDataCheck(input, input.height, stop, error);
}

StripSink IntoBuffer(uint8_t *pixels, size_t rowBytes) {
    return [pixels, rowBytes](int32_t top, int32_t rows, const uint8_t *data, std::string *) {
        memcpy(pixels + (size_t)top * rowBytes, data, (size_t)rows * rowBytes);
        return true;
    };
}

namespace {

// A thread of its own that prepares the strips a decode asks for, joined by
// the decode.  Some decoders spend seconds in one call of their library
// (libheif, libwebp, librsvg) that nothing can interrupt; a stopped decode
// waits a moment for the call to see the image's kill (kCodecCallGrace), and
// then leaves it to finish here on its own.  The thread holds its own
// reference to the image and writes only into its regions' memory, never
// into the caller's pixels, so it may outlive the decode.
//
// It has two regions: while the caller hands on one strip, the thread
// decodes the next into the other.  Handing a strip on (into the shared
// files, whose pages are made as they are written) takes about as long as
// decoding it: done one after the other, a 24-megapixel JPEG took 0.15 s
// to decode and 0.12 s to write.
struct StripPreparer {
    std::mutex lock;
    std::condition_variable changed;
    VipsImage *image = nullptr;        // a reference of the thread's own
    VipsRegion *regions[2] = {};       // the thread's; one is the caller's between requests
    VipsRect want = {0, 0, 0, 0};
    int slot = 0;                      // the region `want` goes into
    bool asked = false;                // `want` waits to be prepared
    bool ready = false;                // the last request is done, `ok` says how
    bool ok = false;
    std::string reason;                // why the last request failed, as this thread heard it
    bool over = false;                 // the caller is gone: finished or stopped
    bool exited = false;               // the thread has let go of everything and ends

    static void Run(std::shared_ptr<StripPreparer> self) {
        std::unique_lock<std::mutex> hold(self->lock);
        for (VipsRegion *&r : self->regions)
            r = vips_region_new(self->image);
        for (;;) {
            self->changed.wait(hold, [&] { return self->asked || self->over; });
            if (self->over)
                break;
            VipsRect area = self->want;
            VipsRegion *region = self->regions[self->slot];
            hold.unlock();
            const bool ok = region && vips_region_prepare(region, &area) == 0;
            const std::string reason = ok ? std::string() : LibraryReason();
            hold.lock();
            self->reason = reason;
            self->asked = false;
            self->ready = true;
            self->ok = ok;
            self->changed.notify_all();
        }
        for (VipsRegion *r : self->regions)
            if (r)
                g_object_unref(r);
        g_object_unref(self->image);
        hold.unlock();
        vips_thread_shutdown();
        hold.lock();
        self->exited = true;
        self->changed.notify_all();
    }
};

// Asks for a strip into region `slot`, and returns at once.
void AskForStrip(StripPreparer &p, const VipsRect &area, int slot) {
    std::lock_guard<std::mutex> hold(p.lock);
    p.want = area;
    p.slot = slot;
    p.asked = true;
    p.ready = false;
    p.changed.notify_all();
}

// Waits for the strip asked for; false when it failed or `stop` came first
// (the image is then killed, so that decoders that look stop soon).
bool AwaitStrip(StripPreparer &p, const std::atomic<bool> &stop) {
    std::unique_lock<std::mutex> hold(p.lock);
    while (!p.changed.wait_for(hold, std::chrono::milliseconds(20), [&] { return p.ready; }))
        if (stop.load()) {
            vips_image_set_kill(p.image, TRUE);
            return false;
        }
    return p.ok;
}

// Tells the thread to end; whether it has, waiting up to `wait` for it.
bool EndPreparer(StripPreparer &p, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> hold(p.lock);
    p.over = true;
    p.changed.notify_all();
    return p.changed.wait_for(hold, wait, [&] { return p.exited; });
}

// The most bytes of rows a decode asks for at a time (DecodeImageRows).
const size_t kStripBytes = 1u << 20;

}  // namespace

bool DecodeImageRows(VipsImage *image, const std::string &name, const StripSink &sink,
                     int32_t first, int32_t end, const std::atomic<bool> &stop,
                     const ProgressFn &progress, std::string *error) {
    // Strip by strip, one at a time.  The loaders read their files from top
    // to bottom on one core whatever asks for the pixels, and a pool of
    // workers would hold a strip each, twice over: for a large image that
    // is a third of its pixels again, which stays with the workers after
    // the decode.  Batches decode several files at once instead.  On this
    // one thread every decoder's error reaches the caller: success is the
    // prepares' own results, never the error buffer.
    const int width = image->Xsize;
    const size_t rowBytes = VIPS_IMAGE_SIZEOF_LINE(image);
    // Strips of the library's own height, but of no more than about a
    // megabyte (at least 16 rows): the two regions hold a strip each.  The
    // library's 256-row strips decoded a 6000 x 4000 photo no faster and
    // held 0.1 of it more.
    int tileWidth = 0, tileHeight = 0, strip = 0;
    vips_get_tile_size(image, &tileWidth, &tileHeight, &strip);
    strip = std::max<int>(16, std::min<size_t>((size_t)strip, kStripBytes / rowBytes));
    std::shared_ptr<StripPreparer> preparer(new StripPreparer());
    g_object_ref(image);
    preparer->image = image;
    std::thread thread;
    std::string why;
    if (!StartThread("a decoder", [preparer] { StripPreparer::Run(preparer); }, &thread, &why)) {
        g_object_unref(image);
        *error = name + ": " + why;
        return false;
    }
    bool ok = true;
    std::string sinkError;
    // A sequential decoder reaches row `first` only through the rows above.
    const auto Strip = [&](int top) { return VipsRect{0, top, width, std::min(strip, end - top)}; };
    if (end > 0)
        AskForStrip(*preparer, Strip(0), 0);
    for (int top = 0, slot = 0; ok && top < end; top += strip, slot ^= 1) {
        const VipsRect area = Strip(top);
        ok = !stop.load() && AwaitStrip(*preparer, stop);
        // The next strip is decoded while this one is handed on.
        if (ok && top + strip < end)
            AskForStrip(*preparer, Strip(top + strip), slot ^ 1);
        VipsRegion *region = preparer->regions[slot];
        const int from = std::max(top, first), to = top + area.height;
        if (ok && from < to && (size_t)VIPS_REGION_LSKIP(region) == rowBytes) {
            // The strip's rows lie packed in the region: handed on at once.
            ok = sink(from, to - from, VIPS_REGION_ADDR(region, 0, from), &sinkError);
        } else {
            for (int y = from; ok && y < to; ++y)
                ok = sink(y, 1, VIPS_REGION_ADDR(region, 0, y), &sinkError);
        }
        if (ok && progress)
            progress((double)(top + area.height) / end);
    }
    // The thread ends once its call has returned: at once unless a strip is
    // under way, which only a failed or stopped decode leaves.  A stopped
    // one waits for it a moment only: the one case of a thread left to
    // finish on its own (see StripPreparer).
    if (EndPreparer(*preparer, kCodecCallGrace) || !stop.load())
        thread.join();
    else
        thread.detach();
    if (!ok && !sinkError.empty())
        *error = sinkError;
    else if (!ok)
        *error = stop.load() ? std::string("stopped")
                             : name + ": cannot be read: " +
                                   (preparer->reason.empty() ? LibraryReason() : preparer->reason);
    return ok;
}
