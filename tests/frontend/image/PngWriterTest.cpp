// The parallel PNG writer.  Every file it writes is read back by libpng, the
// reference decoder, and compared pixel for pixel and chunk for chunk; its
// filtered rows are compared with those libpng's own writer makes from the
// same pixels, its size with libpng's at its defaults, and its failures with
// the system's reasons.
#include <fcntl.h>
#include <png.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "image/PngWriter.h"
#include "TestSupport.h"

using vips::VImage;

namespace {

const std::atomic<bool> kNoStop(false);

// ---- libpng, reading and writing

// Where libpng's errors and warnings go; an error jumps back to `jump`.
struct LibpngLog {
    std::string error;
    std::vector<std::string> warnings;
    jmp_buf jump;
};

void OnLibpngError(png_structp png, png_const_charp message) {
    LibpngLog *log = (LibpngLog *)png_get_error_ptr(png);
    log->error = message;
    longjmp(log->jump, 1);
}

void OnLibpngWarning(png_structp png, png_const_charp message) {
    ((LibpngLog *)png_get_error_ptr(png))->warnings.push_back(message);
}

struct TextChunk {
    std::string key, text;
    int compression;  // PNG_TEXT_COMPRESSION_NONE for tEXt, PNG_ITXT_COMPRESSION_NONE for iTXt...
    bool operator==(const TextChunk &o) const {
        return key == o.key && text == o.text && compression == o.compression;
    }
};

std::ostream &operator<<(std::ostream &out, const TextChunk &t) {
    return out << "{" << t.key << ", " << t.text << ", " << t.compression << "}";
}

// What libpng reads from a file.
struct Decoded {
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colourType = -1;
    std::vector<uint8_t> pixels;
    std::string iccName;
    std::vector<uint8_t> icc, exif;
    std::vector<TextChunk> text;
    bool hasResolution = false;
    uint32_t xPerUnit = 0, yPerUnit = 0;
    int unit = -1;
    LibpngLog log;
    // libpng's state, kept out of the frame that libpng's errors jump back to.
    png_structp png = nullptr;
    png_infop info = nullptr, end = nullptr;
    const std::vector<uint8_t> *file = nullptr;
    size_t at = 0;
    std::vector<png_bytep> rows;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t n) {
    Decoded *d = (Decoded *)png_get_io_ptr(png);
    if (d->at + n > d->file->size())
        png_error(png, "the file ends early");
    memcpy(out, d->file->data() + d->at, n);
    d->at += n;
}

void CollectMetadata(Decoded *d, png_infop info) {
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    if (png_get_iCCP(d->png, info, &name, &compression, &profile, &length)) {
        d->iccName = name;
        d->icc.assign(profile, profile + length);
    }
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(d->png, info, &length, &exif))
        d->exif.assign(exif, exif + length);
    png_textp text = nullptr;
    int count = 0;
    png_get_text(d->png, info, &text, &count);
    for (int i = 0; i < count; ++i)
        d->text.push_back({text[i].key, std::string(text[i].text, text[i].compression > 0
                                                                      ? text[i].itxt_length
                                                                      : text[i].text_length),
                           text[i].compression});
    if (png_get_pHYs(d->png, info, &d->xPerUnit, &d->yPerUnit, &d->unit))
        d->hasResolution = true;
}

// All of the reading; libpng's errors jump back into this frame, which for
// that reason holds nothing that needs destroying.
bool ReadAll(Decoded *d) {
    if (setjmp(d->log.jump))
        return false;
    png_set_read_fn(d->png, d, ReadFromMemory);
    png_read_info(d->png, d->info);
    png_get_IHDR(d->png, d->info, &d->width, &d->height, &d->bitDepth, &d->colourType, nullptr,
                 nullptr, nullptr);
    const size_t rowBytes = png_get_rowbytes(d->png, d->info);
    d->pixels.resize(rowBytes * d->height);
    d->rows.resize(d->height);
    for (uint32_t y = 0; y < d->height; ++y)
        d->rows[y] = d->pixels.data() + y * rowBytes;
    png_read_image(d->png, d->rows.data());
    png_read_end(d->png, d->end);  // reads to IEND: the stream's checksum and every CRC
    CollectMetadata(d, d->info);
    CollectMetadata(d, d->end);
    return true;
}

bool DecodeWithLibpng(const std::vector<uint8_t> &file, Decoded *d) {
    d->file = &file;
    d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d->log, OnLibpngError, OnLibpngWarning);
    d->info = png_create_info_struct(d->png);
    d->end = png_create_info_struct(d->png);
    const bool ok = ReadAll(d);
    png_destroy_read_struct(&d->png, &d->info, &d->end);
    return ok;
}

