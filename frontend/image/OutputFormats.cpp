#include "image/OutputFormats.h"

#include <dlfcn.h>
#include <string.h>

#include <libheif/heif.h>

#include "TextRules.h"
#include "files/Files.h"
#include "image/CameraMetadata.h"
#include "image/ImageParts.h"
#include "image/JpegQuality.h"
#include "image/PngSource.h"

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

}  // namespace

bool CoreSaves(const std::string &suffix) {
    return suffix == ".png" || suffix == ".jpg" || suffix == ".tif" || suffix == ".webp";
}

bool HoldsCmyk(const std::string &suffix) { return suffix == ".tif" || suffix == ".jpg"; }

bool IsCmyk(const InputImage &input) {
    return OutputInterpretation(input) == VIPS_INTERPRETATION_CMYK;
}

bool FlattensAlpha(const InputImage &input, const std::string &suffix) {
    return suffix == ".jpg" && (input.bands == 2 || (input.bands == 4 && !IsCmyk(input)));
}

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

int SourceJpegQuality(const InputImage &input) {
    int estimated = input.file && input.loader.compare(0, 8, "jpegload") == 0
                        ? EstimateJpegQuality(input.file->fd)
                        : -1;
    // A JPEG-compressed TIFF keeps its tables in a tag of their own.
    if (estimated < 0)
        estimated = EstimateJpegTablesQuality(SourceTiffJpegTables(input));
    return estimated > 0 ? estimated : kDefaultJpegQuality;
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

bool MayBeFax(const InputImage &input, const std::string &asked) {
    // The cheap test first: the source's compression is read from its file
    // (exiv2 parses its directories), and the room check asks before every
    // TIFF run.
    return (!asked.empty() || input.bands == 1) && IsFax(ChosenTiffCompression(input, asked));
}

bool AwaitAllRows(const RowFeed &feed, const InputImage &input, std::string *error) {
    std::string why;
    if (feed.awaitRows(input.height, &why))
        return true;
    *error = why.empty() ? std::string("the image's rows did not come") : why;
    return false;
}

bool IsTiffCompression(const std::string &name) {
    for (const TiffCompression &c : kTiffCompressions)
        if (name == c.name)
            return true;
    return false;
}

namespace {

// The EXIF tags a HEIF or AVIF output loses, named, or "".
std::string DroppedExifNote(const InputImage &input, const std::string &suffix) {
    if (suffix != ".heic" && suffix != ".avif")
        return "";
    const std::vector<std::string> dropped = ExifTagsTheLibraryDrops(CarriedExif(input));
    if (dropped.empty())
        return "";
    std::string names;
    for (const std::string &key : dropped)
        names += (names.empty() ? "" : ", ") + key;
    return suffix.substr(1) + " output loses the EXIF tags its writer (libexif) does not place: " +
           names;
}

}  // namespace

std::string OutputNote(const InputImage &input, const std::string &suffix) {
    if (FlattensAlpha(input, suffix))
        return "transparency is flattened onto white for jpg output, which cannot hold it";
    const std::string exif = DroppedExifNote(input, suffix);
    if (!IsCmyk(input) || HoldsCmyk(suffix))
        return exif;
    return "CMYK is converted to sRGB for " + suffix.substr(1) +
           " output, which cannot hold CMYK, and its ICC profile is dropped" +
           (exif.empty() ? "" : "; " + exif);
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
