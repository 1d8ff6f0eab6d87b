/*
 * Converts between PNG bytes and an interleaved 8-bit Image, using the stb libraries, whose
 * implementations are compiled into this unit. DecodePng lets ReadHeader inspect the signature and
 * header chunk, applies the size and depth limits, and then hands the bytes to stb. LoadPng puts a
 * file read in front of that, and LoadMask goes through LoadPng before reducing the result to one
 * grey channel. The decoding side reports failure as false plus a message, while EncodePng returns
 * just true or false.
 */
#include "Image.h"

#include <string.h>

#include "FileIo.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STB_IMAGE_IMPLEMENTATION
#include <stb_image.h>
#define STBI_WRITE_NO_STDIO
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Size and sample depth from the header chunk, read before anything is
// decoded, so that an oversized image is refused before memory is spent.
bool ReadHeader(const std::vector<uint8_t> &b, const std::string &source, uint32_t *width,
                uint32_t *height, int *depth, std::string *error) {
    // The length is tested first so that memcmp never reads past the end of a short buffer.
    if (b.size() < 8 || memcmp(b.data(), kPngSignature, 8) != 0) {
        *error = source + ": not a PNG file";
        return false;
    }
    // 33 bytes are the signature (8) plus a whole header chunk: length (4), type (4), data (13)
    // and checksum (4). That puts the type at offset 12 and the data at 16.
    if (b.size() < 33 || memcmp(b.data() + 12, "IHDR", 4) != 0) {
        *error = source + ": the PNG file is truncated or damaged (no image header)";
        return false;
    }
    // PNG numbers are big-endian: width bytes 00 00 01 2C give 300.
    const uint8_t *h = b.data() + 16;
    *width = ((uint32_t)h[0] << 24) | ((uint32_t)h[1] << 16) | ((uint32_t)h[2] << 8) | h[3];
    *height = ((uint32_t)h[4] << 24) | ((uint32_t)h[5] << 16) | ((uint32_t)h[6] << 8) | h[7];
    *depth = h[8];
    return true;
}

}  // namespace

bool DecodePng(const std::vector<uint8_t> &bytes, const std::string &source, Image *image,
               std::string *error) {
    *image = Image();
    uint32_t width, height;
    int depth;
    if (!ReadHeader(bytes, source, &width, &height, &depth, error))
        return false;
    if (width == 0 || height == 0) {
        *error = source + ": the image is empty (" + std::to_string(width) + " x " +
                 std::to_string(height) + ")";
        return false;
    }
    // Comparing as unsigned also refuses sizes of 2^31 and up, which would turn negative as
    // int32_t. The limit keeps RowBytes in range too: 32767 * 4 = 131068.
    if (width > (uint32_t)kMaxImageSide || height > (uint32_t)kMaxImageSide) {
        *error = source + ": the image is " + std::to_string(width) + " x " +
                 std::to_string(height) + " pixels; at most " + std::to_string(kMaxImageSide) +
                 " pixels in either direction can be filtered";
        return false;
    }
    // stbi_load_from_memory would reduce 16-bit samples to 8 bits without reporting it.
    if (depth == 16) {
        *error = source + ": 16-bit PNGs are not supported; save it with 8 bits per sample";
        return false;
    }
    int w = 0, h = 0, n = 0;
    // The final 0 asks for the file's own channel count, returned in n, rather than a conversion
    // to a fixed one.
    stbi_uc *decoded = stbi_load_from_memory(bytes.data(), (int)bytes.size(), &w, &h, &n, 0);
    if (!decoded) {
        *error = source + ": cannot decode the PNG (" + stbi_failure_reason() +
                 "); the file is damaged or truncated";
        return false;
    }
    image->width = w;
    image->height = h;
    image->channels = n;
    // The cast makes the whole product size_t; 32767 * 32767 * 4 does not fit in an int. The
    // pixels are copied, so stb's buffer is released right after.
    image->pixels.assign(decoded, decoded + (size_t)w * h * n);
    stbi_image_free(decoded);
    return true;
}

bool LoadPng(const std::string &path, Image *image, std::string *error) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, &bytes, error))
        return false;
    return DecodePng(bytes, path, image, error);
}

bool LoadMask(const std::string &path, int32_t width, int32_t height, Image *mask,
              std::string *error) {
    Image source;
    if (!LoadPng(path, &source, error))
        return false;
    if (source.width != width || source.height != height) {
        *error = path + ": the mask is " + std::to_string(source.width) + " x " +
                 std::to_string(source.height) + " pixels but the image is " +
                 std::to_string(width) + " x " + std::to_string(height);
        return false;
    }
    *mask = Image();
    mask->width = width;
    mask->height = height;
    mask->channels = 1;
    // The new bytes are uninitialised, which is fine because the loop below writes each one.
    mask->pixels.resize((size_t)width * height);
    // The grey level selects; in a coloured mask it is the luminance.  A mask's
    // own alpha is not part of the selection.
    const int n = source.channels;
    for (size_t i = 0; i < mask->pixels.size(); ++i) {
        const uint8_t *p = source.pixels.data() + i * n;
        // The weights add up to 256, so the shift divides by their sum and 128 rounds to nearest:
        // white gives (65280 + 128) >> 8 = 255, pure red gives 77. With one or two channels p[0]
        // is already the grey level.
        mask->pixels[i] = n >= 3 ? (uint8_t)((p[0] * 77 + p[1] * 150 + p[2] * 29 + 128) >> 8) : p[0];
    }
    return true;
}

// Callback for stb's writer; context is the vector that EncodePng passed in. Appending keeps the
// output right however many pieces it arrives in.
static void AppendBytes(void *context, void *data, int size) {
    std::vector<uint8_t> *out = (std::vector<uint8_t> *)context;
    out->insert(out->end(), (uint8_t *)data, (uint8_t *)data + size);
}

// The vector is cleared first because AppendBytes just adds to what is there.
bool EncodePng(const Image &image, std::vector<uint8_t> *bytes) {
    bytes->clear();
    return stbi_write_png_to_func(AppendBytes, bytes, image.width, image.height, image.channels,
                                  image.pixels.data(), image.RowBytes()) != 0;
}
