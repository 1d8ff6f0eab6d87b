#include "image/ImageIo.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <libheif/heif.h>

#include "TextRules.h"
#include "base/Threads.h"
#include "files/Files.h"
#include "image/CameraMetadata.h"
#include "image/ImageParts.h"
#include "image/JpegQuality.h"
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

// Whether the library's core saves the format, so that its modules need
// not be loaded: they bring the HEIF and AVIF savers, and ImageMagick's
// (which the core's savers come before).
bool CoreSaves(const std::string &suffix) {
    return suffix == ".png" || suffix == ".jpg" || suffix == ".tif" || suffix == ".webp";
}

bool HasSaver(const char *suffix) {
    if (!CoreSaves(suffix))
        LoadLibraryModules();
    return vips_foreign_find_save_target(suffix) != nullptr;
}

// The codecs of HEIF and AVIF output.  Debian 12's libheif has its
// encoders built in; from 1.17 on (Debian 13) they are plug-ins, of which a
// bare install has none, and libvips's saver finds that only once the
// pixels are there ("Unsupported compression").
struct HeifCodec {
    const char *suffix;
    heif_compression_format format;
    const char *name;      // the codec, as a user looks for it
    const char *packages;  // Debian's packages that bring an encoder
};
const HeifCodec kHeifCodecs[] = {
    {".heic", heif_compression_HEVC, "HEVC", "libheif-plugin-x265 or libheif-plugin-kvazaar"},
    {".avif", heif_compression_AV1, "AV1",
     "libheif-plugin-aomenc, libheif-plugin-rav1e or libheif-plugin-svtenc"},
};