const int kColourTypes[5] = {-1, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                             PNG_COLOR_TYPE_RGB_ALPHA};

// A file that libpng writes at its default settings, in memory.
struct Encoded {
    std::vector<uint8_t> bytes;
    LibpngLog log;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::vector<png_bytep> rows;
};

void WriteToMemory(png_structp png, png_bytep data, png_size_t n) {
    std::vector<uint8_t> &bytes = ((Encoded *)png_get_io_ptr(png))->bytes;
    bytes.insert(bytes.end(), data, data + n);
}

void FlushNothing(png_structp) {}

bool WriteAll(Encoded *e, const std::vector<uint8_t> &pixels, int width, int height, int channels) {
    if (setjmp(e->log.jump))
        return false;
    png_set_write_fn(e->png, e, WriteToMemory, FlushNothing);
    png_set_IHDR(e->png, e->info, width, height, 8, kColourTypes[channels], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(e->png, e->info);
    e->rows.resize(height);
    for (int y = 0; y < height; ++y)
        e->rows[y] = (png_bytep)pixels.data() + (size_t)y * width * channels;
    png_write_image(e->png, e->rows.data());
    png_write_end(e->png, e->info);
    return true;
}

std::vector<uint8_t> EncodeWithLibpng(const std::vector<uint8_t> &pixels, int width, int height,
                                      int channels) {
    Encoded e;
    e.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &e.log, OnLibpngError, OnLibpngWarning);
    e.info = png_create_info_struct(e.png);
    const bool ok = WriteAll(&e, pixels, width, height, channels);
    png_destroy_write_struct(&e.png, &e.info);
    EXPECT_TRUE(ok) << e.log.error;
    return e.bytes;
}

// ---- The zlib stream

uint32_t BigEndian(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// The IDAT chunks' stream inflated: the filtered rows.  zlib checks the
// stream's Adler-32 at its end; anything after the end is a fault too.
bool InflateIdat(const std::vector<uint8_t> &file, std::vector<uint8_t> *out, std::string *why) {
    std::vector<uint8_t> stream;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = BigEndian(&file[at]);
        if (memcmp(&file[at + 4], "IDAT", 4) == 0)
            stream.insert(stream.end(), file.begin() + at + 8, file.begin() + at + 8 + length);
        at += 12 + (size_t)length;
    }
    z_stream z{};
    inflateInit(&z);
    z.next_in = stream.data();
    z.avail_in = (uInt)stream.size();
    int rc = Z_OK;
    out->clear();
    while (rc == Z_OK) {
        const size_t used = out->size();
        out->resize(used + (1 << 20));
        z.next_out = out->data() + used;
        z.avail_out = 1 << 20;
        rc = inflate(&z, Z_NO_FLUSH);
        out->resize(out->size() - z.avail_out);
    }
    *why = z.msg ? z.msg : "rc " + std::to_string(rc);
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole;
}

std::set<int> FilterTypes(const std::vector<uint8_t> &filtered, size_t rowBytes) {
    std::set<int> types;
    for (size_t at = 0; at < filtered.size(); at += rowBytes)
        types.insert(filtered[at]);
    return types;
}

// ---- Images and writing

// Rows in bands of eight, each of a kind that a different filter suits:
// small signed noise (None), a slope (Sub), rows repeating the one above
// (Up), sums of waves across and down (Average, Paeth), a slope down with a
// little noise (Paeth).
std::vector<uint8_t> MixedRows(int width, int height, int channels) {
    const size_t stride = (size_t)width * channels;
    std::vector<uint8_t> pixels(stride * height);
    uint32_t state = 12345;
    auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 24; };
    static const uint8_t kSmall[4] = {0, 1, 255, 254};
    for (int y = 0; y < height; ++y) {
        uint8_t *row = &pixels[(size_t)y * stride];
        for (size_t i = 0; i < stride; ++i) {
            const int x = (int)(i / channels);
            switch ((y / 8) % 5) {
            case 0: row[i] = kSmall[next() & 3]; break;
            case 1: row[i] = (uint8_t)(x * 7 + y * 31); break;
            case 2: row[i] = y % 8 ? row[(ptrdiff_t)i - (ptrdiff_t)stride] : (uint8_t)next(); break;
            case 3: row[i] = (uint8_t)(128 + (int)(50 * sin(x * 0.9)) + (int)(50 * sin(y * 1.3))); break;
            default: row[i] = (uint8_t)(x * 3 + (y * y) % 97 + next() % 3); break;
            }
        }
    }
    return pixels;
}

