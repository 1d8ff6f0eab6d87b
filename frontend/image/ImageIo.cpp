#include "image/ImageIo.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "TextRules.h"
#include "files/Files.h"
#include "image/PngWriter.h"

using vips::VImage;

namespace {

// A reason from a decoder may hold any bytes: keep printable ASCII and
// well-formed UTF-8 sequences, show the rest as '?', and join lines.
std::string CleanText(const std::string &raw, size_t limit) {
    std::string out;
    const uint8_t *bytes = (const uint8_t *)raw.data();
    for (size_t i = 0; i < raw.size() && out.size() < limit;) {
        const unsigned char c = bytes[i];
        if (c == '\n' || c == '\r' || c == '\t') {
            if (!out.empty() && out.back() != ' ')
                out += ' ';
            ++i;
            continue;
        }
        const size_t n = Utf8SequenceLength(bytes + i, raw.size() - i);
        if (n == 0 || (n == 1 && (c < 0x20 || c == 0x7f))) {
            out += '?';
            ++i;
            continue;
        }
        out.append(raw, i, n);
        i += n;
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? std::string("no reason given") : out;
}

// The library's warnings do not go to the terminal: the last one is kept,
// since it often says more than the error that follows it ("not enough
// data" before "libpng read error").
std::mutex gWarningLock;
std::string gLastWarning;

void KeepWarning(const gchar *, GLogLevelFlags, const gchar *message, gpointer) {
    std::lock_guard<std::mutex> hold(gWarningLock);
    gLastWarning = message ? message : "";
}

std::string TakeWarning() {
    std::lock_guard<std::mutex> hold(gWarningLock);
    std::string w;
    w.swap(gLastWarning);
    return w;
}

struct Watch {
    const std::atomic<bool> *stop;
    const ProgressFn *progress;
};

void OnEval(VipsImage *image, VipsProgress *p, void *data) {
    Watch *w = (Watch *)data;
    if (w->stop->load())
        vips_image_set_kill(image, TRUE);
    else if (*w->progress)
        (*w->progress)(p->percent / 100.0);
}

// Runs `work` with the image's progress reported and its computation killed
// when `stop` turns true.
template <class Work>
bool Watched(VImage &image, const std::atomic<bool> &stop, const ProgressFn &progress,
             Work work) {
    Watch watch = {&stop, &progress};
    vips_image_set_progress(image.get_image(), TRUE);
    const gulong id = g_signal_connect(image.get_image(), "eval", G_CALLBACK(OnEval), &watch);
    const bool ok = work();
    g_signal_handler_disconnect(image.get_image(), id);
    return ok;
}

// The 8-bit form of a loaded image, and the note that says what changed.
VImage ToEightBits(VImage image, std::string *note) {
    const VipsBandFormat format = image.format();
    if (format == VIPS_FORMAT_UCHAR)
        return image;
    const VipsInterpretation kind = image.interpretation();
    if (kind == VIPS_INTERPRETATION_scRGB || kind == VIPS_INTERPRETATION_XYZ ||
        kind == VIPS_INTERPRETATION_LAB) {
        *note = "floating-point samples are filtered at 8 bits per sample";
        return image.colourspace(VIPS_INTERPRETATION_sRGB).cast(VIPS_FORMAT_UCHAR);
    }
    if (format == VIPS_FORMAT_USHORT) {
        *note = "16-bit samples are filtered at 8 bits per sample";
        return image.cast(VIPS_FORMAT_UCHAR, VImage::option()->set("shift", true));
    }
    *note = std::string(vips_enum_nick(VIPS_TYPE_BAND_FORMAT, format)) +
            " samples are filtered at 8 bits per sample";
    return image.cast(VIPS_FORMAT_UCHAR);
}

// Metadata that describes the picture rather than the file it came in, and
// so goes with the filtered image into any format that can hold it.
bool Kept(const char *name) {
    static const char *const exact[] = {"icc-profile-data", "exif-data", "xmp-data", "iptc-data",
                                        "resolution-unit"};
    for (const char *e : exact)
        if (strcmp(name, e) == 0)
            return true;
    return strncmp(name, "exif-", 5) == 0 || strncmp(name, "png-comment-", 12) == 0;
}

void CopyMetadata(VipsImage *from, VipsImage *to) {
    gchar **names = vips_image_get_fields(from);
    for (gchar **n = names; n && *n; ++n) {
        if (!Kept(*n))
            continue;
        GValue value = G_VALUE_INIT;
        if (vips_image_get(from, *n, &value) == 0) {
            vips_image_set(to, *n, &value);
            g_value_unset(&value);
        }
    }
    g_strfreev(names);
}

VipsInterpretation OutputInterpretation(const InputImage &input) {
    if (input.bands == 4 && input.image.interpretation() == VIPS_INTERPRETATION_CMYK)
        return VIPS_INTERPRETATION_CMYK;
    return input.bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
}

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

}  // namespace

std::string LibraryReason() {
    // The library keeps one error buffer for the process.  Several files
    // decode and encode at once in a batch, so success and failure are
    // judged by the calls' own results, never by the buffer; the buffer
    // only gives the reason, and is read and emptied in one step.  (Two
    // files failing at the very same moment could swap their reasons.)
    static std::mutex readLock;
    std::lock_guard<std::mutex> hold(readLock);
    std::string text = CleanText(vips_error_buffer(), 300);
    vips_error_clear();
    const std::string warning = TakeWarning();
    if (!warning.empty() && text.find(warning) == std::string::npos)
        text += " (" + CleanText(warning, 200) + ")";
    return text;
}

bool StartImageLibrary(const char *argv0, std::string *error) {
    if (VIPS_INIT(argv0)) {
        *error = "cannot start the image library: " + LibraryReason();
        return false;
    }
    g_log_set_handler("VIPS", (GLogLevelFlags)(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE),
                      KeepWarning, nullptr);
    // Whole images pass through once; caching their operations only holds
    // memory.
    vips_cache_set_max(0);
    return true;
}

bool OpenImage(const std::string &path, const char *what, InputImage *input, std::string *error) {
    const std::string name = *what ? std::string(what) + " " + path : path;
    input->name = name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = name + ": cannot open: " + SystemReason(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = name + (S_ISDIR(st.st_mode) ? ": is a folder, not an image file"
                                              : ": is not a regular file");
        close(fd);
        return false;
    }
    vips::VSource source(nullptr);
    try {
        // The source holds its own duplicate of the descriptor.
        source = vips::VSource::new_from_descriptor(fd);
    } catch (const vips::VError &) {
        close(fd);
        *error = name + ": cannot be read: " + LibraryReason();
        return false;
    }
    close(fd);
    try {
        VImage image = VImage::new_from_source(
            source, "",
            VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_WARNING));
        if (image.bands() > 4) {
            *error = name + ": has " + std::to_string(image.bands()) +
                     " bands; at most 4 (grey, grey + alpha, colour, colour + alpha or CMYK)";
            return false;
        }
        // Rows as a viewer shows them.  Turning needs the whole image, so a
        // turned one is decoded into memory first (where a damaged file
        // fails at once); an upright one is not touched, which keeps its
        // decoding sequential and its errors reported by the decoder.
        input->orientation = vips_image_get_typeof(image.get_image(), "orientation")
                                 ? image.get_int("orientation")
                                 : 1;
        if (input->orientation != 1)
            image = image.copy_memory().autorot();
        image = ToEightBits(image, &input->note);
        input->image = image;
        input->width = image.width();
        input->height = image.height();
        input->bands = image.bands();
        return true;
    } catch (const vips::VError &) {
        const std::string reason = LibraryReason();
        if (reason.find("not a known") != std::string::npos ||
            reason.find("known format") != std::string::npos)
            *error = name + ": not an image in a format this program reads (PNG, JPEG, TIFF, "
                            "WebP, GIF, HEIF/AVIF and others that libvips loads)";
        else
            *error = name + ": cannot be read: " + reason;
        return false;
    }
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
        levels->name = mask.name;
        levels->width = mask.width;
        levels->height = mask.height;
        levels->bands = 1;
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
    // Strip by strip on the calling thread.  The loaders read their files
    // from top to bottom on one core whatever asks for the pixels, and a
    // pool of workers would hold a strip each, twice over: for a large
    // image that is a third of its pixels again, which stays with the
    // workers after the decode.  Batches decode several files at once
    // instead.
    VipsImage *image = input.image.get_image();
    const size_t rowBytes = (size_t)input.width * input.bands;
    int tileWidth = 0, tileHeight = 0, strip = 0;
    vips_get_tile_size(image, &tileWidth, &tileHeight, &strip);
    strip = std::max(strip, 16);
    VipsRegion *region = vips_region_new(image);
    bool ok = region != nullptr;
    // A sequential decoder reaches row `first` only through the rows above.
    for (int top = 0; ok && top < end; top += strip) {
        if (stop.load()) {
            ok = false;
            break;
        }
        VipsRect area = {0, top, input.width, std::min(strip, end - top)};
        ok = vips_region_prepare(region, &area) == 0;
        for (int y = std::max(top, first); ok && y < top + area.height; ++y)
            memcpy(pixels + (size_t)y * rowBytes, VIPS_REGION_ADDR(region, 0, y), rowBytes);
        if (ok && progress)
            progress((double)(top + area.height) / end);
    }
    if (region)
        g_object_unref(region);
    // The thread's cache of pixel buffers goes back now, not when the
    // thread ends.
    vips_thread_shutdown();
    if (!ok)
        *error = stop.load() ? std::string("stopped") : input.name + ": cannot be read: " + LibraryReason();
    return ok;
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
    *error = path + ": " + (ext.empty() ? std::string("has no extension") : "\"" + ext + "\" is not a format this program writes") +
             "; the output's extension chooses its format: " + known;
    return false;
}

