// Image files in and out through the library: every main format, the
// metadata that must survive a run, and the sample formats that are
// converted or refused.
#include <fcntl.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "image/Exiv2Names.h"
#include <gtest/gtest.h>

#include "image/ImageIo.h"
#include "TestSupport.h"

using vips::VImage;

namespace {

// Writes small images into a temporary folder, sends them through the image reader and writer, and
// checks pixels, metadata, notes and error texts against what libvips, Exiv2 or a walk over a
// PNG's chunks finds. Two helpers carry the usual path: Decode opens a file and unpacks its
// pixels, and Encode takes those pixels with the same InputImage, which brings the source's
// metadata along to the new file. Tests of stopping, reopening and compression call the library's
// steps themselves. The flag declared here stays false, so a decode given it runs to its end.
const std::atomic<bool> kNoStop(false);

// Opens and decodes a file; the packed pixels, or a failure's message.
bool Decode(const std::string &path, InputImage *input, std::vector<uint8_t> *pixels,
            std::string *error) {
    // Opening comes first because it sets the width, height and bands that size the buffer below.
    // A fault found here and one found while decoding both end as false with a message, so callers
    // need not know which stage refused the file.
    if (!OpenImage(path, "", input, error))
        return false;
    // One byte a sample with no padding between rows: 37 by 23 with 3 bands takes 2553 bytes. The
    // cast on the first factor makes the whole product a size_t, so a large image does not
    // overflow an int.
    pixels->assign((size_t)input->width * input->height * input->bands, 0);
    return DecodeInto(*input, pixels->data(), kNoStop, nullptr, error);
}

// The pixels must have the layout that input describes (its width, height and bands), because no
// size is passed along with the pointer.
bool Encode(const std::vector<uint8_t> &pixels, const InputImage &input, const std::string &path,
            std::string *error) {
    std::string suffix;
    bool lossy = false;
    // The extension is settled before the file is opened, so a refused format neither creates a
    // file nor empties one that is already there.
    if (!OutputFormat(path, &suffix, &lossy, error))
        return false;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EncodeOptions how;
    how.suffix = suffix;
    how.fd = fd;
    const bool ok = EncodeTo(pixels.data(), input, how, error);
    // Closed on success and failure alike, and before the caller reads the file back by its name.
    close(fd);
    return ok;
}

// Mean absolute difference a sample: {10, 20} against {12, 16} gives (2 + 4) / 2 = 3.
double MeanDifference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    // Sizes that differ, or nothing to compare, count as a huge difference, so a test for "close
    // enough" fails instead of passing on a division by zero or a partial comparison.
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs((int)a[i] - (int)b[i]);
    return sum / (double)a.size();
}

// One format and the band count of the image made for it. With exact set, the decoded pixels must
// equal the made ones and the file written must read back the same; without it, the written file
// has to stay within a mean difference.
struct FormatCase {
    const char *ext;
    int bands;
    bool exact;  // lossless both ways
};

// Reading and writing are judged apart. What was decoded is compared with the library's own decode
// of the same file, which holds byte for byte even for a lossy format, since the loss happened
// when the input was made.
TEST(ImageIoTest, EachFormatReadsAndWritesItsPixels) {
    const FormatCase cases[] = {
        {".png", 1, true},  {".png", 2, true},  {".png", 3, true},   {".png", 4, true},
        {".tif", 3, true},  {".tif", 4, true},  {".jpg", 1, false},  {".jpg", 3, false},
        {".webp", 3, false}, {".webp", 4, false}, {".gif", 1, false},
    };
    TempDir dir;
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(std::string(c.ext) + " with " + std::to_string(c.bands) + " bands");
        const VImage made = MakeTestImage(37, 23, c.bands, 5);
        // The band count is part of the name, so the four PNG cases use in1.png to in4.png and do
        // not overwrite each other.
        const std::string in = dir.File(std::string("in") + std::to_string(c.bands) + c.ext);
        made.write_to_file(in.c_str());
        InputImage input;
        std::vector<uint8_t> pixels;
        std::string error;
        ASSERT_TRUE(Decode(in, &input, &pixels, &error)) << error;
        ASSERT_EQ(input.width, 37);
        ASSERT_EQ(input.height, 23);
        // What the library itself decodes from the file, 8 bits a sample.
        const std::vector<uint8_t> reference = PixelsOf(VImage::new_from_file(in.c_str()));
        EXPECT_EQ(pixels, reference);
        if (c.exact) {
            EXPECT_EQ(pixels, PixelsOf(made));
        }

        const std::string out = dir.File(std::string("out") + std::to_string(c.bands) + c.ext);
        ASSERT_TRUE(Encode(pixels, input, out, &error)) << error;
        const VImage back = VImage::new_from_file(out.c_str());
        ASSERT_EQ(back.width(), 37);
        ASSERT_EQ(back.height(), 23);
        if (c.exact)
            EXPECT_EQ(PixelsOf(back), pixels);
        else {
            // A lossy format: close to what was written (GIF output comes
            // back as colour; its first band is the grey level).
            VImage same = back.bands() == input.bands ? back : back.extract_band(0, VImage::option()->set("n", input.bands));
            // At most 12 of 255 levels a sample on average. A wrong size fails here too, because
            // MeanDifference then returns 1e9.
            EXPECT_LT(MeanDifference(PixelsOf(same), pixels), 12.0);
        }
    }
}

TEST(ImageIoTest, MetadataSurvivesTheRun) {
    TempDir dir;
    VipsBlob *profile = nullptr;
    // The library hands over a reference to the profile, which must be given back. Its bytes are
    // copied into a vector first, since the pointer from vips_blob_get is valid only while that
    // reference is held.
    ASSERT_EQ(vips_profile_load("srgb", &profile, nullptr), 0);
    size_t profileSize = 0;
    const void *profileBytes = vips_blob_get(profile, &profileSize);
    const std::vector<uint8_t> icc((const uint8_t *)profileBytes,
                                   (const uint8_t *)profileBytes + profileSize);
    // The library counts resolution in pixels per millimetre: 11.811 is 300 dpi and 5.0 is 127
    // dpi. The two differ so that swapped axes would show.
    VImage made = MakeTestImage(30, 20, 3, 9).copy(
        VImage::option()->set("xres", 11.811)->set("yres", 5.0));
    vips_image_set_blob_copy(made.get_image(), "icc-profile-data", icc.data(), icc.size());
    made.set("png-comment-0-Title", "Harbour at dusk");
    vips_area_unref((VipsArea *)profile);
    const std::string in = dir.File("meta.png"), out = dir.File("meta-out.tif");
    made.write_to_file(in.c_str());

    InputImage input;
    std::vector<uint8_t> pixels;
    std::string error;
    ASSERT_TRUE(Decode(in, &input, &pixels, &error)) << error;
    ASSERT_TRUE(Encode(pixels, input, out, &error)) << error;
    ASSERT_TRUE(Encode(pixels, input, dir.File("meta-out.png"), &error)) << error;
    // Both files come from one decode, so this also checks that writing the first leaves the
    // metadata in input fit for the second.
    for (const std::string &written : {out, dir.File("meta-out.png")}) {
        SCOPED_TRACE(written);
        const VImage back = VImage::new_from_file(written.c_str());
        size_t size = 0;
        const void *bytes = back.get_blob("icc-profile-data", &size);
        EXPECT_EQ(std::vector<uint8_t>((const uint8_t *)bytes, (const uint8_t *)bytes + size), icc);
        EXPECT_NEAR(back.xres(), 11.811, 0.01);
        EXPECT_NEAR(back.yres(), 5.0, 0.01);
    }
    // The text is looked for in the PNG alone, as its field name belongs to PNG text chunks.
    const VImage png = VImage::new_from_file(dir.File("meta-out.png").c_str());
    EXPECT_STREQ(png.get_string("png-comment-0-Title"), "Harbour at dusk");
}

TEST(ImageIoTest, ExifOrientationIsAppliedAndReset) {
    TempDir dir;
    // Orientation 6: the camera was turned; a viewer shows the stored image
    // rotated 90 degrees clockwise.
    VImage made = MakeTestImage(40, 20, 3, 3);
    // The stored image is 40 by 20; a quarter turn makes it 20 by 40, which is why the sizes
    // expected below are swapped.
    made.set("orientation", 6);
    const std::string in = dir.File("turned.jpg"), out = dir.File("upright.jpg");
    made.write_to_file(in.c_str(), VImage::option()->set("Q", 95));

    InputImage input;
    std::vector<uint8_t> pixels;
    std::string error;
    ASSERT_TRUE(Decode(in, &input, &pixels, &error)) << error;
    EXPECT_EQ(input.width, 20);
    EXPECT_EQ(input.height, 40);
    // The rows are as a viewer shows them.
    const VImage shown = VImage::new_from_file(in.c_str()).autorot();
    // Loading leaves the stored orientation alone, so the reference is turned with autorot. Both
    // sides decode the same JPEG, so they must agree exactly and not just closely.
    EXPECT_EQ(pixels, PixelsOf(shown));
    ASSERT_TRUE(Encode(pixels, input, out, &error)) << error;
    const VImage back = VImage::new_from_file(out.c_str());
    EXPECT_EQ(back.width(), 20);
    EXPECT_EQ(back.height(), 40);
    // A file without the tag counts as upright. The tag is looked for first because get_int throws
    // when the field is missing.
    const int orientation =
        vips_image_get_typeof(back.get_image(), "orientation") ? back.get_int("orientation") : 1;
    // The pixels were turned already; a 6 left in the file would make a viewer turn them a second
    // time.
    EXPECT_EQ(orientation, 1);
}