// A photograph's kind of content: per-band waves over gradients, and
// gaussian noise of the given strength on top.
std::vector<uint8_t> PhotoLike(int width, int height, double noise) {
    VImage g = VImage::xyz(width, height).linear({0.02, 0.03}, {10, 20});
    VImage waves = g.bandjoin(g).extract_band(0, VImage::option()->set("n", 3)).sin().linear(100, 128);
    VImage n = VImage::gaussnoise(width, height, VImage::option()->set("sigma", noise)->set("mean", 0.0));
    return PixelsOf((waves + n.bandjoin(n).bandjoin(n)).cast(VIPS_FORMAT_UCHAR));
}

bool WriteFile(const std::string &path, const std::vector<uint8_t> &pixels, int width, int height,
               int channels, const PngMetadata &meta, const std::atomic<bool> &stop,
               const std::function<void(double)> &progress, std::string *error, int workers = 0) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool ok = WritePng(fd, pixels.data(), width, height, channels, meta, stop, progress, error, workers);
    close(fd);
    return ok;
}

int Pngcheck(const std::string &path) {
    const int status = system(("pngcheck -q '" + path + "' >&2").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t FirstDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return i;
    return n;
}

void ExpectSoundProgress(const std::vector<double> &fractions) {
    ASSERT_FALSE(fractions.empty());
    for (size_t i = 0; i < fractions.size(); ++i) {
        EXPECT_GE(fractions[i], 0.0);
        EXPECT_LE(fractions[i], 1.0);
        if (i > 0) {
            EXPECT_GE(fractions[i], fractions[i - 1]) << "progress went back at report " << i;
        }
    }
    EXPECT_EQ(fractions.back(), 1.0);
}

// ---- Pixels

struct ShapeCase {
    const char *name;
    int width, height, channels;
    bool mixed;   // MixedRows, else MakeTestImage
    int workers;  // 0: one per core
};

// With 16 workers an image of more than 8 MB is deflated in 16 strips, on
// any machine; under 1 MB in one.
const ShapeCase kShapes[] = {
    {"grey 1 x 1", 1, 1, 1, false, 16},
    {"grey, every filter", 64, 40, 1, true, 16},
    {"grey and alpha, one row", 1001, 1, 2, false, 16},
    {"grey and alpha, every filter", 63, 40, 2, true, 16},
    {"RGB, one column", 1, 3001, 3, false, 16},
    {"RGB, every filter", 61, 40, 3, true, 16},
    {"RGBA 1 x 1", 1, 1, 4, false, 16},
    {"RGBA, every filter", 67, 40, 4, true, 16},
    {"RGB, odd width, three strips", 997, 613, 3, false, 16},
    {"RGBA, four rows in four strips of one row", 200003, 4, 4, false, 16},
    {"grey, tall, 16 strips", 1501, 6007, 1, false, 16},
    {"grey and alpha, 16 strips", 2999, 1601, 2, false, 16},
    {"RGBA, every filter, 16 strips", 1237, 1999, 4, true, 16},
    {"RGB, one strip per core", 2000, 1500, 3, false, 0},
};

TEST(PngWriterTest, EveryColourTypeAndShapeReadsBackExactly) {
    TempDir dir;
    const std::string path = dir.File("out.png");
    for (const ShapeCase &c : kShapes) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> pixels =
            c.mixed ? MixedRows(c.width, c.height, c.channels)
                    : PixelsOf(MakeTestImage(c.width, c.height, c.channels, (uint32_t)c.width));
        std::vector<double> fractions;
        std::string error;
        ASSERT_TRUE(WriteFile(path, pixels, c.width, c.height, c.channels, PngMetadata(), kNoStop,
                              [&](double f) { fractions.push_back(f); }, &error, c.workers))
            << error;
        const std::vector<uint8_t> file = ReadFileBytes(path);

        Decoded d;
        ASSERT_TRUE(DecodeWithLibpng(file, &d)) << d.log.error;
        EXPECT_EQ(d.log.warnings, std::vector<std::string>());
        EXPECT_EQ(d.width, (uint32_t)c.width);
        EXPECT_EQ(d.height, (uint32_t)c.height);
        EXPECT_EQ(d.bitDepth, 8);
        EXPECT_EQ(d.colourType, kColourTypes[c.channels]);
        EXPECT_TRUE(d.pixels == pixels) << "first wrong byte at " << FirstDifference(d.pixels, pixels);
        // No metadata given: no ancillary chunks.
        EXPECT_TRUE(d.icc.empty() && d.exif.empty() && d.text.empty() && !d.hasResolution);
        EXPECT_EQ(Pngcheck(path), 0);

        // Each row filtered as libpng chooses, and one whole zlib stream.
        std::vector<uint8_t> ours, libpngs;
        std::string why;
        ASSERT_TRUE(InflateIdat(file, &ours, &why)) << why;
        ASSERT_TRUE(InflateIdat(EncodeWithLibpng(pixels, c.width, c.height, c.channels), &libpngs, &why)) << why;
        const size_t rowBytes = (size_t)c.width * c.channels + 1;
        EXPECT_TRUE(ours == libpngs) << "first different filtered row: " << FirstDifference(ours, libpngs) / rowBytes;
        if (c.mixed) {
            EXPECT_EQ(FilterTypes(libpngs, rowBytes), std::set<int>({0, 1, 2, 3, 4}))
                << "the image no longer calls for every filter";
        }
        ExpectSoundProgress(fractions);
    }
}