namespace {

std::vector<uint8_t> BlobOf(VipsImage *image, const char *name) {
    const void *data = nullptr;
    size_t size = 0;
    if (!vips_image_get_typeof(image, name) || vips_image_get_blob(image, name, &data, &size) != 0)
        return {};
    return std::vector<uint8_t>((const uint8_t *)data, (const uint8_t *)data + size);
}

PngMetadata PngMetadataOf(const InputImage &input) {
    VipsImage *image = input.image.get_image();
    PngMetadata meta;
    meta.icc = BlobOf(image, "icc-profile-data");
    meta.exif = BlobOf(image, "exif-data");
    const std::vector<uint8_t> xmp = BlobOf(image, "xmp-data");
    meta.xmp.assign(xmp.begin(), xmp.end());
    gchar **names = vips_image_get_fields(image);
    for (gchar **n = names; n && *n; ++n) {
        // "png-comment-INDEX-KEY"
        if (strncmp(*n, "png-comment-", 12) != 0)
            continue;
        const char *key = strchr(*n + 12, '-');
        const char *value = nullptr;
        // Keys that are no PNG keyword (which no PNG file can have held)
        // are left out rather than failing the write.
        if (key && IsPngKeyword(key + 1) && vips_image_get_string(image, *n, &value) == 0)
            meta.text.emplace_back(key + 1, value);
    }
    g_strfreev(names);
    meta.xres = input.image.xres();
    meta.yres = input.image.yres();
    return meta;
}

// Where the writer of our own can take the image: grey or colour, with or
// without alpha, upright from the start.  A CMYK image becomes colour in a
// PNG, and a turned one needs its EXIF rewritten; the library does both.
bool OwnPngWriterTakes(const InputImage &input) {
    return OutputInterpretation(input) != VIPS_INTERPRETATION_CMYK && input.orientation == 1;
}

}  // namespace

