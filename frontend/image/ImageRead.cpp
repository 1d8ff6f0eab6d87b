#include "image/ImageIo.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "files/Files.h"
#include "image/ImageParts.h"

using vips::VImage;

namespace {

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

}  // namespace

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