TEST(PngWriterTest, ImpossibleImagesAreRefusedBeforeWriting) {
    struct Case {
        const char *name;
        bool pixels;
        int width, height, channels;
    };
    const Case cases[] = {
        {"no channels", true, 4, 4, 0},    {"five channels", true, 4, 4, 5},
        {"no columns", true, 0, 4, 3},     {"negative rows", true, 4, -1, 3},
        {"no pixel buffer", false, 4, 4, 3},
    };
    TempDir dir;
    const std::vector<uint8_t> pixels(4 * 4 * 5, 7);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("out.png");
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string error;
        EXPECT_FALSE(WritePng(fd, c.pixels ? pixels.data() : nullptr, c.width, c.height, c.channels,
                              PngMetadata(), kNoStop, nullptr, &error));
        close(fd);
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(ReadFileBytes(path).empty());
    }
}

// ---- Metadata

// A little-endian TIFF block with one tag (Make = "Waver").
std::vector<uint8_t> TiffWithMake() {
    return {'I', 'I', 42, 0, 8, 0, 0, 0,                 // header, IFD0 at 8
            1, 0,                                        // one entry
            0x0f, 0x01, 2, 0, 6, 0, 0, 0, 26, 0, 0, 0,   // Make, ASCII, 6 bytes at 26
            0, 0, 0, 0,                                  // no next IFD
            'W', 'a', 'v', 'e', 'r', 0};
}

std::vector<uint8_t> WithExifHeader(const std::vector<uint8_t> &tiff) {
    std::vector<uint8_t> exif(6 + tiff.size());
    memcpy(exif.data(), "Exif\0\0", 6);
    std::copy(tiff.begin(), tiff.end(), exif.begin() + 6);
    return exif;
}

std::vector<uint8_t> Srgb() {
    VipsBlob *blob = VImage::profile_load("sRGB");
    size_t length = 0;
    const uint8_t *bytes = (const uint8_t *)vips_blob_get(blob, &length);
    std::vector<uint8_t> profile(bytes, bytes + length);
    vips_area_unref(VIPS_AREA(blob));
    return profile;
}

// The value of libvips's "png-comment-N-KEY" field, or "(none)".
std::string VipsComment(const VImage &image, const std::string &key) {
    std::string value = "(none)";
    gchar **names = vips_image_get_fields(image.get_image());
    for (gchar **n = names; *n; ++n) {
        const std::string name = *n;
        if (name.compare(0, 12, "png-comment-") == 0 && name.size() > key.size() &&
            name.compare(name.size() - key.size() - 1, std::string::npos, "-" + key) == 0)
            value = image.get_string(*n);
    }
    g_strfreev(names);
    return value;
}

std::vector<uint8_t> VipsBlobField(const VImage &image, const char *name) {
    if (!image.get_typeof(name))
        return {};
    size_t length = 0;
    const uint8_t *bytes = (const uint8_t *)image.get_blob(name, &length);
    return std::vector<uint8_t>(bytes, bytes + length);
}

const char kXmp[] =
    "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"image/png\"/></rdf:RDF>"
    "</x:xmpmeta><?xpacket end=\"w\"?>";