bool EncodeTo(const uint8_t *pixels, const InputImage &input, const EncodeOptions &how,
              std::string *error) {
    static const std::atomic<bool> kNever{false};
    const std::atomic<bool> &stop = how.stop ? *how.stop : kNever;
    const std::string &suffix = how.suffix;
    if (suffix == ".png" && OwnPngWriterTakes(input)) {
        // Deflated on every core: the library's writer uses one.
        return WritePng(how.fd, pixels, input.width, input.height, input.bands, PngMetadataOf(input),
                        stop, how.progress, error);
    }
    try {
        const size_t bytes = (size_t)input.width * input.height * input.bands;
        VImage out = VImage::new_from_memory((void *)pixels, bytes, input.width, input.height,
                                             input.bands, VIPS_FORMAT_UCHAR);
        out = out.copy(VImage::option()
                           ->set("interpretation", OutputInterpretation(input))
                           ->set("xres", input.image.xres())
                           ->set("yres", input.image.yres()));
        CopyMetadata(input.image.get_image(), out.get_image());
        // The rows are upright now: a viewer must not turn them again.
        if (input.orientation != 1)
            out.set("orientation", 1);
        vips::VOption *options = VImage::option();
        if (how.quality >= 0)
            options->set("Q", how.quality);
        if (suffix == ".png")
            // Each row with the filter that suits it best, as libpng's
            // default writer chooses: unfiltered rows compress far worse.
            options->set("compression", 6)->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL);
        if (suffix == ".avif")
            options->set("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1);
        vips::VTarget target = vips::VTarget::new_to_descriptor(how.fd);
        const bool ok = Watched(out, stop, how.progress, [&] {
            out.write_to_target(suffix.c_str(), target, options);
            return true;
        });
        if (stop.load()) {
            *error = "stopped";
            return false;
        }
        return ok;
    } catch (const vips::VError &) {
        *error = stop.load() ? std::string("stopped") : LibraryReason();
        return false;
    }
}