// Whether the libheif that the library's HEIF saver loaded has an encoder
// for the suffix's codec: asked of that same library (already in the
// process, with the saver's module), after it has loaded its plug-ins.
// True where there is nothing to ask.
bool HeifEncodes(const HeifCodec &codec) {
    void *heif = dlopen("libheif.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!heif)
        return true;
    auto init = (decltype(&heif_init))dlsym(heif, "heif_init");
    auto has = (decltype(&heif_have_encoder_for_format))dlsym(heif, "heif_have_encoder_for_format");
    bool encodes = true;
    if (has) {
        // Counted: the library's own start and end stay as they are.
        if (init)
            init(nullptr);
        encodes = has(codec.format) != 0;
    }
    dlclose(heif);
    return encodes;
}

bool HasEncoder(const std::string &path, const char *suffix, std::string *error) {
    for (const HeifCodec &codec : kHeifCodecs)
        if (strcmp(codec.suffix, suffix) == 0 && !HeifEncodes(codec)) {
            *error = ShownText(path) + ": cannot be written: this system's libheif has no " +
                     codec.name + " encoder for " + (suffix + 1) + " (on Debian: " + codec.packages +
                     ")";
            return false;
        }
    return true;
}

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

// JPEG holds no alpha: grey or colour with alpha is flattened, onto white
// as viewers show transparency (the library's saver would use black).
bool FlattensAlpha(const InputImage &input, const std::string &suffix) {
    return suffix == ".jpg" && (input.bands == 2 || (input.bands == 4 && !IsCmyk(input)));
}

// Where the writer of our own can take the image: grey or colour, with or
// without alpha, and EXIF that exiv2 can set upright where it must be.  A
// CMYK image becomes colour in a PNG; the library does that.
bool OwnPngWriterTakes(const InputImage &input, PngMetadata *meta) {
    if (IsCmyk(input))
        return false;
    *meta = PngMetadataOf(input);
    // A TIFF's EXIF, which libvips does not give, as exiv2 reads the source.
    if (meta->exif.empty()) {
        meta->exif = CarriedExif(input);
        return true;
    }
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

// A JPEG output's quality where --quality is not given: about the input
// JPEG's, so that a photograph keeps the detail (and about the size) it had,
// else the default.
int SourceJpegQuality(const InputImage &input) {
    int estimated = input.file && input.loader.compare(0, 8, "jpegload") == 0
                        ? EstimateJpegQuality(input.file->fd)
                        : -1;
    // A JPEG-compressed TIFF keeps its tables in a tag of their own.
    if (estimated < 0)
        estimated = EstimateJpegTablesQuality(SourceTiffJpegTables(input));
    return estimated > 0 ? estimated : kDefaultJpegQuality;
}

// The TIFF options: the compression asked for, or the input TIFF's where it
// can be written, or deflate, which is lossless and small.
// The compression asked for, or else the input TIFF's; null for neither.
const TiffCompression *ChosenTiffCompression(const InputImage &input, const std::string &asked) {
    const int tag = asked.empty() ? SourceTiffCompression(input) : 0;
    for (const TiffCompression &c : kTiffCompressions)
        if (asked.empty() ? c.tag == tag : asked == c.name)
            return &c;
    return nullptr;
}

bool IsFax(const TiffCompression *c) {
    return c && c->kind == VIPS_FOREIGN_TIFF_COMPRESSION_CCITTFAX4;
}

bool SetTiffCompression(const uint8_t *pixels, const InputImage &input, const std::string &asked,
                        int quality, vips::VOption *options, std::string *error) {
    const TiffCompression *chosen = ChosenTiffCompression(input, asked);
    const bool fax = IsFax(chosen);
    if (fax && !BlackAndWhite(pixels, input)) {
        if (!asked.empty()) {
            *error = "--compression fax holds black and white only, and the filtered image has "
                     "other levels";
            return false;
        }
        chosen = nullptr;
    }
    options->set("compression", chosen ? chosen->kind : VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE);
    // JPEG compression at about the input's quality, as a JPEG output keeps
    // it (the library's default is 75), unless --quality says otherwise.
    if (chosen && chosen->kind == VIPS_FOREIGN_TIFF_COMPRESSION_JPEG && quality < 0)
        options->set("Q", SourceJpegQuality(input));
    if (fax)
        options->set("bitdepth", 1);
    if (!chosen || chosen->kind == VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE ||
        chosen->kind == VIPS_FOREIGN_TIFF_COMPRESSION_LZW)
        options->set("predictor", VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL);
    return true;
}

// Whether a TIFF output may be written with fax compression.
bool MayBeFax(const InputImage &input, const std::string &asked) {
    return IsFax(ChosenTiffCompression(input, asked)) && (!asked.empty() || input.bands == 1);
}

// Waits for every row of a feed.
bool AwaitAllRows(const RowFeed &feed, const InputImage &input, std::string *error) {
    std::string why;
    if (feed.awaitRows(input.height, &why))
        return true;
    *error = why.empty() ? std::string("the image's rows did not come") : why;
    return false;
}

}  // namespace

bool IsTiffCompression(const std::string &name) {
    for (const TiffCompression &c : kTiffCompressions)
        if (name == c.name)
            return true;
    return false;
}

std::string OutputNote(const InputImage &input, const std::string &suffix) {
    if (FlattensAlpha(input, suffix))
        return "transparency is flattened onto white for jpg output, which cannot hold it";
    if (!IsCmyk(input) || HoldsCmyk(suffix))
        return "";
    return "CMYK is converted to sRGB for " + suffix.substr(1) +
           " output, which cannot hold CMYK, and its ICC profile is dropped";
}

int WrittenChannels(const InputImage &input, const std::string &suffix) {
    if (FlattensAlpha(input, suffix))
        return input.bands - 1;
    if (IsCmyk(input) && !HoldsCmyk(suffix))
        return 3;
    return input.bands;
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
            return HasEncoder(path, f.suffix, error);
        }
    }
    *error = ShownText(path) + ": " + (ext.empty() ? std::string("has no extension") : "\"" + ext + "\" is not a format this program writes") +
             "; the output's extension chooses its format: " + known;
    return false;
}

namespace {

// Pixels that a feed hands out while they are still being made, as an
// image of the library: its rows are copied out of the buffer as a saver
// asks for them, once the feed has them.  Rows go back to the feed behind
// the savers that write strips through the library's disc sink (JPEG,
// TIFF): it asks for strips from the top down on several threads, and
// holds at most two buffers of `lines` rows at once, so no strip it asks
// for lies further above the lowest one than that.  Other savers may ask
// in any order (into memory, or for tiles) and keep every row.  A request
// for rows that went fails the save rather than reading pages that were
// given back.
//
// The image owns this (it goes when the image closes); a save that was
// stopped may outlive the encode, so once the encode has returned
// (`cut`), nothing more is read from the buffer or the feed.
struct FedPixels {
    const uint8_t *pixels = nullptr;
    size_t rowBytes = 0;
    RowFeed feed;
    int margin = 0;      // rows kept behind the lowest strip asked for
    std::mutex use;      // held while the buffer or the feed is used
    bool cut = false;    // the encode has returned
    int lowest = 0;      // the top of the lowest strip asked for so far
    int givenBack = 0;   // rows above this one went back to the feed