TEST(PngWriterTest, MetadataReadsBackAsGiven) {
    TempDir dir;
    const std::string path = dir.File("meta.png");
    const int width = 64, height = 48;
    const std::vector<uint8_t> pixels = PixelsOf(MakeTestImage(width, height, 3, 7));
    PngMetadata meta;
    meta.icc = Srgb();
    meta.exif = WithExifHeader(TiffWithMake());
    meta.xmp = kXmp;
    const std::string utf8 = "Gr\xc3\xb6\xc3\x9f" "e 3 \xc3\x97 4, caf\xc3\xa9";
    const std::string latin1Key = "Gr\xf6\xdf" "e", latin1Value = "caf\xe9";
    meta.text = {{"Title", "Waves at dusk"},
                 {"Comment", utf8},
                 {latin1Key, latin1Value},
                 {"Cut", std::string("before\0after", 12)}};
    meta.xres = 72 / 25.4;  // 72 dpi
    meta.yres = 5;
    std::string error;
    ASSERT_TRUE(WriteFile(path, pixels, width, height, 3, meta, kNoStop, nullptr, &error)) << error;
    EXPECT_EQ(Pngcheck(path), 0);

    Decoded d;
    ASSERT_TRUE(DecodeWithLibpng(ReadFileBytes(path), &d)) << d.log.error;
    EXPECT_EQ(d.log.warnings, std::vector<std::string>());
    EXPECT_TRUE(d.pixels == pixels);
    EXPECT_EQ(d.iccName, "icc");
    EXPECT_TRUE(d.icc == meta.icc) << "the ICC profile changed";
    EXPECT_EQ(d.exif, TiffWithMake());
    // ASCII and non-UTF-8 values as tEXt, UTF-8 ones (and XMP) as iTXt.
    const std::vector<TextChunk> text = {
        {"XML:com.adobe.xmp", kXmp, PNG_ITXT_COMPRESSION_NONE},
        {"Title", "Waves at dusk", PNG_TEXT_COMPRESSION_NONE},
        {"Comment", utf8, PNG_ITXT_COMPRESSION_NONE},
        {latin1Key, latin1Value, PNG_TEXT_COMPRESSION_NONE},
        {"Cut", "before", PNG_TEXT_COMPRESSION_NONE},
    };
    EXPECT_EQ(d.text, text);
    EXPECT_TRUE(d.hasResolution);
    EXPECT_EQ(d.xPerUnit, 2835u);
    EXPECT_EQ(d.yPerUnit, 5000u);
    EXPECT_EQ(d.unit, PNG_RESOLUTION_METER);

    // And libvips, the front end's reader, finds each where it keeps them.
    VImage back = VImage::new_from_file(path.c_str());
    EXPECT_TRUE(PixelsOf(back) == pixels);
    EXPECT_TRUE(VipsBlobField(back, "icc-profile-data") == meta.icc);
    // libvips holds a PNG's EXIF as the bare TIFF data.
    EXPECT_EQ(VipsBlobField(back, "exif-data"), TiffWithMake());
    EXPECT_EQ(std::string(back.get_string("exif-ifd0-Make")).substr(0, 5), "Waver");
    const std::vector<uint8_t> xmp = VipsBlobField(back, "xmp-data");
    EXPECT_EQ(std::string(xmp.begin(), xmp.end()), kXmp);
    EXPECT_EQ(VipsComment(back, "Title"), "Waves at dusk");
    EXPECT_EQ(VipsComment(back, "Comment"), utf8);
    EXPECT_NEAR(back.xres(), 2.835, 1e-9);
    EXPECT_NEAR(back.yres(), 5.0, 1e-9);
}

TEST(PngWriterTest, ExifIsWrittenWithoutItsHeader) {
    const std::vector<uint8_t> tiff = TiffWithMake();
    const struct {
        const char *name;
        std::vector<uint8_t> given;
    } cases[] = {{"as libvips holds it", WithExifHeader(tiff)}, {"bare TIFF data", tiff}};
    TempDir dir;
    const std::vector<uint8_t> pixels = PixelsOf(MakeTestImage(9, 7, 3, 3));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PngMetadata meta;
        meta.exif = c.given;
        std::string error;
        ASSERT_TRUE(WriteFile(dir.File("exif.png"), pixels, 9, 7, 3, meta, kNoStop, nullptr, &error)) << error;
        Decoded d;
        ASSERT_TRUE(DecodeWithLibpng(ReadFileBytes(dir.File("exif.png")), &d)) << d.log.error;
        EXPECT_EQ(d.log.warnings, std::vector<std::string>());
        EXPECT_EQ(d.exif, tiff);
    }
}

