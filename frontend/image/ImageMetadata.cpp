#include "image/ImageIo.h"

#include <string.h>

#include <vector>

#include "TextRules.h"
#include "image/ImageParts.h"
#include "image/PngSource.h"

namespace {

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

std::vector<uint8_t> BlobOf(VipsImage *image, const char *name) {
    const void *data = nullptr;
    size_t size = 0;
    if (!vips_image_get_typeof(image, name) || vips_image_get_blob(image, name, &data, &size) != 0)
        return {};
    return std::vector<uint8_t>((const uint8_t *)data, (const uint8_t *)data + size);
}

}  // namespace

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
    if (input.png)
        AddPngSource(*input.png, input.bands, &meta);
    return meta;
}