    static void Close(VipsImage *, void *self) { delete (FedPixels *)self; }

    static int Generate(VipsRegion *out, void *, void *self, void *, gboolean *) {
        FedPixels *f = (FedPixels *)self;
        const VipsRect &r = out->valid;
        std::lock_guard<std::mutex> hold(f->use);
        std::string why;
        if (f->cut)
            why = "stopped";
        else if (r.top < f->givenBack)
            why = "the encoder asked again for rows it had already given back";
        else if (!f->feed.awaitRows(VIPS_RECT_BOTTOM(&r), &why) && why.empty())
            why = "the image's rows did not come";
        if (!why.empty()) {
            vips_error("waver", "%s", why.c_str());
            return -1;
        }
        const size_t pixel = f->rowBytes / (size_t)out->im->Xsize;
        for (int y = r.top; y < VIPS_RECT_BOTTOM(&r); ++y)
            memcpy(VIPS_REGION_ADDR(out, r.left, y),
                   f->pixels + (size_t)y * f->rowBytes + (size_t)r.left * pixel,
                   (size_t)r.width * pixel);
        f->lowest = std::max(f->lowest, r.top);
        if (f->feed.doneWithRows && f->lowest - f->margin > f->givenBack) {
            f->givenBack = f->lowest - f->margin;
            f->feed.doneWithRows(f->givenBack);
        }
        return 0;
    }
};

// The fed pixels as an image, and the part the encode cuts off when it
// returns.
VImage FedImage(const uint8_t *pixels, const InputImage &input, const RowFeed &feed,
                bool giveBack, FedPixels **fed) {
    VipsImage *image = vips_image_new();
    vips_image_init_fields(image, input.width, input.height, input.bands, VIPS_FORMAT_UCHAR,
                           VIPS_CODING_NONE, VIPS_INTERPRETATION_MULTIBAND, 1.0, 1.0);
    vips_image_pipelinev(image, VIPS_DEMAND_STYLE_THINSTRIP, nullptr);
    FedPixels *f = new FedPixels();
    f->pixels = pixels;
    f->rowBytes = (size_t)input.width * input.bands;
    f->feed = feed;
    int tileWidth = 0, tileHeight = 0, lines = 0;
    vips_get_tile_size(image, &tileWidth, &tileHeight, &lines);
    f->margin = 2 * lines + tileHeight;
    if (!giveBack)
        f->feed.doneWithRows = nullptr;
    g_signal_connect(image, "close", G_CALLBACK(FedPixels::Close), f);
    vips_image_generate(image, nullptr, FedPixels::Generate, nullptr, f, nullptr);
    *fed = f;
    return VImage(image);
}

// Ends the save's use of the fed pixels; after it, nothing reads them.
void CutFeed(FedPixels *fed) {
    if (!fed)
        return;
    std::lock_guard<std::mutex> hold(fed->use);
    fed->cut = true;
}

// The filtered pixels as the library's savers take them, with the input's
// metadata; CMYK where the format cannot hold it becomes sRGB without the
// CMYK profile.
VImage OutputImage(VImage out, const InputImage &input, const std::string &suffix) {
    out = out.copy(VImage::option()
                       ->set("interpretation", OutputInterpretation(input))
                       ->set("xres", input.image.xres())
                       ->set("yres", input.image.yres()));
    CopyMetadata(input.image.get_image(), out.get_image());
    if (IsCmyk(input) && !HoldsCmyk(suffix)) {
        // Through the file's own profile where it has one, as `vips copy`
        // converts it; the library's built-in CMYK profile otherwise.
        out = out.icc_transform("srgb", VImage::option()
                                            ->set("embedded", true)
                                            ->set("input_profile", "cmyk")
                                            ->set("intent", VIPS_INTENT_RELATIVE))
                  .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        out.remove("icc-profile-data");
    }
    if (FlattensAlpha(input, suffix))
        out = out.flatten(VImage::option()->set("background", std::vector<double>{255.0}))
                  .cast(VIPS_FORMAT_UCHAR)
                  .copy(VImage::option()->set("interpretation", OutputInterpretation(input)));
    // The rows are upright now: a viewer must not turn them again.
    if (input.orientation != 1)
        out.set("orientation", 1);
    // HEIF and AVIF take their EXIF from the image's block: a TIFF's, which
    // libvips does not give, as exiv2 reads the source.
    if ((suffix == ".heic" || suffix == ".avif") &&
        !vips_image_get_typeof(out.get_image(), "exif-data")) {
        const std::vector<uint8_t> carried = CarriedExif(input);
        if (!carried.empty()) {
            std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
            block.insert(block.end(), carried.begin(), carried.end());
            vips_image_set_blob_copy(out.get_image(), "exif-data", block.data(), block.size());
        }
    }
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
    std::string reason;                // why the save failed, as its thread heard it; guarded by `lock`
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
        const std::string reason = ok ? std::string() : LibraryReason();
        std::lock_guard<std::mutex> hold(job->lock);
        job->reason = reason;
        job->done = true;
        job->ok = ok;
        job->changed.notify_all();
    }
};