TEST(PngWriterTest, KeysThatAreNotPngKeywordsAreRefused) {
    const std::string bad[] = {"", std::string(80, 'k'), " Lead", "Trail ", "Two  spaces",
                               "Tab\there", "Control\x85", std::string("Nul\0", 4)};
    TempDir dir;
    const std::vector<uint8_t> pixels = PixelsOf(MakeTestImage(5, 5, 1, 1));
    for (const std::string &key : bad) {
        SCOPED_TRACE("key \"" + key + "\"");
        PngMetadata meta;
        meta.text = {{"Title", "fine"}, {key, "value"}};
        std::string error;
        EXPECT_FALSE(WriteFile(dir.File("key.png"), pixels, 5, 5, 1, meta, kNoStop, nullptr, &error));
        EXPECT_NE(error.find("is not a PNG keyword"), std::string::npos) << error;
    }
    // The longest keyword there can be is kept.
    PngMetadata meta;
    meta.text = {{std::string(79, 'k'), "value"}};
    std::string error;
    ASSERT_TRUE(WriteFile(dir.File("key.png"), pixels, 5, 5, 1, meta, kNoStop, nullptr, &error)) << error;
    Decoded d;
    ASSERT_TRUE(DecodeWithLibpng(ReadFileBytes(dir.File("key.png")), &d)) << d.log.error;
    EXPECT_EQ(d.text, std::vector<TextChunk>({{std::string(79, 'k'), "value", PNG_TEXT_COMPRESSION_NONE}}));
}

// ---- Size

// The writer trades a little size for much less time: photographs within
// 5 percent of libpng at its defaults, pictures without noise within 2
// percent (and a strip's few bytes), uniform noise (which libpng's strategy
// keeps as literals) within 15.
TEST(PngWriterTest, SizeIsCloseToLibpngAtItsDefaults) {
    const int width = 2000, height = 1500;
    const struct {
        const char *name;
        std::vector<uint8_t> pixels;
        double most;  // of libpng's size
    } cases[] = {
        {"smooth content and uniform noise (MakeTestImage)", PixelsOf(MakeTestImage(width, height, 3, 5)), 1.15},
        {"photo-like, gaussian noise of sigma 6", PhotoLike(width, height, 6), 1.05},
        {"smoother, gaussian noise of sigma 1.5", PhotoLike(width, height, 1.5), 1.05},
        {"no noise", PhotoLike(width, height, 0), 1.02},
        {"one colour", std::vector<uint8_t>((size_t)width * height * 3, 90), 1.02},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        // 16 strips, the most this image is cut into on any machine.
        ASSERT_TRUE(WriteFile(dir.File("size.png"), c.pixels, width, height, 3, PngMetadata(), kNoStop,
                              nullptr, &error, 16))
            << error;
        const double ours = (double)ReadFileBytes(dir.File("size.png")).size();
        const double libpngs = (double)EncodeWithLibpng(c.pixels, width, height, 3).size();
        printf("  size against libpng's: %.4f (%.0f / %.0f bytes), %s\n", ours / libpngs, ours, libpngs, c.name);
        RecordProperty(c.name, std::to_string(ours / libpngs));
        // Each strip after the first costs about 20 bytes (the sync flush's
        // empty block, the next strip's new code tables): nothing against a
        // photograph's megabytes, but a few percent of the 10 KB that a
        // picture without noise takes.
        EXPECT_LE(ours, c.most * libpngs + 512);
    }
}

// ---- Failures

// Limits the size of files this process writes for as long as it lives;
// writes past it fail with EFBIG instead of raising SIGXFSZ.
struct FileSizeLimit {
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        previous = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previous);
    }
    struct rlimit saved;
    sighandler_t previous;
};

TEST(PngWriterTest, FailedWritesGiveTheSystemsReason) {
    TempDir dir;
    const int width = 1000, height = 1000;
    const std::vector<uint8_t> pixels = PixelsOf(MakeTestImage(width, height, 3, 11));
    const std::string file = dir.File("limited.png");
    WriteFileBytes(file, {});
    const struct {
        const char *name;
        std::string path;
        int flags;
        rlim_t limit;  // 0: none
        const char *reason;
    } cases[] = {
        {"a full disk", "/dev/full", O_WRONLY, 0, "No space left on device"},
        {"a descriptor open for reading", file, O_RDONLY, 0, "Bad file descriptor"},
        // Reached within the first IDAT chunk: one short write, then EFBIG.
        {"a size limit reached within the pixels", file, O_WRONLY | O_TRUNC, 200000, "File too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = open(c.path.c_str(), c.flags);
        ASSERT_GE(fd, 0);
        std::string error;
        bool ok = true;
        {
            std::unique_ptr<FileSizeLimit> limit(c.limit ? new FileSizeLimit(c.limit) : nullptr);
            ok = WritePng(fd, pixels.data(), width, height, 3, PngMetadata(), kNoStop, nullptr, &error);
        }
        close(fd);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.reason);
    }
}