TEST(ImageIoTest, SampleFormatsAreConvertedOrRefused) {
    TempDir dir;
    std::string error;
    InputImage input;
    std::vector<uint8_t> pixels;

    // 16 bits a sample: filtered at 8, with a note.
    const VImage wide = (MakeTestImage(9, 7, 3, 1).cast(VIPS_FORMAT_USHORT) * 257)
                            .cast(VIPS_FORMAT_USHORT)
                            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    wide.write_to_file(dir.File("deep.png").c_str());
    ASSERT_TRUE(Decode(dir.File("deep.png"), &input, &pixels, &error)) << error;
    EXPECT_NE(input.note.find("16-bit"), std::string::npos) << input.note;
    EXPECT_EQ(pixels, PixelsOf(MakeTestImage(9, 7, 3, 1)));

    // A palette image: expanded to its colours.
    MakeTestImage(9, 7, 3, 2).write_to_file(dir.File("palette.png").c_str(),
                                            VImage::option()->set("palette", true));
    ASSERT_TRUE(Decode(dir.File("palette.png"), &input, &pixels, &error)) << error;
    EXPECT_EQ(input.bands, 3);
    // Compared with the library's reading of the file, not with the image made, since reducing an
    // image to a palette may itself change colours.
    EXPECT_EQ(pixels, PixelsOf(VImage::new_from_file(dir.File("palette.png").c_str())));

    // CMYK: four planes moved as they are, and written as CMYK again.
    const VImage cmyk = MakeTestImage(9, 7, 4, 4).copy(
        VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    cmyk.write_to_file(dir.File("cmyk.tif").c_str());
    ASSERT_TRUE(Decode(dir.File("cmyk.tif"), &input, &pixels, &error)) << error;
    EXPECT_EQ(pixels, PixelsOf(cmyk));
    ASSERT_TRUE(Encode(pixels, input, dir.File("cmyk-out.tif"), &error)) << error;
    const VImage back = VImage::new_from_file(dir.File("cmyk-out.tif").c_str());
    // The pixels alone could match in a file labelled as RGB with alpha, so the interpretation is
    // checked as well.
    EXPECT_EQ(back.interpretation(), VIPS_INTERPRETATION_CMYK);
    EXPECT_EQ(PixelsOf(back), pixels);

    // More than four bands: refused.
    MakeTestImage(9, 7, 5, 6).write_to_file(dir.File("five.tif").c_str());
    // The band count is refused on opening, before a caller would size a buffer for the pixels.
    EXPECT_FALSE(OpenImage(dir.File("five.tif"), "", &input, &error));
    EXPECT_NE(error.find("5 bands; at most 4"), std::string::npos) << error;
}

// Floating-point, signed and 32-bit samples were clipped to 0 to 255 (an
// astronomy FITS came out white): integers are scaled from their type's
// range; floating point from 0 to 1 where all of it lies there (a dark
// photo must stay dark), else from the image's own lowest to highest value.
TEST(ImageIoTest, WideSamplesAreScaledNotClipped) {
    TempDir dir;
    // Levels of 40 to 167: a stretch to 0..255 differs from a scale.
    const VImage levels = (MakeTestImage(16, 8, 1, 48).cast(VIPS_FORMAT_DOUBLE) / 2.0 + 40.0)
                              .round(VIPS_OPERATION_ROUND_RINT);
    // The levels the image spans, from its lowest to its highest.
    const double low = levels.min(), high = levels.max();
    const struct Case {
        const char *name;
        VImage image;
        const char *note;
        VImage expected;  // the 8-bit levels the file must give
    } cases[] = {
        {"unit.tif", (levels / 255.0).cast(VIPS_FORMAT_FLOAT),
         "float samples (all within 0 to 1) are scaled from 0 to 1", levels},
        {"dark.tif", (levels / 1020.0).cast(VIPS_FORMAT_FLOAT),
         "float samples (all within 0 to 1) are scaled from 0 to 1", levels / 4.0},
        // An astronomer's counts of 1000 and up.
        {"counts.fits", (levels + 1000.0).cast(VIPS_FORMAT_FLOAT),
         "beyond 0 to 1) are stretched", (levels - low) * (255.0 / (high - low))},
        // Slightly below 0: not a 0 to 1 image.
        {"negative.tif", ((levels - (low + 1.0)) / 255.0).cast(VIPS_FORMAT_FLOAT),
         "beyond 0 to 1) are stretched", (levels - low) * (255.0 / (high - low))},
        {"signed.tif", (levels * 257.0 - 32768.0).cast(VIPS_FORMAT_SHORT), "short samples", levels},
        {"wide.tif", (levels * 16843009.0).cast(VIPS_FORMAT_UINT), "uint samples", levels},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name);
        c.image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_B_W))
            .write_to_file(path.c_str());
        InputImage input;
        std::vector<uint8_t> pixels;
        std::string error;
        ASSERT_TRUE(Decode(path, &input, &pixels, &error)) << error;
        EXPECT_NE(input.note.find(c.note), std::string::npos) << input.note;
        const std::vector<uint8_t> expected = PixelsOf(c.expected.round(VIPS_OPERATION_ROUND_RINT).cast(VIPS_FORMAT_UCHAR));
        ASSERT_EQ(pixels.size(), expected.size());
        for (size_t i = 0; i < pixels.size(); ++i)
            ASSERT_NEAR(pixels[i], expected[i], 1.0) << "sample " << i;
    }
}

// Keeps the leading share of the bytes, rounded down: half of 5 bytes is 2. The vector is taken by
// value, so the caller's copy stays whole.
std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, double keep) {
    bytes.resize((size_t)(bytes.size() * keep));
    return bytes;
}

TEST(ImageIoTest, DamagedFilesAreRefusedWithTheirName) {
    TempDir dir;
    const VImage made = MakeTestImage(64, 48, 3, 8);
    for (const char *ext : {".png", ".jpg", ".tif", ".webp"})
        made.write_to_file(dir.File(std::string("good") + ext).c_str());
    std::vector<uint8_t> png = ReadFileBytes(dir.File("good.png"));
    // A wrong checksum on the header chunk, then one inside the pixel data.
    std::vector<uint8_t> badHeaderCrc = png;
    // A PNG starts with 8 signature bytes, then the header chunk's 4 length bytes, 4 type bytes
    // and 13 data bytes. That puts the first byte of its checksum at 8 + 4 + 4 + 13 = 29.
    badHeaderCrc[29] ^= 0xff;
    std::vector<uint8_t> badData = png;
    // An exclusive or with a value other than zero is sure to change the byte, whatever it was.
    badData[png.size() / 2] ^= 0x55;
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"cut.png", Cut(png, 0.5)},
        {"cut.jpg", Cut(ReadFileBytes(dir.File("good.jpg")), 0.5)},
        {"cut.tif", Cut(ReadFileBytes(dir.File("good.tif")), 0.5)},
        {"cut.webp", Cut(ReadFileBytes(dir.File("good.webp")), 0.5)},
        {"crc.png", badHeaderCrc},
        {"data.png", badData},
        {"text.png", {'h', 'e', 'l', 'l', 'o'}},
        {"empty.jpg", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name);
        WriteFileBytes(path, c.bytes);
        InputImage input;
        std::vector<uint8_t> pixels;
        std::string error;
        // Some of these files may open and fail only when their pixels are read, so the check
        // covers both steps through Decode.
        EXPECT_FALSE(Decode(path, &input, &pixels, &error));
        EXPECT_NE(error.find(path), std::string::npos) << error;
        // One line that says why once ("bad seek" came four times, "no
        // reason given (not enough data)" thirty times).
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_EQ(error.find("no reason given"), std::string::npos) << error;
        // The message must name the file as the user gave it, not by a path under /proc through
        // which it may have been read.
        EXPECT_EQ(error.find("/proc/self"), std::string::npos) << error;
        EXPECT_LT(error.size(), path.size() + 240) << error;
        // The search for the colon starts past the length of the path, so a colon inside the path
        // itself is not taken for the start of the reason.
        const std::string reason = error.substr(error.find(": ", path.size()) + 2);
        size_t from = 0;
        // Takes each part that ends in "; " and looks for it again from that separator on. In "a;
        // b; a" the first "a" is found at the end, and the test fails. The last part needs no turn
        // of its own, since a repeat of it is caught from the earlier one.
        for (size_t semi; (semi = reason.find("; ", from)) != std::string::npos; from = semi + 2)
            EXPECT_EQ(reason.find(reason.substr(from, semi - from), semi), std::string::npos) << error;
    }
    InputImage input;
    std::string error;
    EXPECT_FALSE(OpenImage(dir.path, "", &input, &error));
    EXPECT_NE(error.find("is a folder"), std::string::npos) << error;
}

// What `vips colourspace IN OUT.png srgb` makes of a file: the pixels the
// filter must be given.  (`vips copy` of a Radiance file to PNG is black
// in this libvips, and of a floating-point Lab TIFF 16-bit.)
std::vector<uint8_t> AsEightBitColour(const std::string &in) {
    // The colour conversion has to come before the cast, because a cast clips and does not scale:
    // a scRGB sample of 1.0 cast directly would become 1 and not 255.
    return PixelsOf(VImage::new_from_file(in.c_str())
                        .colourspace(VIPS_INTERPRETATION_sRGB)
                        .cast(VIPS_FORMAT_UCHAR));
}