bool Save(const VImage &image, const vips::VTarget &target, const std::string &suffix,
          vips::VOption *options, const std::atomic<bool> &stop, const ProgressFn &progress,
          std::string *error) {
    if (!CoreSaves(suffix))
        LoadLibraryModules();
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
        if (std::chrono::steady_clock::now() - killed > kCodecCallGrace)
            break;
        const int permille = job->permille.load();
        if (progress && permille >= 0 && !job->kill.load()) {
            hold.unlock();
            progress(permille / 1000.0);
            hold.lock();
        }
    }
    const bool done = job->done, ok = job->ok;
    const std::string reason = job->reason;
    hold.unlock();
    if (done) {
        thread.join();
    } else {
        // The saver may still read the pixels it was given.
        NoteThreadLeftRunning();
        thread.detach();
    }
    if (stop.load()) {
        *error = "stopped";
        return false;
    }
    if (!ok)
        *error = reason.empty() ? LibraryReason() : reason;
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
                        how.progress, error, 0, how.feed);
    }
    FedPixels *fed = nullptr;
    try {
        VImage base = how.feed
                          ? FedImage(pixels, input, *how.feed,
                                     suffix == ".jpg" || suffix == ".tif", &fed)
                          : VImage::new_from_memory((void *)pixels,
                                                    (size_t)input.width * input.height * input.bands,
                                                    input.width, input.height, input.bands,
                                                    VIPS_FORMAT_UCHAR);
        VImage out = OutputImage(base, input, suffix);
        vips::VOption *options = VImage::option();
        if (how.quality >= 0)
            options->set("Q", how.quality);
        else if (suffix == ".jpg")
            options->set("Q", SourceJpegQuality(input));
        if (suffix == ".png")
            // Each row with the filter that suits it best, as libpng's
            // default writer chooses: unfiltered rows compress far worse.
            options->set("compression", 6)->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL);
        if (suffix == ".avif")
            options->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1);
        // Fax compression is chosen only for an image of black and white,
        // which is known once all of it is there.
        if (suffix == ".tif" && how.feed && MayBeFax(input, how.compression) &&
            !AwaitAllRows(*how.feed, input, error)) {
            delete options;
            return false;
        }
        if (suffix == ".tif" && !SetTiffCompression(pixels, input, how.compression, how.quality, options, error)) {
            delete options;
            return false;
        }
        const bool saved = Save(out, vips::VTarget::new_to_descriptor(how.fd), suffix, options,
                                stop, how.progress, error);
        CutFeed(fed);
        fed = nullptr;
        if (!saved)
            return false;
        if (!CopyCameraMetadata(input, suffix, how.fd, error))
            return false;
        return KeepAspect(input, suffix, how.fd, error);
    } catch (const vips::VError &) {
        CutFeed(fed);
        *error = stop.load() ? std::string("stopped") : LibraryReason();
        return false;
    }
}