TEST(PngWriterTest, StopEndsTheWriteWithStopped) {
    TempDir dir;
    // Two strips of 18 MB each: deflating takes long past the first report.
    const int width = 4000, height = 3000;
    const std::vector<uint8_t> pixels = PhotoLike(width, height, 6);
    const struct {
        const char *name;
        bool before;  // stopped before the call, else at the first report past 0
    } cases[] = {{"before it starts", true}, {"while it deflates", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop(c.before);
        double stoppedAt = -1;
        std::string error;
        const bool ok = WriteFile(dir.File("stop.png"), pixels, width, height, 3, PngMetadata(), stop,
                                  [&](double f) {
                                      if (f > 0 && !stop) {
                                          stoppedAt = f;
                                          stop = true;
                                      }
                                  },
                                  &error, 2);
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, "stopped");
        if (!c.before) {
            EXPECT_GT(stoppedAt, 0.0);
            EXPECT_LT(stoppedAt, 0.99) << "the stop came after the deflating";
        }
    }
}

// ---- Rows that arrive while the file is written

// A feed over a copy of the pixels that starts as garbage: a thread copies
// rows in at an uneven pace, and every row given back is overwritten with
// other garbage, so that a row read before it came or after it was given
// back shows in the file.  Everything the writer does is logged and checked
// on the test's thread afterwards.
struct RowRelease {
    RowRelease(const std::vector<uint8_t> &source, int width, int height, int channels)
        : source(source), pixels(source.size(), 0xa5), stride((size_t)width * channels), height(height) {
        feed.awaitRows = [this](int end, std::string *why) { return Await(end, why); };
        feed.doneWithRows = [this](int end) { DoneWith(end); };
    }

    // Copies rows in up to `until`, in uneven pieces with pauses.  With
    // `holdHalf`, past half the image only once some rows were given back
    // (or 10 s have passed), so that the writer must give rows back before
    // it has all of them.
    void Release(int until, bool holdHalf) {
        uint32_t state = 99;
        auto next = [&] { return (state = state * 1664525u + 1013904223u) >> 24; };
        for (int r = 0; r < until;) {
            if (holdHalf && r >= height / 2) {
                holdHalf = false;
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait_for(lock, std::chrono::seconds(10), [&] { return !doneEnds.empty(); });
            }
            // Pieces of up to a twentieth of the image.
            const int to = std::min(until, r + 1 + (int)(next() % (uint32_t)std::max(1, height / 20)));
            memcpy(&pixels[(size_t)r * stride], &source[(size_t)r * stride], (size_t)(to - r) * stride);
            {
                std::lock_guard<std::mutex> lock(mutex);
                released = r = to;
            }
            changed.notify_all();
            std::this_thread::sleep_for(std::chrono::microseconds(500 * (next() % 4)));
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            allSent = true;
        }
        changed.notify_all();
    }

    bool Await(int end, std::string *why) {
        std::unique_lock<std::mutex> lock(mutex);
        ++calls;
        if (failedOnce)
            ++callsAfterFailure;
        maxAwaited = std::max(maxAwaited, end);
        for (;;) {
            if (released >= end)
                return true;
            if (allSent || (stop && stop->load())) {
                starved = true;
                failedOnce = true;
                *why = reason;
                changed.notify_all();
                return false;
            }
            starved = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::milliseconds(1));
        }
    }

    void DoneWith(int end) {
        if (inside++)
            overlapped = true;
        std::lock_guard<std::mutex> lock(mutex);
        doneEnds.push_back(end);
        releasedAtDone.push_back(released);
        for (int r = given; r < end; ++r)
            memset(&pixels[(size_t)r * stride], 0x5a, stride);
        given = std::max(given, end);
        --inside;
        changed.notify_all();
    }

    const std::vector<uint8_t> &source;
    std::vector<uint8_t> pixels;
    const size_t stride;
    const int height;
    RowFeed feed;
    const std::atomic<bool> *stop = nullptr;  // the write's, seen by a blocked Await
    std::string reason = "the filter failed";

    std::mutex mutex;
    std::condition_variable changed;
    int released = 0;     // rows copied in
    bool allSent = false; // no more rows will come
    bool starved = false; // the writer has waited for a row not there
    bool failedOnce = false;
    int calls = 0, callsAfterFailure = 0, maxAwaited = 0, given = 0;
    std::vector<int> doneEnds, releasedAtDone;
    std::atomic<int> inside{0};
    bool overlapped = false;
};

std::vector<uint8_t> WriteToBytes(TempDir &dir, const std::vector<uint8_t> &pixels, int width, int height,
                                  int channels, int workers, const RowFeed *feed,
                                  const std::atomic<bool> &stop, bool *ok, std::string *error) {
    const std::string path = dir.File("fed.png");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    *ok = WritePng(fd, pixels.data(), width, height, channels, PngMetadata(), stop, nullptr, error,
                   workers, feed);
    close(fd);
    return ReadFileBytes(path);
}

