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
#include "image/JpegHeadTarget.h"
#include "image/JpegQuality.h"
#include "image/PngSource.h"
#include "image/TiffAspect.h"
#include "image/FedImage.h"
#include "image/OutputFormats.h"
#include "image/Saver.h"

using vips::VImage;
namespace {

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
    // HEIF and AVIF take their EXIF from the image's block, as exiv2 reads
    // the source: a TIFF's, which libvips does not give, and a JPEG's
    // without its thumbnail, which shows the picture before the filter.
    if (suffix == ".heic" || suffix == ".avif") {
        const std::vector<uint8_t> carried = CarriedExif(input);
        if (!carried.empty()) {
            std::vector<uint8_t> block = {'E', 'x', 'i', 'f', 0, 0};
            block.insert(block.end(), carried.begin(), carried.end());
            vips_image_set_blob_copy(out.get_image(), "exif-data", block.data(), block.size());
            // The library would write the JPEG loader's copy of the
            // thumbnail back, and its IFD1 fields as tags.
            out.remove("jpeg-thumbnail-data");
            std::vector<std::string> thumbnailFields;
            vips_image_map(out.get_image(), [](VipsImage *, const char *name, GValue *, void *a) -> void * {
                if (strncmp(name, "exif-ifd1-", 10) == 0)
                    ((std::vector<std::string> *)a)->push_back(name);
                return nullptr;
            }, &thumbnailFields);
            for (const std::string &name : thumbnailFields)
                out.remove(name.c_str());
        }
    }
    return out;
}

// A PNG's aspect-only pHYs: the output's resolution is the same numbers
// without a unit, never the resolution the library makes of them (72
// became 720 per centimetre in a TIFF, 1828.8 dpi in a JPEG's EXIF).
ExifAspect AspectOnly(const InputImage &input) {
    ExifAspect aspect;
    if (input.png && input.png->hasPhys && input.png->physUnit == 0) {
        aspect.set = true;
        aspect.x = input.png->physX;
        aspect.y = input.png->physY;
    }
    return aspect;
}

bool KeepAspect(const InputImage &input, const std::string &suffix, int fd, std::string *error) {
    const ExifAspect aspect = AspectOnly(input);
    if (!aspect.set)
        return true;
    const uint32_t x = aspect.x, y = aspect.y;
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

bool EncoderGivesRowsBack(const InputImage &input, const std::string &suffix,
                          const std::string &compression) {
    PngMetadata meta;
    if (suffix == ".png")
        return OwnPngWriterTakes(input, &meta);
    if (suffix == ".tif")
        return !MayBeFax(input, compression);
    return suffix == ".jpg";
}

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
        // A JPEG's metadata goes into its head as it is written.
        std::shared_ptr<JpegHeadOutcome> head;
        vips::VTarget target{nullptr};
        if (suffix == ".jpg") {
            head = std::make_shared<JpegHeadOutcome>();
            const ExifAspect aspect = AspectOnly(input);
            // What the merge reads, held by the target: a save left to end
            // on its own after a stop may outlive the caller's input.
            InputImage source;
            source.file = input.file;
            source.width = input.width;
            source.height = input.height;
            target = JpegHeadTarget(how.fd, [source, aspect](std::vector<uint8_t> *bytes,
                                                             std::string *why) {
                return CameraJpegHead(source, aspect, bytes, why);
            }, head);
        } else {
            target = vips::VTarget::new_to_descriptor(how.fd);
        }
        const bool saved = Save(out, target, suffix, options, stop, how.progress, error);
        CutFeed(fed);
        fed = nullptr;
        if (!saved && head && !head->error.empty() && !stop.load())
            *error = head->error;
        if (!saved)
            return false;
        // A head the target could not find (no JPEG the library has ever
        // written) is merged the long way, rewriting the file.
        if (head && head->rewritten)
            return true;
        if (!CopyCameraMetadata(input, suffix, how.fd, error))
            return false;
        return KeepAspect(input, suffix, how.fd, error);
    } catch (const vips::VError &) {
        CutFeed(fed);
        *error = stop.load() ? std::string("stopped") : LibraryReason();
        return false;
    }
}
