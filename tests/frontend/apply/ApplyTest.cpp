// `waver apply` as a user runs it: the native front end, the Windows host
// under Wine and the filter module, on real files.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport.h"

using vips::VImage;

namespace {

class ApplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        shm = dir.File("shm");
        mkdir(shm.c_str(), 0700);
        settings = dir.File("settings.bin");
        control.environment = {"WAVER_SETTINGS_FILE=" + settings, "WAVER_SHM_DIR=" + shm,
                               "WINEDEBUG=-all"};
    }
    // Nothing of a run may stay behind: no shared pixels, no temporary file.
    void TearDown() override {
        EXPECT_EQ(FolderEntries(shm), std::vector<std::string>{});
        for (const std::string &name : FolderEntries(dir.path))
            EXPECT_EQ(name.find(".waver-"), std::string::npos) << name;
    }
    RunResult Run(const std::vector<std::string> &args) { return RunWaver(args, &control); }
    std::string Input(const char *name, int w, int h, int bands, uint32_t seed = 1) {
        const std::string path = dir.File(name);
        MakeTestImage(w, h, bands, seed).write_to_file(path.c_str());
        return path;
    }

    TempDir dir;
    std::string shm, settings;
    RunControl control;
};

// How far each row of `out` is turned against the same row of `in`, the
// same for all rows (-1 when the rows are not all turned alike).
int CommonRotation(const VImage &in, const VImage &out) {
    const std::vector<uint8_t> a = PixelsOf(in), b = PixelsOf(out);
    const int w = in.width(), n = in.bands();
    const size_t row = (size_t)w * n;
    int found = -1;
    for (int y = 0; y < in.height(); ++y) {
        int k = 0;
        for (; k < w; ++k)
            if (memcmp(b.data() + y * row, a.data() + y * row + (size_t)k * n, (size_t)(w - k) * n) == 0 &&
                memcmp(b.data() + y * row + (size_t)(w - k) * n, a.data() + y * row, (size_t)k * n) == 0)
                break;
        if (k == w || (found >= 0 && k != found))
            return -1;
        found = k;
    }
    return found;
}