TEST(PngWriterTest, RowsFedWhileWritingGiveTheSameFile) {
    const struct {
        const char *name;
        int width, height, channels, workers;
        bool early;  // rows are given back before half of them have come
    } cases[] = {
        {"RGBA, every filter, 16 strips", 1237, 1999, 4, 16, true},
        {"RGB, one strip per core", 2000, 1500, 3, 0, true},
        {"grey, one strip in one batch", 64, 40, 1, 16, false},
        // Each strip's dictionary reaches back over many one-pixel rows.
        {"grey, one column, 16 strips", 1, 600000, 1, 16, true},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> source = c.width > 64 && c.height > 1000
                                                ? MixedRows(c.width, c.height, c.channels)
                                                : PixelsOf(MakeTestImage(c.width, c.height, c.channels, 3));
        bool ok = false;
        std::string error;
        const std::vector<uint8_t> whole =
            WriteToBytes(dir, source, c.width, c.height, c.channels, c.workers, nullptr, kNoStop, &ok, &error);
        ASSERT_TRUE(ok) << error;

        RowRelease rows(source, c.width, c.height, c.channels);
        std::thread releaser([&] { rows.Release(c.height, c.early); });
        const std::vector<uint8_t> fed =
            WriteToBytes(dir, rows.pixels, c.width, c.height, c.channels, c.workers, &rows.feed, kNoStop,
                         &ok, &error);
        releaser.join();
        ASSERT_TRUE(ok) << error;
        EXPECT_TRUE(fed == whole) << "first different byte at " << FirstDifference(fed, whole);
        EXPECT_FALSE(rows.overlapped) << "doneWithRows calls overlapped";
        EXPECT_LE(rows.maxAwaited, c.height);
        ASSERT_FALSE(rows.doneEnds.empty());
        EXPECT_EQ(rows.doneEnds.back(), c.height) << "the last rows were never given back";
        for (size_t i = 0; i < rows.doneEnds.size(); ++i) {
            if (i > 0) {
                EXPECT_GT(rows.doneEnds[i], rows.doneEnds[i - 1]) << "doneWithRows did not move on, call " << i;
            }
            EXPECT_LE(rows.doneEnds[i], rows.releasedAtDone[i]) << "rows given back before they came, call " << i;
        }
        if (c.early) {
            EXPECT_LT(rows.releasedAtDone.front(), c.height) << "no rows given back before the last came";
        }
    }
}

// Rows stop coming halfway: the feed says why, or the caller stops the
// write while the writer waits for them.  Either ends the write at once
// with that reason, with no worker left waiting (WritePng joins them) and
// none asking for more rows once one was refused.
TEST(PngWriterTest, RowsThatNeverComeEndTheWrite) {
    const struct {
        const char *name;
        bool stopWhileWaiting;  // else the feed fails
        const char *error;
    } cases[] = {
        {"the feed fails", false, "the filter failed"},
        {"stopped while it waits", true, "stopped"},
    };
    const int width = 1237, height = 1999, channels = 4, workers = 16;
    const std::vector<uint8_t> source = MixedRows(width, height, channels);
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> stop(false);
        RowRelease rows(source, width, height, channels);
        rows.stop = &stop;
        std::thread releaser([&] {
            // Half the rows, then never more: the feed fails, or the stop
            // comes, once the writer waits for a row that is not there and
            // has given rows back (so that the test does not depend on
            // which of its workers gets there first).
            const int half = height / 2;
            memcpy(rows.pixels.data(), source.data(), (size_t)half * rows.stride);
            {
                std::unique_lock<std::mutex> lock(rows.mutex);
                rows.released = half;
                rows.starved = false;
                rows.changed.notify_all();
                rows.changed.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return rows.starved && !rows.doneEnds.empty(); });
                if (!c.stopWhileWaiting)
                    rows.allSent = true;  // every wait for more fails
            }
            rows.changed.notify_all();
            if (c.stopWhileWaiting)
                stop = true;
        });
        bool ok = true;
        std::string error;
        WriteToBytes(dir, rows.pixels, width, height, channels, workers, &rows.feed, stop, &ok, &error);
        releaser.join();
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(rows.failedOnce);
        // Only calls begun while the first refusal was under way may follow it.
        EXPECT_LT(rows.callsAfterFailure, workers) << "of " << rows.calls << " calls";
        ASSERT_FALSE(rows.doneEnds.empty());
        EXPECT_LE(rows.doneEnds.back(), height / 2);
    }
}

}  // namespace
