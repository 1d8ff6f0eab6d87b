#include "image/ImageIo.h"

#include "files/Files.h"
#include "image/ImageParts.h"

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

// Where the writer of our own can take the image: grey or colour, with or
// without alpha, upright from the start.  A CMYK image becomes colour in a
// PNG, and a turned one needs its EXIF rewritten; the library does both.
bool OwnPngWriterTakes(const InputImage &input) {
    return OutputInterpretation(input) != VIPS_INTERPRETATION_CMYK && input.orientation == 1;
}

}  // namespace

bool CheckOutputSize(const std::string &suffix, int32_t width, int32_t height,
                     const std::string &output, std::string *error) {
    // libwebp's own limit, which it finds only when asked to encode.
    const int32_t kWebpSide = 16383;
    if (suffix != ".webp" || (width <= kWebpSide && height <= kWebpSide))
        return true;
    *error = output + ": a WebP image is at most " + std::to_string(kWebpSide) + " pixels wide and high; this one is " +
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
    *error = path + ": " + (ext.empty() ? std::string("has no extension") : "\"" + ext + "\" is not a format this program writes") +
             "; the output's extension chooses its format: " + known;
    return false;
}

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