TEST(ImageIoTest, CodedAndFileOnlyFormatsReadAsVipsCopyMakesThem) {
    TempDir dir;
    const VImage made = MakeTestImage(33, 21, 3, 12);
    struct Case {
        const char *name;
        VImage image;
        const char *magickFormat;  // saved through ImageMagick in this format, or ""
        const char *note;         // a part of the note the user sees, or ""
    } cases[] = {
        // Coded pixels came out as 4-band code images with alpha 0.
        {"lab.tif", made.colourspace(VIPS_INTERPRETATION_LAB).Lab2LabQ(), "", "labq-coded"},
        {"radiance.hdr", made.colourspace(VIPS_INTERPRETATION_scRGB), "", "rad-coded"},
        {"float-lab.tif", made.colourspace(VIPS_INTERPRETATION_LAB), "", "lab pixels"},
        // Formats whose loaders read only files were refused.
        {"image.bmp", made, "bmp", ""},
        {"image.pcx", made, "pcx", ""},
        {"image.psd", made, "psd", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.File(c.name);
        if (*c.magickFormat)
            c.image.magicksave(in.c_str(), VImage::option()->set("format", c.magickFormat));
        else
            c.image.write_to_file(in.c_str());
        InputImage input;
        std::vector<uint8_t> pixels;
        std::string error;
        ASSERT_TRUE(Decode(in, &input, &pixels, &error)) << error;
        EXPECT_EQ(input.bands, 3);
        EXPECT_EQ(pixels, AsEightBitColour(in));
        // ImageMagick 7 writes a Photoshop file with 16-bit samples,
        // whatever the image's depth; 6 writes 8 bits.
        const bool sixteen = VImage::new_from_file(in.c_str()).format() == VIPS_FORMAT_USHORT;
        if (*c.note) {
            EXPECT_NE(input.note.find(c.note), std::string::npos) << input.note;
        } else {
            EXPECT_EQ(input.note, sixteen ? "16-bit samples are filtered at 8 bits per sample" : "");
        }
    }
}

// A truncated JPEG with an EXIF orientation was decoded on several threads
// to be turned, and the decoder's error was lost in 6 to 11 runs of 20.
TEST(ImageIoTest, ATruncatedTurnedJpegFailsEveryTime) {
    TempDir dir;
    // Orientation 1 is upright and needs no turn; 2 to 8 are the values that flip or rotate the
    // picture.
    for (int orientation = 2; orientation <= 8; ++orientation) {
        VImage made = MakeTestImage(320, 240, 3, (uint32_t)orientation);
        made.set("orientation", orientation);
        const std::string whole = dir.File("whole.jpg"), cut = dir.File("cut.jpg");
        made.write_to_file(whole.c_str(), VImage::option()->set("Q", 95));
        WriteFileBytes(cut, Cut(ReadFileBytes(whole), 0.6));
        // An error lost between threads shows only in some runs, so each orientation is tried 20
        // times, 140 decodes in all. One that succeeds ends the test.
        for (int run = 0; run < 20; ++run) {
            SCOPED_TRACE("orientation " + std::to_string(orientation) + ", run " + std::to_string(run));
            InputImage input;
            std::vector<uint8_t> pixels;
            std::string error;
            ASSERT_FALSE(Decode(cut, &input, &pixels, &error));
            EXPECT_NE(error.find(cut + ": cannot be read: "), std::string::npos) << error;
        }
    }
}

// Bytes before the end marker: libjpeg warns ("extraneous bytes"), and the
// library's tools open the file; a truncated progressive JPEG must fail.
// So with a PNG's text chunk of a wrong checksum, which libpng drops with a
// warning (a damaged IHDR or IDAT fails: see DamagedFilesAreRefusedWithTheirName).
TEST(ImageIoTest, AWarningIsNoErrorButTruncationIs) {
    static const char kTitle[5] = {'T', 'i', 't', 'l', 'e'};
    TempDir dir;
    const VImage made = MakeTestImage(96, 64, 3, 4);
    const std::string plain = dir.File("plain.jpg"), progressive = dir.File("progressive.jpg");
    made.write_to_file(plain.c_str());
    made.write_to_file(progressive.c_str(), VImage::option()->set("interlace", true));
    std::vector<uint8_t> warned = ReadFileBytes(plain);
    ASSERT_EQ(warned[warned.size() - 2], 0xff);
    warned.insert(warned.end() - 2, {0x12, 0x34, 0x56});
    WriteFileBytes(dir.File("warned.jpg"), warned);
    WriteFileBytes(dir.File("cut-progressive.jpg"), Cut(ReadFileBytes(progressive), 0.9));
    VImage titled = made.copy();
    titled.set("png-comment-0-Title", "Harbour at dusk");
    titled.write_to_file(dir.File("titled.png").c_str());
    std::vector<uint8_t> text = ReadFileBytes(dir.File("titled.png"));
    const auto title = std::search(text.begin(), text.end(), kTitle, kTitle + 5);
    ASSERT_NE(title, text.end());
    title[1] ^= 0x20;  // in the text chunk's data, whichever kind the writer chose
    WriteFileBytes(dir.File("text-crc.png"), text);
    struct Case {
        const char *name;
        bool opens;
    } cases[] = {{"warned.jpg", true}, {"cut-progressive.jpg", false}, {"text-crc.png", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InputImage input;
        std::vector<uint8_t> pixels;
        std::string error;
        EXPECT_EQ(Decode(dir.File(c.name), &input, &pixels, &error), c.opens) << error;
    }
}

// Where a JPEG's scan data begins: after the start-of-scan marker's
// segment.
size_t ScanStart(const std::vector<uint8_t> &jpeg) {
    for (size_t i = 2; i + 4 < jpeg.size(); i += 2 + ((size_t)jpeg[i + 2] << 8 | jpeg[i + 3]))
        if (jpeg[i] == 0xff && jpeg[i + 1] == 0xda)
            return i + 2 + ((size_t)jpeg[i + 2] << 8 | jpeg[i + 3]);
    return 0;
}

bool DecodesEveryRow(const std::string &path, std::string *error) {
    InputImage input;
    if (!OpenImage(path, "", &input, error))
        return false;
    return DecodeToSink(input, kNoStop, [](int32_t, int32_t, const uint8_t *, std::string *) { return true; },
                        error);
}

// libjpeg only warns of damage inside the scan data and fills in what it
// lacks: a repaired partial download (cut, with its end marker put back)
// came out with its lower half grey, a zeroed kilobyte with a third to all
// of its rows wrong, a frame header claiming 30000 x 30000 pixels as a
// grey image that size.  Stray bytes between the header's markers, which
// the library's tools accept, still open.
TEST(ImageIoTest, AJpegDamagedInsideFails) {
    TempDir dir;
    const VImage made = MakeTestImage(400, 300, 3, 21);
    made.write_to_file(dir.File("plain.jpg").c_str(), VImage::option()->set("Q", 90));
    VImage turned = made.copy();
    turned.set("orientation", 6);
    turned.write_to_file(dir.File("progressive.jpg").c_str(),
                         VImage::option()->set("Q", 90)->set("interlace", true));
    const std::vector<uint8_t> plain = ReadFileBytes(dir.File("plain.jpg"));
    const std::vector<uint8_t> progressive = ReadFileBytes(dir.File("progressive.jpg"));
    const size_t scan = ScanStart(plain);
    ASSERT_GT(scan, 0u);
    const auto CutAndEnded = [](std::vector<uint8_t> bytes) {
        bytes.resize(bytes.size() / 2);
        bytes.insert(bytes.end(), {0xff, 0xd9});
        return bytes;
    };
    const auto Zeroed = [](std::vector<uint8_t> bytes, double at) {
        const long from = (long)(bytes.size() * at);
        std::fill(bytes.begin() + from, bytes.begin() + from + 1024, 0);
        return bytes;
    };
    std::vector<uint8_t> huge = plain;
    for (size_t i = 2; i + 9 < scan; ++i)
        if (huge[i] == 0xff && huge[i + 1] == 0xc0) {
            huge[i + 5] = huge[i + 7] = 30000 >> 8;
            huge[i + 6] = huge[i + 8] = 30000 & 0xff;
            break;
        }
    // Stray bytes before the start-of-scan marker.
    std::vector<uint8_t> strayInHeader;
    for (size_t i = scan; i-- > 2;)
        if (plain[i] == 0xff && plain[i + 1] == 0xda) {
            strayInHeader = plain;
            strayInHeader.insert(strayInHeader.begin() + (long)i, {0x00, 0x11, 0x22});
            break;
        }
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        bool opens;
    } cases[] = {
        {"cut-and-ended.jpg", CutAndEnded(plain), false},
        {"zeroed-30.jpg", Zeroed(plain, 0.3), false},
        {"zeroed-50.jpg", Zeroed(plain, 0.5), false},
        {"zeroed-70.jpg", Zeroed(plain, 0.7), false},
        {"zeroed-progressive-turned.jpg", Zeroed(progressive, 0.5), false},
        {"cut-progressive-turned.jpg", CutAndEnded(progressive), false},
        {"over-declared.jpg", huge, false},
        {"stray-in-header.jpg", strayInHeader, true},
        {"whole.jpg", plain, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name);
        WriteFileBytes(path, c.bytes);
        std::string error;
        EXPECT_EQ(DecodesEveryRow(path, &error), c.opens) << error;
        if (!c.opens) {
            EXPECT_NE(error.find(path + ": cannot be read: "), std::string::npos) << error;
            EXPECT_NE(error.find("Corrupt JPEG data"), std::string::npos) << error;
        }
    }
}

std::vector<uint8_t> Bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// An 8 x 4 palette TIFF, uncompressed, its colour map after the pixels.
std::vector<uint8_t> PaletteTiff() {
    std::vector<uint8_t> b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto Put16 = [&](uint32_t v) { b.push_back((uint8_t)v); b.push_back((uint8_t)(v >> 8)); };
    const auto Put32 = [&](uint32_t v) { Put16(v & 0xffff); Put16(v >> 16); };
    const uint32_t entries = 10, pixels = 8 + 2 + entries * 12 + 4, colourMap = pixels + 32;
    const uint32_t tags[entries][4] = {
        {256, 3, 1, 8}, {257, 3, 1, 4}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 3},
        {273, 4, 1, pixels}, {277, 3, 1, 1}, {278, 3, 1, 4}, {279, 4, 1, 32}, {320, 3, 768, colourMap},
    };
    Put16(entries);
    for (const auto &t : tags) {
        Put16(t[0]); Put16(t[1]); Put32(t[2]); Put32(t[3]);
    }
    Put32(0);
    for (uint32_t i = 0; i < 32; ++i)
        b.push_back((uint8_t)(i * 37));
    for (uint32_t i = 0; i < 768; ++i)
        Put16((i * 97 % 256) * 257);
    return b;
}