TEST_F(ApplyTest, AConstantCurveTurnsEveryRowAlikeInEachFormat) {
    struct Case {
        const char *in, *out;
        int w, h, bands;
    } cases[] = {
        {"a.png", "a-out.png", 128, 128, 3},
        {"b.tif", "b-out.webp", 128, 128, 4},
        {"c.png", "c-out.tif", 256, 64, 1},
        {"wide.png", "wide-out.png", 32767, 8, 1},
        {"tall.png", "tall-out.png", 8, 32767, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        const std::string in = Input(c.in, c.w, c.h, c.bands);
        const std::string out = dir.File(c.out);
        // One value over the whole height: every row moves by the same
        // amount and, wrapping, comes out turned.
        const RunResult r = Run({"apply", in, out, "--points", "16,0 16,128", "--edge", "wrap", "--quiet"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("wrote " + out), std::string::npos) << r.out;
        // Channels, not the host's row bands.
        EXPECT_NE(r.out.find("x " + std::to_string(c.h) + ", " + std::to_string(c.bands) +
                             (c.bands == 1 ? " channel)" : " channels)")),
                  std::string::npos) << r.out;
        const VImage before = VImage::new_from_file(in.c_str());
        const VImage after = VImage::new_from_file(out.c_str());
        ASSERT_EQ(after.width(), c.w);
        ASSERT_EQ(after.height(), c.h);
        // A lossy output can be compared in size only; and on 32767 rows an
        // eighth of the height is not a whole number of pixels, so the rows
        // are resampled, not turned.
        if (std::string(c.out).find(".webp") != std::string::npos || c.h % 8 != 0)
            continue;
        const int k = CommonRotation(before, after);
        EXPECT_GT(k, 0);
        // 16 of 128 grid units is an eighth of the height.
        if (c.w > c.h / 8) {
            EXPECT_TRUE(k == c.h / 8 || k == c.w - c.h / 8) << k;
        }
    }
}

TEST_F(ApplyTest, LastSettingsCarryOverAndTheRecordReplays) {
    const std::string in = Input("in.png", 64, 300, 4, 7);
    const RunResult first = Run({"apply", in, dir.File("a.png"), "--points", "0,1 12,64 -7,128",
                                 "--edge", "repeat", "--record", dir.File("rec.json")});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    struct stat st;
    ASSERT_EQ(stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 416);
    const RunResult second = Run({"apply", in, dir.File("b.png"), "--quiet"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(PixelsOf(VImage::new_from_file(dir.File("b.png").c_str())),
              PixelsOf(VImage::new_from_file(dir.File("a.png").c_str())));
    control.environment[0] = "WAVER_SETTINGS_FILE=" + dir.File("other.bin");
    const RunResult replay = Run({"apply", in, dir.File("c.png"), "--script", dir.File("rec.json")});
    ASSERT_EQ(replay.exitCode, 0) << replay.err;
    EXPECT_EQ(PixelsOf(VImage::new_from_file(dir.File("c.png").c_str())),
              PixelsOf(VImage::new_from_file(dir.File("a.png").c_str())));
    EXPECT_NE(PixelsOf(VImage::new_from_file(dir.File("a.png").c_str())),
              PixelsOf(VImage::new_from_file(in.c_str())));
}

// --points without --edge wraps around whatever the run before used: the
// edge used to come from the last settings, so the same command wrote other
// pixels after a run with repeat than after one with wrap.
TEST_F(ApplyTest, PointsWithoutAnEdgeDoNotDependOnTheRunBefore) {
    const std::string in = Input("in.png", 96, 140, 3, 3);
    const std::string points = "0,1 30,64 -20,128";
    std::vector<std::vector<uint8_t>> results;
    for (const char *before : {"repeat", "wrap"}) {
        SCOPED_TRACE(before);
        const RunResult first =
            Run({"apply", in, dir.File("first.png"), "--points", points, "--edge", before, "--quiet"});
        ASSERT_EQ(first.exitCode, 0) << first.err;
        const RunResult r = Run({"apply", in, dir.File("out.png"), "--points", points, "--quiet"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        results.push_back(PixelsOf(VImage::new_from_file(dir.File("out.png").c_str())));
    }
    EXPECT_EQ(results[0], results[1]);
    // Both equal the wrap run (the last "first.png").
    EXPECT_EQ(results[1], PixelsOf(VImage::new_from_file(dir.File("first.png").c_str())));
}

// A JPEG written without --quality keeps about the input JPEG's quality
// (libvips alone writes 75: a Q92 photo lost half its bytes), and a JPEG
// made from another format gets the default, 92: each equals, byte for
// byte, the run that gives that quality.
TEST_F(ApplyTest, AJpegWithoutQualityKeepsTheInputsQuality) {
    const VImage picture = MakeTestImage(200, 150, 3, 9);
    picture.write_to_file(dir.File("q60.jpg[Q=60]").c_str());
    picture.write_to_file(dir.File("q97.jpg[Q=97]").c_str());
    picture.write_to_file(dir.File("lossless.png").c_str());
    const struct {
        const char *in;
        const char *quality;  // the run it must equal
    } cases[] = {{"q60.jpg", "60"}, {"q97.jpg", "97"}, {"lossless.png", "92"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        const std::string in = dir.File(c.in);
        const RunResult plain =
            Run({"apply", in, dir.File("plain.jpg"), "--points", "0,1 9,64 0,128", "--quiet"});
        ASSERT_EQ(plain.exitCode, 0) << plain.err;
        const RunResult given = Run({"apply", in, dir.File("given.jpg"), "--points", "0,1 9,64 0,128",
                                     "--quality", c.quality, "--quiet"});
        ASSERT_EQ(given.exitCode, 0) << given.err;
        EXPECT_EQ(ReadFileBytes(dir.File("plain.jpg")), ReadFileBytes(dir.File("given.jpg")));
    }
}

// The "wrote" line counted the filtered planes (RGBA to JPEG said 4), a
// JPEG's transparency became black without a word, and a conversion's note
// came before the error of a file that then failed.
TEST_F(ApplyTest, WhatTheRunSaysIsWhatItWrote) {
    VImage clear = MakeTestImage(40, 30, 4, 3);
    clear = clear.extract_band(0, VImage::option()->set("n", 3))
                .bandjoin(VImage::black(40, 30).cast(VIPS_FORMAT_UCHAR))
                .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    const std::string in = dir.File("clear.png"), out = dir.File("clear.jpg");
    clear.write_to_file(in.c_str());
    RunResult r = Run({"apply", in, out, "--points", "0,0 0,128", "--quiet"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("(40 x 30, 3 channels)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("transparency is flattened onto white"), std::string::npos) << r.err;
    const VImage written = VImage::new_from_file(out.c_str());
    EXPECT_GT(written.min(), 240.0);

    // 16 bits a sample (a note), cut short (a failure).
    const VImage deep = (MakeTestImage(64, 64, 3, 4).cast(VIPS_FORMAT_USHORT) * 257)
                            .cast(VIPS_FORMAT_USHORT)
                            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_RGB16));
    const std::string whole = dir.File("deep.png"), cut = dir.File("cut-deep.png");
    deep.write_to_file(whole.c_str());
    std::vector<uint8_t> bytes = ReadFileBytes(whole);
    bytes.resize(bytes.size() * 6 / 10);
    WriteFileBytes(cut, bytes);
    r = Run({"apply", cut, dir.File("cut-out.png"), "--points", "0,0 0,128", "--quiet"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err.find("16-bit"), std::string::npos) << r.err;
    r = Run({"apply", whole, dir.File("deep-out.png"), "--points", "0,0 0,128", "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("16-bit"), std::string::npos) << r.err;
}

TEST_F(ApplyTest, OutputsThatMustNeverBeWritten) {
    const std::string in = Input("in.png", 40, 30, 3);
    const std::string mask = Input("mask.png", 40, 30, 1, 2);
    const std::string script = dir.File("s.json");
    const std::string text = "{\"event\":\"Wvr \",\"items\":{\"UndA\":\"RptE\"}}";
    WriteFileBytes(script, std::vector<uint8_t>(text.begin(), text.end()));
    mkdir(dir.File("sub").c_str(), 0755);
    symlink(in.c_str(), dir.File("link.png").c_str());
    link(in.c_str(), dir.File("hard.png").c_str());
    const std::string module = std::string(WAVER_PLUGIN_FOLDER) + "/Waver4K.4kf";
    struct Case {
        const char *what;
        std::vector<std::string> args;
    } cases[] = {
        {"the input", {in, in}},
        {"the input through a link", {in, dir.File("link.png")}},
        {"the input through ..", {in, dir.File("sub/../in.png")}},
        {"the input through a hard link", {in, dir.File("hard.png")}},
        {"the mask", {in, mask, "--mask", mask}},
        {"the script", {in, dir.File("x.png"), "--script", script, "--record", script}},
        {"the record is the input", {in, dir.File("x.png"), "--points", "0,1 5,128", "--record", in}},
        {"the record is the output", {in, dir.File("x.png"), "--points", "0,1 5,128", "--record", dir.File("x.png")}},
        {"the record is the mask", {in, dir.File("x.png"), "--mask", mask, "--record", mask}},
        {"the record is the filter module", {in, dir.File("x.png"), "--points", "0,1 5,128", "--record", module}},
    };
    const std::vector<uint8_t> inBytes = ReadFileBytes(in), maskBytes = ReadFileBytes(mask),
                               scriptBytes = ReadFileBytes(script);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"apply"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Run(args);
        // A refusal of the command line itself, before any work.
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("name another"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFileBytes(in), inBytes);
        EXPECT_EQ(ReadFileBytes(mask), maskBytes);
        EXPECT_EQ(ReadFileBytes(script), scriptBytes);
        EXPECT_EQ(access(dir.File("x.png").c_str(), F_OK), -1);
    }
    // A settings file that is not ours is neither read nor replaced; the
    // run itself goes on.
    control.environment[0] = "WAVER_SETTINGS_FILE=" + in;
    const RunResult r = Run({"apply", in, dir.File("y.png"), "--points", "0,1 5,128"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("neither read nor"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(in), inBytes);
}

}  // namespace
