#include "image/ImageIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "TextRules.h"
#include "base/Threads.h"
#include "files/Files.h"
#include "image/CameraMetadata.h"
#include "image/ImageParts.h"
#include "image/PngSource.h"
#include "image/TiffAspect.h"

using vips::VImage;

namespace {

struct Format {
    const char *extensions;  // space separated, with dots
    const char *suffix;      // what selects the library's saver
    bool lossy;
};
const Format kFormats[] = {
    {".png", ".png", false},         {".jpg .jpeg .jpe", ".jpg", true},
    {".tif .tiff", ".tif", false},   {".webp", ".webp", true},
    {".gif", ".gif", false},         {".heic .heif", ".heic", true},
    {".avif", ".avif", true},
};

bool HasSaver(const char *suffix) { return vips_foreign_find_save_target(suffix) != nullptr; }

std::string Lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return s;
}

bool HoldsCmyk(const std::string &suffix) { return suffix == ".tif" || suffix == ".jpg"; }

bool IsCmyk(const InputImage &input) {
    return OutputInterpretation(input) == VIPS_INTERPRETATION_CMYK;
}

// Where the writer of our own can take the image: grey or colour, with or
// without alpha, and EXIF that exiv2 can set upright where it must be.  A
// CMYK image becomes colour in a PNG; the library does that.
bool OwnPngWriterTakes(const InputImage &input, PngMetadata *meta) {
    if (IsCmyk(input))
        return false;
    *meta = PngMetadataOf(input);
    if (input.orientation == 1 || meta->exif.empty())
        return true;
    meta->exif = UprightExif(meta->exif);
    return !meta->exif.empty();
}

struct TiffCompression {
    const char *name;         // as --compression takes it
    int tag;                  // the TIFF Compression tag's value
    VipsForeignTiffCompression kind;
};
const TiffCompression kTiffCompressions[] = {
    {"none", 1, VIPS_FOREIGN_TIFF_COMPRESSION_NONE},
    {"lzw", 5, VIPS_FOREIGN_TIFF_COMPRESSION_LZW},
    {"jpeg", 7, VIPS_FOREIGN_TIFF_COMPRESSION_JPEG},
    {"deflate", 8, VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE},
    {"deflate", 32946, VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE},
    {"packbits", 32773, VIPS_FOREIGN_TIFF_COMPRESSION_PACKBITS},
    {"zstd", 50000, VIPS_FOREIGN_TIFF_COMPRESSION_ZSTD},
    // Group 3 and Group 4 fax: both lossless; the library writes Group 4.
    {"fax", 3, VIPS_FOREIGN_TIFF_COMPRESSION_CCITTFAX4},
    {"fax", 4, VIPS_FOREIGN_TIFF_COMPRESSION_CCITTFAX4},
};

// Only 0 and 255 in one band: what fax compression can hold.
bool BlackAndWhite(const uint8_t *pixels, const InputImage &input) {
    if (input.bands != 1)
        return false;
    const size_t n = (size_t)input.width * input.height;
    for (size_t i = 0; i < n; ++i)
        if (pixels[i] != 0 && pixels[i] != 255)
            return false;
    return true;
}

// The TIFF options: the compression asked for, or the input TIFF's where it
// can be written, or deflate, which is lossless and small.
bool SetTiffCompression(const uint8_t *pixels, const InputImage &input, const std::string &asked,
                        vips::VOption *options, std::string *error) {
    const TiffCompression *chosen = nullptr;
    const int tag = asked.empty() ? SourceTiffCompression(input) : 0;
    for (const TiffCompression &c : kTiffCompressions)
        if (!chosen && (asked.empty() ? c.tag == tag : asked == c.name))
            chosen = &c;
    const bool fax = chosen && chosen->kind == VIPS_FOREIGN_TIFF_COMPRESSION_CCITTFAX4;
    if (fax && !BlackAndWhite(pixels, input)) {
        if (!asked.empty()) {
            *error = "--compression fax holds black and white only, and the filtered image has "
                     "other levels";
            return false;
        }
        chosen = nullptr;
    }
    options->set("compression", chosen ? chosen->kind : VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE);
    if (fax)
        options->set("bitdepth", 1);
    if (!chosen || chosen->kind == VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE ||
        chosen->kind == VIPS_FOREIGN_TIFF_COMPRESSION_LZW)
        options->set("predictor", VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL);
    return true;
}

}  // namespace