// libvips's Netpbm reader took a header with two comment lines for a 1 x 1
// image (nine of GIMP's gimpressionist brushes), and filled the rows that a
// cut ASCII or 1-bit file lacked with black; a palette TIFF whose colour
// map libtiff could not read whole was filtered as grey.
TEST(ImageIoTest, NetpbmAndPaletteFilesAreReadWholeOrRefused) {
    TempDir dir;
    const std::string raw = "\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0\xc0";
    const std::vector<uint8_t> palette = PaletteTiff();
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *sameAs;   // a file of the same pixels, or "" when it must fail
        const char *reason;   // a part of the failure's message
    } cases[] = {
        {"plain.pgm", Bytes("P5\n4 3\n255\n" + raw), "", ""},
        {"two-comments.pgm", Bytes("P5\n# made by hand\n# second line\n4 3\n255\n" + raw), "plain.pgm", ""},
        {"ascii.pgm", Bytes("P2\n4 3\n255\n16 32 48 64\n80 96 112 128\n144 160 176 192\n"), "plain.pgm", ""},
        {"ascii-comments.pgm", Bytes("P2\n# a\n# b\n4 3\n# c\n255\n16 32 48 64\n80 96 112 128\n144 160 176 192\n"),
         "plain.pgm", ""},
        {"cut-ascii.pgm", Bytes("P2\n4 3\n255\n16 32 48 64\n80 96 112 128\n144 160\n"), nullptr,
         "it holds 2 of the 3 rows"},
        {"cut-bitmap.pbm", Bytes("P4\n16 4\n\xff\x0f\xf0"), nullptr, "it holds 1 of the 4 rows"},
        {"cut-ascii-bitmap.pbm", Bytes("P1\n4 2\n0101\n"), nullptr, "it holds 1 of the 2 rows"},
        {"palette.tif", palette, "", ""},
        {"cut-colour-map.tif", std::vector<uint8_t>(palette.begin(), palette.end() - 900), nullptr,
         "colour map"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name);
        WriteFileBytes(path, c.bytes);
        InputImage input;
        std::vector<uint8_t> pixels;
        std::string error;
        const bool read = Decode(path, &input, &pixels, &error);
        if (!c.sameAs) {
            EXPECT_FALSE(read);
            EXPECT_NE(error.find(path + ": cannot be read: "), std::string::npos) << error;
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(read) << error;
        if (!*c.sameAs) {
            EXPECT_EQ(pixels, PixelsOf(VImage::new_from_file(path.c_str())));
            continue;
        }
        InputImage same;
        std::vector<uint8_t> samePixels;
        ASSERT_TRUE(Decode(dir.File(c.sameAs), &same, &samePixels, &error)) << error;
        EXPECT_EQ(input.width, same.width);
        EXPECT_EQ(input.height, same.height);
        EXPECT_EQ(pixels, samePixels);
    }
}

// An Analyze file was refused as "not an image" (the library finds its
// loader by the name only), and an Aperio slide was filtered as a plain TIFF.
TEST(ImageIoTest, AnalyzeAndSlideFilesAreRefusedByName) {
    TempDir dir;
    std::vector<uint8_t> header(348, 0);
    header[0] = 0x5c;
    header[1] = 0x01;
    WriteFileBytes(dir.File("brain.hdr"), header);
    WriteFileBytes(dir.File("brain.img"), std::vector<uint8_t>(64, 7));
    VImage slide = MakeTestImage(32, 24, 3, 46);
    slide.write_to_file(dir.File("slide.tif").c_str());
    rename(dir.File("slide.tif").c_str(), dir.File("slide.svs").c_str());
    slide.set("image-description", "Aperio Image Library v11.2.1 \n32x24 -> 32x24 JPEG/RGB Q=70");
    slide.write_to_file(dir.File("aperio.tif").c_str());
    const struct Case {
        const char *name;
        const char *format;
    } cases[] = {
        {"brain.hdr", "Analyze"}, {"brain.img", "Analyze"},
        {"slide.svs", "whole-slide"}, {"aperio.tif", "whole-slide"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        InputImage input;
        std::string error;
        EXPECT_FALSE(OpenImage(dir.File(c.name), "", &input, &error));
        EXPECT_NE(error.find(": is in a format this program does not read: " + std::string(c.format)),
                  std::string::npos) << error;
    }
}

// A FIFO held the run for as long as nobody wrote to it.
TEST(ImageIoTest, WhatIsNotARegularFileIsRefusedAtOnce) {
    TempDir dir;
    const std::string fifo = dir.File("pipe.png");
    // Opening a FIFO for reading normally blocks until a writer comes, and this one never gets a
    // writer. If the kind of file were not checked without waiting, the test would hang here.
    // /dev/zero is the other case: it opens at once but has no end.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string &path : {fifo, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        InputImage input;
        std::string error;
        EXPECT_FALSE(OpenImage(path, "the mask", &input, &error));
        // The second argument of OpenImage names the file's role and stands before the path in the
        // message. Other tests pass an empty one, and their messages are expected to hold the path
        // alone.
        EXPECT_EQ(error, "the mask " + path + ": is not a regular file");
    }
}

// Rows asked for again were decoded from the input's name: a file swapped
// in meanwhile mixed images or crashed the run.
TEST(ImageIoTest, ReadingAgainReadsTheFileOpenedOrNothing) {
    TempDir dir;
    const std::string path = dir.File("in.png"), other = dir.File("other.png");
    const VImage first = MakeTestImage(40, 30, 3, 1);
    first.write_to_file(path.c_str());
    InputImage input;
    std::string error;
    ASSERT_TRUE(OpenImage(path, "", &input, &error)) << error;
    // The pixels are let go, but input must still identify the file that was opened, since
    // ReopenImage below has nothing else to go by.
    DropPixels(&input);

    // Another file renamed over the name: the one opened is read again.
    MakeTestImage(50, 20, 4, 2).write_to_file(other.c_str());
    // The rename takes the name away from the first file, whose contents last only as long as
    // something holds it open. Reading by name would now find the other image.
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
    InputImage again;
    ASSERT_TRUE(ReopenImage(input, &again, &error)) << error;
    // Sized for the first file, 3600 bytes. The file now under the name needs 50 * 20 * 4 = 4000,
    // so decoding that one would write past the end.
    std::vector<uint8_t> pixels((size_t)40 * 30 * 3);
    ASSERT_TRUE(DecodeInto(again, pixels.data(), kNoStop, nullptr, &error)) << error;
    EXPECT_EQ(pixels, PixelsOf(first));

    // The file opened, changed in place: refused.
    InputImage opened;
    ASSERT_TRUE(OpenImage(path, "", &opened, &error)) << error;
    std::vector<uint8_t> bytes = ReadFileBytes(path);
    bytes.push_back(0);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // Appending keeps the same file under the same name and changes its size and modification
    // time, unlike the rename above, which left the opened file's contents as they were.
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    EXPECT_FALSE(ReopenImage(opened, &again, &error));
    EXPECT_NE(error.find("has changed since it was opened"), std::string::npos) << error;
}

// A missing key gives a text that can be compared and printed. It is looked up with findKey
// because indexing Exiv2's data would add an empty entry.
std::string ValueOf(const Exiv2::ExifData &exif, const char *key) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    return it == exif.end() ? std::string("(none)") : it->toString();
}

// A PNG chunk without its length and checksum: both follow from the type and data, and WithChunks
// works them out again when it writes. Two chunks are equal when type and data match, wherever
// they stand in the file.
struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
    bool operator==(const Chunk &o) const { return type == o.type && data == o.data; }
};

// PNG stores its numbers with the highest byte first: 0, 0, 1, 2 is 258. Each byte is widened
// before the shift, so a first byte of 0x80 or more does not reach an int's sign bit.
uint32_t BigEndian(const uint8_t *b) {
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

// Lists the chunks in file order without checking their checksums. The bytes must be a whole PNG,
// since each length is taken as stored.
std::vector<Chunk> ChunksOf(const std::vector<uint8_t> &png) {
    std::vector<Chunk> chunks;
    // The walk starts behind the 8-byte signature. A chunk takes 12 bytes besides its data
    // (length, type and checksum), so fewer than 12 bytes left means the end.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = BigEndian(&png[at]);
        chunks.push_back({std::string((const char *)&png[at + 4], 4),
                          std::vector<uint8_t>(png.begin() + (long)at + 8, png.begin() + (long)(at + 8 + length))});
        // The header chunk with its 13 data bytes takes 25, so the next chunk starts at 8 + 25 =
        // 33.
        at += 12 + length;
    }
    return chunks;
}

// The PNG with the chunks inserted before the first of type `before`.
std::vector<uint8_t> WithChunks(const std::vector<uint8_t> &png, const std::vector<Chunk> &add,
                                const char *before) {
    std::vector<uint8_t> out(png.begin(), png.begin() + 8);
    for (const Chunk &c : ChunksOf(png)) {
        // Writes one chunk as length, type, data and checksum. The length counts the data alone,
        // while the checksum covers type and data, which is why those two are joined before it is
        // taken.
        const auto put = [&out](const Chunk &k) {
            for (int i = 3; i >= 0; --i)
                out.push_back((uint8_t)(k.data.size() >> (8 * i)));
            std::vector<uint8_t> typed(k.type.begin(), k.type.end());
            typed.insert(typed.end(), k.data.begin(), k.data.end());
            const uint32_t crc = (uint32_t)crc32(0, typed.data(), (uInt)typed.size());
            out.insert(out.end(), typed.begin(), typed.end());
            for (int i = 3; i >= 0; --i)
                out.push_back((uint8_t)(crc >> (8 * i)));
        };
        if (c.type == before)
            for (const Chunk &k : add)
                put(k);
        // The library's own pHYs gives way to one added.
        const bool replaced = c.type == "pHYs" && std::any_of(add.begin(), add.end(), [](const Chunk &k) {
            return k.type == "pHYs";
        });
        // A PNG may hold one pHYs, so the library's is left out when one is being added. A call
        // that adds none keeps the one already there, so the pHYs put in by the test's first call
        // lasts through the next two.
        if (!replaced)
            put(c);
    }
    return out;
}


// PNG to PNG dropped gAMA, sRGB, cHRM, bKGD, sBIT and tIME, the language
// of iTXt chunks ("Title-en" became "Title"), text after the pixels, and
// made a resolution of an aspect-only pHYs (72 became 72000 per metre).
TEST(ImageIoTest, APngsOwnChunksGoIntoThePngWritten) {
    TempDir dir;
    const std::vector<Chunk> colour = {
        {"gAMA", {0, 0, 0xb1, 0x8f}},
        {"cHRM", std::vector<uint8_t>(32, 7)},
        {"sRGB", {0}},
        {"pHYs", {0, 0, 0, 72, 0, 0, 0, 72, 0}},  // unit 0: aspect 1:1 only
    };
    const Chunk itxt = {"iTXt", Bytes(std::string("Title\0\0\0en\0Titel\0", 17) + "Harbour")};
    const Chunk ztxt = {"zTXt", {'N', 'o', 't', 'e', 0, 0, 0x78, 0x9c, 0x4b, 0x04, 0, 0, 0x62, 0, 0x62}};
    const Chunk time = {"tIME", {0x07, 0xea, 12, 25, 10, 30, 0}};
    struct Case {
        const char *what;
        VImage image;
        const char *saveOptions;
        Chunk bkgd, sbit;             // as stored in the source
        Chunk bkgdOut, sbitOut;       // as the output must hold them
    } cases[] = {
        {"8-bit RGB", MakeTestImage(30, 20, 3, 1), "",
         {"bKGD", {0, 10, 0, 20, 0, 30}}, {"sBIT", {5, 6, 5}},
         {"bKGD", {0, 10, 0, 20, 0, 30}}, {"sBIT", {5, 6, 5}}},
        {"16-bit grey", (MakeTestImage(30, 20, 1, 2).cast(VIPS_FORMAT_USHORT) * 257).cast(VIPS_FORMAT_USHORT)
                            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_GREY16)), "",
         {"bKGD", {0x12, 0x34}}, {"sBIT", {12}},
         {"bKGD", {0, 0x12}}, {"sBIT", {8}}},
        {"palette", MakeTestImage(30, 20, 3, 3), "palette",
         {"bKGD", {0}}, {"sBIT", {8, 8, 8}},
         {"bKGD", {}}, {"sBIT", {8, 8, 8}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = dir.File("chunks.png"), out = dir.File("chunks-out.png");
        c.image.write_to_file(in.c_str(), VImage::option()->set("palette", *c.saveOptions != 0));
        std::vector<uint8_t> bytes = ReadFileBytes(in);
        std::vector<Chunk> early = colour;
        early.push_back(c.sbit);
        bytes = WithChunks(bytes, early, ChunksOf(bytes)[1].type.c_str());
        bytes = WithChunks(bytes, {c.bkgd, itxt}, "IDAT");
        bytes = WithChunks(bytes, {ztxt, time}, "IEND");
        WriteFileBytes(in, bytes);
        InputImage input;
        std::vector<uint8_t> pixels;
        std::string error;
        ASSERT_TRUE(Decode(in, &input, &pixels, &error)) << error;
        ASSERT_TRUE(Encode(pixels, input, out, &error)) << error;
        const std::vector<Chunk> written = ChunksOf(ReadFileBytes(out));
        const auto has = [&written](const Chunk &k) {
            return std::find(written.begin(), written.end(), k) != written.end();
        };
        for (const Chunk &k : colour)
            EXPECT_TRUE(has(k)) << k.type;
        for (const Chunk &k : {itxt, ztxt, time, c.sbitOut})
            EXPECT_TRUE(has(k)) << k.type;
        Chunk background = c.bkgdOut;
        if (background.data.empty()) {
            // The palette's first entry, as 16-bit RGB.
            const std::vector<Chunk> source = ChunksOf(bytes);
            const auto plte = std::find_if(source.begin(), source.end(),
                                           [](const Chunk &k) { return k.type == "PLTE"; });
            ASSERT_NE(plte, source.end());
            background.data = {0, plte->data[0], 0, plte->data[1], 0, plte->data[2]};
        }
        EXPECT_TRUE(has(background));
        EXPECT_EQ(std::count_if(written.begin(), written.end(),
                                [](const Chunk &k) { return k.type == "pHYs"; }), 1);
        EXPECT_EQ(PixelsOf(VImage::new_from_file(out.c_str())), pixels);

        // Elsewhere the aspect ratio has no unit either (it became 720/cm
        // in a TIFF, 1828.8 dpi in a JPEG's or WebP's EXIF).
        for (const char *ext : {".tif", ".jpg", ".webp"}) {
            SCOPED_TRACE(ext);
            const std::string other = dir.File(std::string("chunks-out") + ext);
            ASSERT_TRUE(Encode(pixels, input, other, &error)) << error;
            ExivImagePtr back = Exiv2::ImageFactory::open(other);
            back->readMetadata();
            EXPECT_EQ(ValueOf(back->exifData(), "Exif.Image.ResolutionUnit"), "1");
            EXPECT_EQ(ValueOf(back->exifData(), "Exif.Image.XResolution"), "72/1");
        }
    }
}

// A Photoshop block as a JPEG's APP13 holds it: a resolution resource
// (300 pixels per inch both ways), to which exiv2 adds the IPTC's.
std::string PhotoshopBlock() {
    const std::string resolution("\x01\x2c\0\0\0\x01\0\x02\x01\x2c\0\0\0\x01\0\x02", 16);
    return std::string("Photoshop 3.0\0" "8BIM\x03\xed\0\0\0\0\0\x10", 26) + resolution;
}

// An XMP packet exiv2 cannot parse (a property twice, as a Sony camera
// writes it), which exiftool reads.
const char kUnparsedXmp[] =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    "<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/'><exif:Software>WX firmware 2</exif:Software></rdf:Description>"
    "<rdf:Description xmlns:exif='http://ns.adobe.com/exif/1.0/'><exif:Software>WX firmware 2</exif:Software></rdf:Description>"
    "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