bool IsTiffCompression(const std::string &name) {
    for (const TiffCompression &c : kTiffCompressions)
        if (name == c.name)
            return true;
    return false;
}

std::string OutputNote(const InputImage &input, const std::string &suffix) {
    if (!IsCmyk(input) || HoldsCmyk(suffix))
        return "";
    return "CMYK is converted to sRGB for " + suffix.substr(1) +
           " output, which cannot hold CMYK, and its ICC profile is dropped";
}

bool CheckOutputSize(const std::string &suffix, int32_t width, int32_t height,
                     const std::string &output, std::string *error) {
    // libwebp's own limit, which it finds only when asked to encode.
    const int32_t kWebpSide = 16383;
    if (suffix != ".webp" || (width <= kWebpSide && height <= kWebpSide))
        return true;
    *error = ShownText(output) + ": a WebP image is at most " + std::to_string(kWebpSide) + " pixels wide and high; this one is " +
             std::to_string(width) + " x " + std::to_string(height);
    return false;
}

bool OutputFormat(const std::string &path, std::string *suffix, bool *lossy, std::string *error) {
    const std::string name = NameOf(path);
    const size_t dot = name.find_last_of('.');
    const std::string ext = dot == std::string::npos ? std::string() : Lower(name.substr(dot));
    std::string known;
    for (const Format &f : kFormats) {
        if (!HasSaver(f.suffix))
            continue;
        known += (known.empty() ? "" : " ") + std::string(f.extensions);
        std::string list = std::string(" ") + f.extensions + " ";
        if (!ext.empty() && list.find(" " + ext + " ") != std::string::npos) {
            *suffix = f.suffix;
            *lossy = f.lossy;
            return true;
        }
    }
    *error = ShownText(path) + ": " + (ext.empty() ? std::string("has no extension") : "\"" + ext + "\" is not a format this program writes") +
             "; the output's extension chooses its format: " + known;
    return false;
}

namespace {

// The filtered pixels as the library's savers take them, with the input's
// metadata; CMYK where the format cannot hold it becomes sRGB without the
// CMYK profile.
VImage OutputImage(const uint8_t *pixels, const InputImage &input, const std::string &suffix) {
    const size_t bytes = (size_t)input.width * input.height * input.bands;
    VImage out = VImage::new_from_memory((void *)pixels, bytes, input.width, input.height,
                                         input.bands, VIPS_FORMAT_UCHAR);
    out = out.copy(VImage::option()
                       ->set("interpretation", OutputInterpretation(input))
                       ->set("xres", input.image.xres())
                       ->set("yres", input.image.yres()));
    CopyMetadata(input.image.get_image(), out.get_image());
    if (IsCmyk(input) && !HoldsCmyk(suffix)) {
        out = out.colourspace(VIPS_INTERPRETATION_sRGB);
        out.remove("icc-profile-data");
    }
    // The rows are upright now: a viewer must not turn them again.
    if (input.orientation != 1)
        out.set("orientation", 1);
    return out;
}

// One save by the library, on a thread of its own.  Savers that read their
// pixels through the library stop within a strip once the image is killed;
// some spend seconds in one call of their codec (libheif, libwebp, cgif)
// on a copy of their own, which nothing interrupts: a stopped save waits a
// moment for the saver to see the kill, and then leaves it to finish on
// its own.  Its thread holds the image, the target (a duplicate of the
// descriptor) and the job; progress goes through the job to this thread.
struct SaveJob {
    VImage image;
    vips::VTarget target{nullptr};
    std::string suffix;
    vips::VOption *options = nullptr;  // taken by the save
    std::mutex lock;
    std::condition_variable changed;
    bool done = false, ok = false;     // guarded by `lock`
    std::atomic<bool> kill{false};
    std::atomic<int> permille{-1};     // the save's progress

    static void OnEval(VipsImage *image, VipsProgress *p, void *data) {
        SaveJob *job = (SaveJob *)data;
        if (job->kill.load())
            vips_image_set_kill(image, TRUE);
        else
            job->permille = p->percent * 10;
    }