// What exiftool reads of a tag ("" when there is none).
std::string ExiftoolValue(const std::string &path, const char *tag) {
    FILE *tool = popen(("exiftool -q -s3 -" + std::string(tag) + " '" + path + "'").c_str(), "r");
    if (!tool)
        return "(exiftool did not start)";
    char value[256] = {0};
    const size_t got = fread(value, 1, sizeof value - 1, tool);
    pclose(tool);
    std::string text(value, got);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// A camera's tags: its make and maker note, lens, date and GPS, and with
// `iptcAndXmp` a caption and a title.
void SetCameraTags(Exiv2::Image &image, bool iptcAndXmp) {
    Exiv2::ExifData &exif = image.exifData();
    exif["Exif.Image.Make"] = "Canon";
    exif["Exif.Canon.OwnerName"] = "Waver Optics";
    exif["Exif.Image.Model"] = "WX-1";
    exif["Exif.Image.LensInfo"] = "24/1 70/1 28/10 4/1";
    exif["Exif.Photo.LensModel"] = "WX 24-70";
    exif["Exif.Photo.DateTimeOriginal"] = "2024:05:06 07:08:09";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = "52/1 30/1 0/1";
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    exif["Exif.GPSInfo.GPSLongitude"] = "13/1 24/1 0/1";
    if (iptcAndXmp) {
        image.iptcData()["Iptc.Application2.Caption"] = "Harbour at dusk";
        image.xmpData()["Xmp.dc.title"] = "lang=\"x-default\" Harbour";
    }
}

// A camera's JPEG: turned, with GPS, a lens tag in IFD0 and in the EXIF
// IFD, a Canon maker note, a Photoshop block with IPTC, and XMP, made with
// exiv2 on a file the library wrote.
void MakeCameraJpeg(const std::string &path) {
    VImage made = MakeTestImage(48, 32, 3, 21);
    made.set("orientation", 6);
    const std::string block = PhotoshopBlock();
    vips_image_set_blob_copy(made.get_image(), "iptc-data", block.data(), block.size());
    made.write_to_file(path.c_str(), VImage::option()->set("Q", 95));
    ExivImagePtr image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    SetCameraTags(*image, true);
    Exiv2::ExifData &exif = image->exifData();
    // A thumbnail of the picture before the filter, which no output keeps.
    VipsBlob *thumbnail = MakeTestImage(8, 6, 3, 22).jpegsave_buffer();
    size_t size = 0;
    const void *bytes = vips_blob_get(thumbnail, &size);
    Exiv2::ExifThumb(exif).setJpegThumbnail((const Exiv2::byte *)bytes, (long)size);
    vips_area_unref(VIPS_AREA(thumbnail));
    image->writeMetadata();
}

// The camera's tags, as MakeCameraJpeg sets them, onto another file.
void SetCameraTags(const std::string &path, bool iptcAndXmp) {
    ExivImagePtr image = Exiv2::ImageFactory::open(path);
    image->readMetadata();
    image->exifData()["Exif.Image.Orientation"] = uint16_t(6);
    SetCameraTags(*image, iptcAndXmp);
    image->writeMetadata();
}

// A PNG with the camera's EXIF in an eXIf chunk after its pixel data, as
// ImageMagick writes it.
void MakeLateExifPng(const std::string &jpeg, const std::string &path) {
    MakeTestImage(48, 32, 3, 21).write_to_file(path.c_str());
    ExivImagePtr camera = Exiv2::ImageFactory::open(jpeg);
    camera->readMetadata();
    Exiv2::Blob exif;
    Exiv2::ExifParser::encode(exif, Exiv2::bigEndian, camera->exifData());
    std::vector<uint8_t> chunk = {(uint8_t)(exif.size() >> 24), (uint8_t)(exif.size() >> 16),
                                  (uint8_t)(exif.size() >> 8), (uint8_t)exif.size(), 'e', 'X', 'I', 'f'};
    chunk.insert(chunk.end(), exif.begin(), exif.end());
    const uLong crc = crc32(0, chunk.data() + 4, (uInt)(chunk.size() - 4));
    for (int shift = 24; shift >= 0; shift -= 8)
        chunk.push_back((uint8_t)(crc >> shift));
    // Without the eXIf chunk that libvips 8.16 writes before the pixel data,
    // and with the camera's before IEND.
    const std::vector<uint8_t> written = ReadFileBytes(path);
    std::vector<uint8_t> png(written.begin(), written.begin() + 8);
    for (size_t at = 8; at + 12 <= written.size();) {
        const size_t length = (size_t)written[at] << 24 | written[at + 1] << 16 | written[at + 2] << 8 | written[at + 3];
        if (memcmp(&written[at + 4], "IEND", 4) == 0)
            png.insert(png.end(), chunk.begin(), chunk.end());
        if (memcmp(&written[at + 4], "eXIf", 4) != 0)
            png.insert(png.end(), written.begin() + (long)at, written.begin() + (long)(at + 12 + length));
        at += 12 + length;
    }
    WriteFileBytes(path, png);
}

// JPEG or TIFF to TIFF lost the EXIF IFD and GPS and damaged IPTC; JPEG to
// JPEG, WebP, HEIF and AVIF lost GPS and IFD0's lens tag; a TIFF's EXIF was
// lost in PNG, HEIF and AVIF output, and a PNG's whose eXIf chunk follows
// the pixel data (ImageMagick's) in every output.  A JPEG's Photoshop block
// was dropped from a TIFF, and an XMP packet that exiv2 cannot parse from
// a JPEG or TIFF.
TEST(ImageIoTest, CameraMetadataSurvivesEveryFormatThatHoldsIt) {
    TempDir dir;
    const std::string camera = dir.File("camera.jpg"), tiff = dir.File("camera.tif"),
                      late = dir.File("late-exif.png"), oddXmp = dir.File("odd-xmp.jpg");
    MakeCameraJpeg(camera);
    VImage turned = MakeTestImage(48, 32, 3, 21);
    turned.set("orientation", 6);
    turned.write_to_file(tiff.c_str());
    SetCameraTags(tiff, true);
    MakeLateExifPng(camera, late);
    MakeTestImage(48, 32, 3, 21).write_to_file(oddXmp.c_str());
    SetCameraTags(oddXmp, false);
    {
        // Put in after exiv2's writing, which drops a packet it cannot parse.
        const std::string segment = std::string("http://ns.adobe.com/xap/1.0/", 29) + kUnparsedXmp;
        std::vector<uint8_t> bytes = ReadFileBytes(oddXmp);
        std::vector<uint8_t> app1 = {0xff, 0xe1, (uint8_t)((segment.size() + 2) >> 8),
                                     (uint8_t)(segment.size() + 2)};
        app1.insert(app1.end(), segment.begin(), segment.end());
        bytes.insert(bytes.begin() + 2, app1.begin(), app1.end());
        WriteFileBytes(oddXmp, bytes);
    }
    struct Source {
        std::string path;
        bool iptcAndXmp;   // the source holds them
        bool photoshop;    // the source holds PhotoshopBlock()
        bool unparsedXmp;  // the source's XMP is kUnparsedXmp
    } sources[] = {{camera, true, true, false}, {tiff, true, false, false},
                   {late, false, false, false}, {oddXmp, false, false, true}};
    struct Case {
        const char *ext;
        bool iptc;       // the format has a place for IPTC
        bool exiv2;      // exiv2 reads the file (its HEIF reader finds no EXIF in libheif's)
        bool ifd0Lens;   // DNG's LensInfo in IFD0 survives (HEIF and AVIF: libexif drops it)
        bool photoshop;  // the format keeps a Photoshop block
    } cases[] = {
        {".jpg", true, true, true, true},     {".tif", true, true, true, true},
        {".webp", false, true, true, false},  {".png", false, true, true, false},
        {".heic", false, false, false, false}, {".avif", false, false, false, false},
    };
    for (const Source &source : sources) {
        InputImage input;
        std::vector<uint8_t> pixels;
        std::string error;
        ASSERT_TRUE(Decode(source.path, &input, &pixels, &error)) << error;
        for (const Case &c : cases) {
            SCOPED_TRACE(source.path + " to " + c.ext);
            const std::string out = dir.File(std::string("out") + c.ext);
            std::string suffix;
            bool lossy = false;
            if (!OutputFormat(out, &suffix, &lossy, &error))
                continue;  // a saver this libvips lacks
            ASSERT_TRUE(Encode(pixels, input, out, &error)) << error;
            ExivImagePtr back = Exiv2::ImageFactory::open(out);
            back->readMetadata();
            Exiv2::ExifData exif = back->exifData();
            Exiv2::XmpData xmp = back->xmpData();
            if (!c.exiv2) {
                const VImage written = VImage::new_from_file(out.c_str());
                size_t size = 0;
                const uint8_t *blob = (const uint8_t *)written.get_blob("exif-data", &size);
                ASSERT_GT(size, 6u);
                Exiv2::ExifParser::decode(exif, blob + 6, (uint32_t)(size - 6));
                // Nor does the library read HEIF's XMP: exiftool does.
                const std::string title = ExiftoolValue(out, "XMP-dc:Title");
                if (!title.empty())
                    xmp["Xmp.dc.title"] = title;
            }
            EXPECT_EQ(ValueOf(exif, "Exif.Image.Make"), "Canon");
            EXPECT_EQ(ValueOf(exif, "Exif.Canon.OwnerName"), "Waver Optics");
            EXPECT_EQ(ValueOf(exif, "Exif.Thumbnail.JPEGInterchangeFormat"), "(none)");
            // The run names what it loses, and only that.
            const std::string note = OutputNote(input, suffix);
            EXPECT_EQ(note.find("Exif.Image.LensInfo") != std::string::npos, !c.ifd0Lens) << note;
            EXPECT_EQ(note.find("Exif.Photo.") == std::string::npos, true) << note;
            if (c.ifd0Lens) {
                EXPECT_EQ(ValueOf(exif, "Exif.Image.LensInfo"), "24/1 70/1 28/10 4/1");
            }
            EXPECT_EQ(ValueOf(exif, "Exif.Photo.LensModel"), "WX 24-70");
            EXPECT_EQ(ValueOf(exif, "Exif.Photo.DateTimeOriginal"), "2024:05:06 07:08:09");
            EXPECT_EQ(ValueOf(exif, "Exif.GPSInfo.GPSLatitude"), "52/1 30/1 0/1");
            EXPECT_EQ(ValueOf(exif, "Exif.GPSInfo.GPSLongitudeRef"), "E");
            const std::string orientation = ValueOf(exif, "Exif.Image.Orientation");
            EXPECT_TRUE(orientation == "1" || orientation == "(none)") << orientation;
            if (c.iptc && source.iptcAndXmp) {
                auto caption = back->iptcData().findKey(Exiv2::IptcKey("Iptc.Application2.Caption"));
                ASSERT_NE(caption, back->iptcData().end());
                EXPECT_EQ(caption->toString(), "Harbour at dusk");
            }
            if (source.photoshop) {
                EXPECT_EQ(ExiftoolValue(out, "Photoshop:XResolution"), c.photoshop ? "300" : "");
            }
            if (source.unparsedXmp) {
                EXPECT_EQ(ExiftoolValue(out, "XMP-exif:Software"), "WX firmware 2");
            }
            if (source.iptcAndXmp) {
                auto title = xmp.findKey(Exiv2::XmpKey("Xmp.dc.title"));
                ASSERT_NE(title, xmp.end());
                EXPECT_NE(title->toString().find("Harbour"), std::string::npos);
            }
            // Turned upright by the orientation, wherever it was found.
            const VImage written = VImage::new_from_file(out.c_str());
            EXPECT_EQ(written.width(), 32);
            EXPECT_EQ(written.height(), 48);
        }
    }
}

// A JPEG whose Photoshop block ends in stray bytes (a decoder's warning,
// no damage to the pixels) could not be written as JPEG: the library copied
// the block, and exiv2 could not write IPTC beside it.
TEST(ImageIoTest, ADamagedPhotoshopBlockStillLetsItsIptcThrough) {
    TempDir dir;
    const std::string plain = dir.File("plain.jpg"), in = dir.File("photoshop.jpg");
    MakeTestImage(40, 30, 3, 45).write_to_file(plain.c_str());
    const std::string block = std::string("Photoshop 3.0", 14) + "8BIM\x04\x04" + std::string(2, '\0') +
                              std::string("\0\0\0\x0a", 4) + "\x1c\x02\x05" + std::string(1, '\0') +
                              "\x05" "Hello" "8BI";
    std::vector<uint8_t> bytes = ReadFileBytes(plain);
    std::vector<uint8_t> segment = {0xff, 0xed, (uint8_t)((block.size() + 2) >> 8), (uint8_t)(block.size() + 2)};
    segment.insert(segment.end(), block.begin(), block.end());
    bytes.insert(bytes.begin() + 2, segment.begin(), segment.end());
    WriteFileBytes(in, bytes);
    InputImage input;
    std::vector<uint8_t> pixels;
    std::string error;
    ASSERT_TRUE(Decode(in, &input, &pixels, &error)) << error;
    for (const char *ext : {".jpg", ".tif", ".png", ".webp"}) {
        SCOPED_TRACE(ext);
        const std::string out = dir.File(std::string("out") + ext);
        ASSERT_TRUE(Encode(pixels, input, out, &error)) << error;
        if (strcmp(ext, ".jpg") != 0 && strcmp(ext, ".tif") != 0)
            continue;
        ExivImagePtr back = Exiv2::ImageFactory::open(out);
        back->readMetadata();
        auto name = back->iptcData().findKey(Exiv2::IptcKey("Iptc.Application2.ObjectName"));
        ASSERT_NE(name, back->iptcData().end());
        EXPECT_EQ(name->toString(), "Hello");
    }
}

// A camera's XMP packet that exiv2 cannot parse (a property given twice,
// as in a real photo's) was dropped from a JPEG whose EXIF was merged: the
// packet exiv2 read as nothing was written as nothing.
TEST(ImageIoTest, AnXmpPacketExiv2CannotParseGoesOutAsItCame) {
    TempDir dir;
    const std::string camera = dir.File("camera.jpg"), in = dir.File("twice.jpg");
    MakeCameraJpeg(camera);
    const std::string packet =
        "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "rdf:about='' xmlns:exif='http://ns.adobe.com/exif/1.0/'><exif:Model>WX-1</exif:Model>"
        "<exif:Model>WX-1 twice</exif:Model></rdf:Description></rdf:RDF></x:xmpmeta>";
    const std::string body = std::string("http://ns.adobe.com/xap/1.0/", 29) + packet;
    // The camera's own XMP segment is replaced by this one.
    std::vector<uint8_t> bytes = ReadFileBytes(camera), kept(bytes.begin(), bytes.begin() + 2);
    kept.insert(kept.end(), {0xff, 0xe1, (uint8_t)((body.size() + 2) >> 8), (uint8_t)(body.size() + 2)});
    kept.insert(kept.end(), body.begin(), body.end());
    size_t at = 2;
    while (bytes[at + 1] != 0xda) {
        const size_t length = 2 + ((size_t)bytes[at + 2] << 8 | bytes[at + 3]);
        if (!(bytes[at + 1] == 0xe1 && memcmp(&bytes[at + 4], "http://ns.adobe.com/xap", 23) == 0))
            kept.insert(kept.end(), bytes.begin() + (long)at, bytes.begin() + (long)(at + length));
        at += length;
    }
    kept.insert(kept.end(), bytes.begin() + (long)at, bytes.end());
    WriteFileBytes(in, kept);
    InputImage input;
    std::vector<uint8_t> pixels;
    std::string error;
    ASSERT_TRUE(Decode(in, &input, &pixels, &error)) << error;
    const std::string out = dir.File("out.jpg");
    ASSERT_TRUE(Encode(pixels, input, out, &error)) << error;
    ExivImagePtr back = Exiv2::ImageFactory::open(out);
    back->readMetadata();
    EXPECT_NE(back->xmpPacket().find("WX-1 twice"), std::string::npos);
    // The EXIF was merged all the same.
    EXPECT_EQ(ValueOf(back->exifData(), "Exif.GPSInfo.GPSLatitude"), "52/1 30/1 0/1");
}

// TIFF output was always uncompressed: a 39 KB fax TIFF became 8.3 MB.
TEST(ImageIoTest, ATiffKeepsItsCompressionOrGetsALosslessOne) {
    TempDir dir;
    const VImage photo = MakeTestImage(64, 48, 3, 30);
    const VImage fax = (MakeTestImage(64, 48, 1, 31) > 128).cast(VIPS_FORMAT_UCHAR);
    struct Case {
        const char *what;
        VImage image;
        const char *ext;        // of the input
        const char *saveOptions;
        const char *asked;      // --compression, or ""
        int tag;                // the output's Compression tag; 0: refused
    } cases[] = {
        {"fax", fax, ".tif", "[compression=ccittfax4,bitdepth=1]", "", 4},
        {"LZW", photo, ".tif", "[compression=lzw]", "", 5},
        {"deflate", photo, ".tif", "[compression=deflate]", "", 8},
        {"JPEG", photo, ".tif", "[compression=jpeg]", "", 7},
        {"uncompressed", photo, ".tif", "", "", 1},
        {"a PNG", photo, ".png", "", "", 8},
        {"asked for none", fax, ".tif", "[compression=ccittfax4,bitdepth=1]", "none", 1},
        {"asked for LZW", photo, ".png", "", "lzw", 5},
        {"fax asked of a photo", photo, ".png", "", "fax", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = dir.File(std::string("in") + c.ext), out = dir.File("out.tif");
        c.image.write_to_file((in + c.saveOptions).c_str());
        InputImage input;
        std::vector<uint8_t> pixels;
        std::string error;
        ASSERT_TRUE(Decode(in, &input, &pixels, &error)) << error;
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EncodeOptions how;
        how.suffix = ".tif";
        how.fd = fd;
        how.compression = c.asked;
        const bool ok = EncodeTo(pixels.data(), input, how, &error);
        close(fd);
        ASSERT_EQ(ok, c.tag != 0) << error;
        if (!ok) {
            EXPECT_NE(error.find("black and white"), std::string::npos) << error;
            continue;
        }
        ExivImagePtr back = Exiv2::ImageFactory::open(out);
        back->readMetadata();
        EXPECT_EQ(ValueOf(back->exifData(), "Exif.Image.Compression"), std::to_string(c.tag));
        if (c.tag != 7) {
            EXPECT_EQ(PixelsOf(VImage::new_from_file(out.c_str())), pixels);
        }
    }
}

// The JPEG tables a TIFF stores (its JPEGTables tag), which its quality sets.
std::string JpegTablesOf(const std::string &tiff) {
    ExivImagePtr image = Exiv2::ImageFactory::open(tiff);
    image->readMetadata();
    return ValueOf(image->exifData(), "Exif.Image.JPEGTables");
}

// A JPEG-compressed TIFF was written again at the library's quality 75.
TEST(ImageIoTest, AJpegCompressedTiffKeepsItsQualityOrTheOneAskedFor) {
    TempDir dir;
    const VImage photo = MakeTestImage(64, 48, 3, 47);
    for (int q : {40, 90})
        photo.write_to_file(dir.File("q" + std::to_string(q) + ".tif").c_str(),
                            VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_JPEG)->set("Q", q));
    ASSERT_NE(JpegTablesOf(dir.File("q40.tif")), JpegTablesOf(dir.File("q90.tif")));
    InputImage input;
    std::vector<uint8_t> pixels;
    std::string error;
    ASSERT_TRUE(Decode(dir.File("q90.tif"), &input, &pixels, &error)) << error;
    const struct Case {
        int quality;          // --quality, or -1
        const char *sameAs;   // the TIFF whose tables the output has
    } cases[] = {{-1, "q90.tif"}, {40, "q40.tif"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.quality);
        const std::string out = dir.File("out" + std::to_string(c.quality) + ".tif");
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EncodeOptions how;
        how.suffix = ".tif";
        how.fd = fd;
        how.quality = c.quality;
        ASSERT_TRUE(EncodeTo(pixels.data(), input, how, &error)) << error;
        close(fd);
        EXPECT_EQ(JpegTablesOf(out), JpegTablesOf(dir.File(c.sameAs)));
    }
}

// A PNG chunk: length, type, data and the CRC of type and data.
std::vector<uint8_t> PngChunk(const char *type, const std::vector<uint8_t> &data) {
    std::vector<uint8_t> c = {(uint8_t)(data.size() >> 24), (uint8_t)(data.size() >> 16),
                              (uint8_t)(data.size() >> 8), (uint8_t)data.size()};
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    const uLong crc = crc32(0, c.data() + 4, (uInt)(c.size() - 4));
    for (int shift = 24; shift >= 0; shift -= 8)
        c.push_back((uint8_t)(crc >> shift));
    return c;
}

std::vector<uint8_t> Be32(uint32_t v) {
    return {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
}

// An animated PNG of `frames` frames, each the image: its still image is
// the first frame (a frame control before IDAT), the others fdAT copies.
std::vector<uint8_t> AnimatedPng(const VImage &image, uint32_t frames) {
    size_t size = 0;
    void *buffer = nullptr;
    image.write_to_buffer(".png", &buffer, &size);
    std::vector<uint8_t> png((uint8_t *)buffer, (uint8_t *)buffer + size);
    g_free(buffer);
    // The one IDAT the library writes for so small an image, and IHDR's end.
    const size_t ihdrEnd = 8 + 12 + 13;
    const char kIdat[4] = {'I', 'D', 'A', 'T'};
    const auto idat = std::search(png.begin(), png.end(), kIdat, kIdat + 4) - 4;
    const uint32_t length = (uint32_t)idat[0] << 24 | idat[1] << 16 | idat[2] << 8 | idat[3];
    const std::vector<uint8_t> data(idat + 8, idat + 8 + length);
    uint32_t sequence = 0;
    const auto Control = [&] {
        std::vector<uint8_t> d = Be32(sequence++);
        for (uint32_t v : {(uint32_t)image.width(), (uint32_t)image.height(), 0u, 0u})
            for (uint8_t b : Be32(v))
                d.push_back(b);
        d.insert(d.end(), {0, 1, 0, 10, 0, 0});
        return PngChunk("fcTL", d);
    };
    std::vector<uint8_t> out(png.begin(), png.begin() + ihdrEnd);
    std::vector<uint8_t> control = Be32(frames);
    control.insert(control.end(), {0, 0, 0, 0});
    for (const auto &c : {PngChunk("acTL", control), Control()})
        out.insert(out.end(), c.begin(), c.end());
    out.insert(out.end(), idat, idat + 12 + length);
    for (uint32_t f = 1; f < frames; ++f) {
        const std::vector<uint8_t> c = Control();
        out.insert(out.end(), c.begin(), c.end());
        std::vector<uint8_t> d = Be32(sequence++);
        d.insert(d.end(), data.begin(), data.end());
        const std::vector<uint8_t> frame = PngChunk("fdAT", d);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    const std::vector<uint8_t> end = PngChunk("IEND", {});
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// Nothing told the user that only the first page or frame was filtered (an
// animated PNG's animation was lost silently), or
// that CMYK became sRGB (its profile dropped) for a format without CMYK.
TEST(ImageIoTest, NotesSayWhatTheUserLoses) {
    TempDir dir;
    // Pages that differ: a GIF writer may merge equal frames into one
    // (libvips 8.16's does).
    VImage pages = MakeTestImage(20, 10, 3, 40)
                       .join(MakeTestImage(20, 10, 3, 42), VIPS_DIRECTION_VERTICAL)
                       .join(MakeTestImage(20, 10, 3, 43), VIPS_DIRECTION_VERTICAL);
    pages.set("page-height", 10);
    pages.write_to_file(dir.File("pages.tif").c_str());
    pages.write_to_file(dir.File("frames.gif").c_str());
    WriteFileBytes(dir.File("frames.png"), AnimatedPng(MakeTestImage(20, 10, 3, 40), 3));
    for (const char *name : {"pages.tif", "frames.gif", "frames.png"}) {
        SCOPED_TRACE(name);
        InputImage input;
        std::string error;
        ASSERT_TRUE(OpenImage(dir.File(name), "", &input, &error)) << error;
        EXPECT_EQ(input.height, 10);
        EXPECT_NE(input.note.find(std::string("only the first ") +
                                  (name[0] == 'p' ? "page" : "frame") + " of 3 is filtered"),
                  std::string::npos) << input.note;
    }

    VImage cmyk = MakeTestImage(20, 10, 4, 41).copy(
        VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    VipsBlob *profile = nullptr;
    ASSERT_EQ(vips_profile_load("cmyk", &profile, nullptr), 0);
    size_t size = 0;
    const void *bytes = vips_blob_get(profile, &size);
    vips_image_set_blob_copy(cmyk.get_image(), "icc-profile-data", bytes, size);
    vips_area_unref((VipsArea *)profile);
    cmyk.write_to_file(dir.File("cmyk.tif").c_str());
    InputImage input;
    std::vector<uint8_t> pixels;
    std::string error;
    ASSERT_TRUE(Decode(dir.File("cmyk.tif"), &input, &pixels, &error)) << error;
    struct Case {
        const char *ext;
        bool converted;
    } cases[] = {{".tif", false}, {".jpg", false}, {".png", true}, {".webp", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ext);
        const std::string note = OutputNote(input, c.ext);
        EXPECT_EQ(note.find("CMYK is converted to sRGB"), c.converted ? 0u : std::string::npos) << note;
        const std::string out = dir.File(std::string("cmyk-out") + c.ext);
        ASSERT_TRUE(Encode(pixels, input, out, &error)) << error;
        const VImage back = VImage::new_from_file(out.c_str());
        EXPECT_EQ(back.bands(), c.converted ? 3 : 4);
        EXPECT_EQ(vips_image_get_typeof(back.get_image(), "icc-profile-data") != 0, !c.converted);
    }
}

// A CMYK file's own profile was ignored for formats without CMYK: libvips's
// built-in profile converted it (18 levels off with a SWOP profile).  The
// fixture's profile is Ghostscript's default CMYK one (Debian's libgs-common).
TEST(ImageIoTest, CmykBecomesSrgbThroughItsOwnProfile) {
    const std::string profile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
    const std::vector<uint8_t> icc = ReadFileBytes(profile);
    ASSERT_FALSE(icc.empty()) << profile;
    TempDir dir;
    VImage cmyk = MakeTestImage(40, 30, 4, 44).copy(
        VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    vips_image_set_blob_copy(cmyk.get_image(), "icc-profile-data", icc.data(), icc.size());
    const std::string in = dir.File("cmyk.jpg");
    cmyk.write_to_file(in.c_str(), VImage::option()->set("Q", 95));
    const VImage loaded = VImage::new_from_file(in.c_str());
    const std::vector<uint8_t> own =
        PixelsOf(loaded.icc_transform("srgb", VImage::option()->set("embedded", true)));
    const std::vector<uint8_t> builtIn = PixelsOf(loaded.icc_transform(
        "srgb", VImage::option()->set("embedded", false)->set("input_profile", "cmyk")));
    // The fixture shows the fault: the two profiles give other colours.
    ASSERT_GT(MeanDifference(own, builtIn), 3.0);

    InputImage input;
    std::vector<uint8_t> pixels;
    std::string error;
    ASSERT_TRUE(Decode(in, &input, &pixels, &error)) << error;
    struct Case {
        const char *ext;
        double within;  // mean levels from the own profile's colours
    } cases[] = {{".png", 0.01}, {".webp", 10.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ext);
        const std::string out = dir.File(std::string("out") + c.ext);
        ASSERT_TRUE(Encode(pixels, input, out, &error)) << error;
        const std::vector<uint8_t> back = PixelsOf(VImage::new_from_file(out.c_str()));
        EXPECT_LE(MeanDifference(back, own), c.within);
        EXPECT_LT(MeanDifference(back, own), MeanDifference(back, builtIn));
    }
}

// Stopping took seconds where a decoder or encoder spends them in one call
// of its library (an SVG with a large blur 35 s, AVIF 5.6 s, WebP 4.3 s).
// Each case runs long enough that the stop lands inside that call.
TEST(ImageIoTest, AStopEndsADecodeOrEncodeWithinASecond) {
    TempDir dir;
    const std::string svg = dir.File("blur.svg");
    const std::string text =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3000\" height=\"3000\">"
        "<filter id=\"b\"><feGaussianBlur stdDeviation=\"300\"/></filter>"
        "<rect x=\"100\" y=\"100\" width=\"2800\" height=\"2800\" fill=\"#c33\" filter=\"url(#b)\"/></svg>";
    WriteFileBytes(svg, std::vector<uint8_t>(text.begin(), text.end()));
    const std::string png = dir.File("large.png");
    MakeTestImage(2500, 2500, 3, 50).write_to_file(png.c_str());
    struct Case {
        const char *what;
        const std::string *in;
        const char *out;  // null: the decode is stopped
    } cases[] = {
        {"an SVG with a large blur", &svg, nullptr},
        {"AVIF", &png, "out.avif"},
        {"HEIF", &png, "out.heic"},
        {"WebP", &png, "out.webp"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        InputImage input;
        std::string error;
        ASSERT_TRUE(OpenImage(*c.in, "", &input, &error)) << error;
        std::vector<uint8_t> pixels((size_t)input.width * input.height * input.bands);
        // The encoders need real pixels first. This decode gets the flag that is never set and
        // runs before the stopper starts, so it is neither cut short nor counted in the time.
        if (c.out) {
            ASSERT_TRUE(DecodeInto(input, pixels.data(), kNoStop, nullptr, &error)) << error;
        }
        std::atomic<bool> stop(false);
        std::chrono::steady_clock::time_point stopped;
        // The time is taken just before the flag is set, so the whole reaction is measured. It is
        // a plain variable, which the main thread may read only after the join.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stopped = std::chrono::steady_clock::now();
            stop = true;
        });
        bool ok = false;
        if (c.out) {
            std::string suffix;
            bool lossy = false;
            ASSERT_TRUE(OutputFormat(c.out, &suffix, &lossy, &error));
            const int fd = open(dir.File(c.out).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            EncodeOptions how;
            how.suffix = suffix;
            how.fd = fd;
            how.stop = &stop;
            ok = EncodeTo(pixels.data(), input, how, &error);
            close(fd);
        } else {
            ok = DecodeInto(input, pixels.data(), stop, nullptr, &error);
        }
        // Taken before the join, so that waiting for the stopper thread does not count as time the
        // library needed.
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();
        // Work that ends within the first 300 milliseconds succeeds and fails the test here, so a
        // case too quick to be interrupted does not pass unnoticed.
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, "stopped");
        EXPECT_LT(std::chrono::duration<double>(ended - stopped).count(), 1.0);
    }
}

// The suffix comes back in one spelling for each format, whatever the case or length of the
// extension: c.jpeg and d.JPG both give .jpg. A dot in a folder's name is no extension, so
// dir.v2/g is refused, and so is a name that ends in a dot.
TEST(ImageIoTest, TheOutputsExtensionChoosesItsFormat) {
    struct Case {
        const char *path;
        const char *suffix;  // null: refused
    } cases[] = {
        {"a.png", ".png"},   {"b.PNG", ".png"},   {"c.jpeg", ".jpg"}, {"d.JPG", ".jpg"},
        {"e.tiff", ".tif"},  {"f.webp", ".webp"}, {"dir.v2/g", nullptr},
        {"h.xyz", nullptr},  {"i.png.", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string suffix, error;
        bool lossy = false;
        const bool ok = OutputFormat(c.path, &suffix, &lossy, &error);
        EXPECT_EQ(ok, c.suffix != nullptr) << error;
        if (c.suffix) {
            EXPECT_EQ(suffix, c.suffix);
        } else {
            EXPECT_NE(error.find(".png"), std::string::npos) << error;
        }
    }
}

// A colour mask was taken as its luminance without a word; a grey one (with
// or without alpha) needs none.
TEST(ImageIoTest, AColourMaskSaysItsLuminanceIsTaken) {
    TempDir dir;
    const struct {
        int bands;
        bool noted;
    } cases[] = {{1, false}, {2, false}, {3, true}, {4, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.bands) + " bands");
        const std::string path = dir.File("mask" + std::to_string(c.bands) + ".png");
        MakeTestImage(20, 10, c.bands, 3).write_to_file(path.c_str());
        InputImage raw, levels;
        std::string error;
        ASSERT_TRUE(OpenImage(path, "the mask", &raw, &error)) << error;
        ASSERT_TRUE(MaskLevels(raw, &levels, &error)) << error;
        EXPECT_EQ(levels.bands, 1);
        EXPECT_EQ(levels.note.find("is in colour: its luminance is taken") != std::string::npos, c.noted)
            << levels.note;
    }
}

}  // namespace