    static void Run(std::shared_ptr<SaveJob> job) {
        VipsImage *image = job->image.get_image();
        vips_image_set_progress(image, TRUE);
        const gulong id = g_signal_connect(image, "eval", G_CALLBACK(OnEval), job.get());
        bool ok = true;
        try {
            job->image.write_to_target(job->suffix.c_str(), job->target, job->options);
        } catch (const vips::VError &) {
            ok = false;
        }
        g_signal_handler_disconnect(image, id);
        std::lock_guard<std::mutex> hold(job->lock);
        job->done = true;
        job->ok = ok;
        job->changed.notify_all();
    }
};

const auto kKillGrace = std::chrono::milliseconds(400);

bool Save(const VImage &image, const vips::VTarget &target, const std::string &suffix,
          vips::VOption *options, const std::atomic<bool> &stop, const ProgressFn &progress,
          std::string *error) {
    std::shared_ptr<SaveJob> job(new SaveJob());
    job->image = image;
    job->target = target;
    job->suffix = suffix;
    job->options = options;
    std::thread thread;
    if (!StartThread("an encoder", [job] { SaveJob::Run(job); }, &thread, error)) {
        delete options;
        return false;
    }
    std::unique_lock<std::mutex> hold(job->lock);
    auto killed = std::chrono::steady_clock::time_point::max();
    while (!job->changed.wait_for(hold, std::chrono::milliseconds(20), [&] { return job->done; })) {
        if (stop.load() && !job->kill.exchange(true))
            killed = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - killed > kKillGrace)
            break;
        const int permille = job->permille.load();
        if (progress && permille >= 0 && !job->kill.load()) {
            hold.unlock();
            progress(permille / 1000.0);
            hold.lock();
        }
    }
    const bool done = job->done, ok = job->ok;
    hold.unlock();
    if (done)
        thread.join();
    else
        thread.detach();
    if (stop.load()) {
        *error = "stopped";
        return false;
    }
    if (!ok)
        *error = LibraryReason();
    return ok;
}

// A PNG's aspect-only pHYs: the output's resolution is the same numbers
// without a unit, never the resolution the library makes of them (72
// became 720 per centimetre in a TIFF, 1828.8 dpi in a JPEG's EXIF).
bool KeepAspect(const InputImage &input, const std::string &suffix, int fd, std::string *error) {
    if (!input.png || !input.png->hasPhys || input.png->physUnit != 0)
        return true;
    const uint32_t x = input.png->physX, y = input.png->physY;
    if (suffix == ".jpg" || suffix == ".webp")
        return SetExifAspect(fd, x, y, error);
    if (suffix != ".tif")
        return true;
    const int rw = open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
    const bool ok = rw >= 0 && SetTiffAspect(rw, x, y);
    if (rw >= 0)
        close(rw);
    if (!ok)
        *error = "cannot write the aspect ratio into the TIFF";
    return ok;
}

}  // namespace

bool EncodeTo(const uint8_t *pixels, const InputImage &input, const EncodeOptions &how,
              std::string *error) {
    static const std::atomic<bool> kNever{false};
    const std::atomic<bool> &stop = how.stop ? *how.stop : kNever;
    const std::string &suffix = how.suffix;
    PngMetadata meta;
    if (suffix == ".png" && OwnPngWriterTakes(input, &meta)) {
        // Deflated on every core: the library's writer uses one.
        return WritePng(how.fd, pixels, input.width, input.height, input.bands, meta, stop,
                        how.progress, error);
    }
    try {
        VImage out = OutputImage(pixels, input, suffix);
        vips::VOption *options = VImage::option();
        if (how.quality >= 0)
            options->set("Q", how.quality);
        if (suffix == ".png")
            // Each row with the filter that suits it best, as libpng's
            // default writer chooses: unfiltered rows compress far worse.
            options->set("compression", 6)->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL);
        if (suffix == ".avif")
            options->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1);
        if (suffix == ".tif" && !SetTiffCompression(pixels, input, how.compression, options, error)) {
            delete options;
            return false;
        }
        if (!Save(out, vips::VTarget::new_to_descriptor(how.fd), suffix, options, stop, how.progress,
                  error))
            return false;
        if (!CopyCameraMetadata(input, suffix, how.fd, error))
            return false;
        return KeepAspect(input, suffix, how.fd, error);
    } catch (const vips::VError &) {
        *error = stop.load() ? std::string("stopped") : LibraryReason();
        return false;
    }
}
