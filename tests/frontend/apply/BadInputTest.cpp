// Every kind of bad input gets a clear message and the exit code that means
// it, never a crash; the input stays as it was and no output appears.
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "host/PixelRoom.h"
#include "image/ImageIo.h"

namespace {

// Writes big-endian, the byte order of PNG: 16000 is 0x3E80 and becomes 00 00 3E 80. The vector is
// not grown, so the caller must pass an offset with four bytes left after it.
void PutU32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

// The offset of a chunk's length field, or 0.
size_t FindChunk(const std::vector<uint8_t> &png, const char *type) {
    // Chunks start after the 8-byte signature. The bound keeps both the length and the type read
    // below inside the file.
    for (size_t at = 8; at + 8 <= png.size();) {
        const uint32_t length = (uint32_t)png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
        if (memcmp(&png[at + 4], type, 4) == 0)
            return at;
        // Skips the length (4 bytes), the type (4), the data and the CRC (4). From IHDR at 8, with
        // its 13 bytes of data, the next chunk is at 8 + 12 + 13 = 33.
        at += 12 + length;
    }
    // 0 cannot be mistaken for a hit, as the search begins at 8.
    return 0;
}

void WriteText(const std::string &path, const std::string &text) {
    WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

TEST(BadInputTest, EachGetsItsMessage) {
    TempDir dir;
    const std::string in = dir.File("in.png"), out = dir.File("out.png");
    MakeTestImage(40, 30, 3, 1).write_to_file(in.c_str());
    MakeTestImage(41, 30, 1, 2).write_to_file(dir.File("mask41.png").c_str());
    WriteText(dir.File("mask-text.png"), "not a picture");
    std::vector<uint8_t> png = ReadFileBytes(in);
    std::vector<uint8_t> idat31 = png;
    const size_t idat = FindChunk(png, "IDAT");
    ASSERT_GT(idat, 0u);
    PutU32(idat31, idat, 0x80000010u);  // a length with bit 31 set
    WriteFileBytes(dir.File("idat31.png"), idat31);
    // A header that promises 16000 x 16000 RGBA and data that ends at once.
    std::vector<uint8_t> huge = png;
    PutU32(huge, 16, 16000);
    PutU32(huge, 20, 16000);
    huge[25] = 6;
    WriteFileBytes(dir.File("huge.png"), huge);
    WriteText(dir.File("deep.json"), "{\"event\":\"Wvr \",\"items\":{\"WvrP\":" +
                                         std::string(20000, '[') + std::string(20000, ']') + "}}");
    WriteText(dir.File("inf.json"), "{\"event\":\"Wvr \",\"items\":{\"WvrP\":[[1e400,0],[0,128]]}}");
    WriteText(dir.File("big.json"), "{\"event\":\"Wvr \",\"items\":{}}" + std::string(2 << 20, ' '));
    mkdir(dir.File("folder.png").c_str(), 0755);
    MakeTestImage(16384, 2, 3, 3).write_to_file(dir.File("wide.png").c_str());
    // A JPEG XL file with bytes zeroed inside its frame (its saver is one
    // of the library's modules).
    LoadLibraryModules();
    MakeTestImage(96, 64, 3, 4).write_to_file(dir.File("zeroed.jxl").c_str());
    std::vector<uint8_t> jxl = ReadFileBytes(dir.File("zeroed.jxl"));
    std::fill(jxl.begin() + (long)jxl.size() / 3, jxl.begin() + (long)jxl.size() / 3 + 64, 0);
    WriteFileBytes(dir.File("zeroed.jxl"), jxl);
    const std::string d = dir.path + "/";
    struct Case {
        const char *what;
        std::vector<std::string> args;  // IN and OUT stand for the files
        int exitCode;
        const char *message;
        size_t lines;  // the lines the run prints, where a case counts them
    } cases[] = {
        // libjxl printed a trace of up to 16 lines before the message.
        {"damaged JPEG XL", {d + "zeroed.jxl", "OUT", "--points", "0,1 9,128"}, 1, "zeroed.jxl: cannot be read", 1},
        {"missing input", {d + "none.png", "OUT"}, 1, "none.png: cannot open"},
        {"a folder as input", {d + "folder.png", "OUT"}, 1, "is a folder"},
        {"IDAT length with bit 31", {d + "idat31.png", "OUT"}, 1, "idat31.png: cannot be read"},
        {"huge and truncated", {d + "huge.png", "OUT"}, 1, "huge.png: cannot be read"},
        {"mask of another size", {"IN", "OUT", "--mask", d + "mask41.png"}, 1,
         "the mask " },
        {"mask that is no image", {"IN", "OUT", "--mask", d + "mask-text.png"}, 1, "the mask"},
        {"deeply nested script", {"IN", "OUT", "--script", d + "deep.json"}, 1, "deep.json"},
        {"1e400 in a script", {"IN", "OUT", "--script", d + "inf.json"}, 1, "inf.json"},
        {"oversized script", {"IN", "OUT", "--script", d + "big.json"}, 1, "at most"},
        {"selection of 2^32 + 1", {"IN", "OUT", "--select", "4294967297,0,1,1"}, 2, "--select wants"},
        {"selection outside", {"IN", "OUT", "--select", "30,0,20,10"}, 2, "reaches outside the 40 x 30 image"},
        {"output folder missing", {"IN", d + "none/out.png"}, 1, "does not exist"},
        // Refused with the command line, pointing at --out-dir (it said only
        // "has no extension" for a folder without a dot).
        {"output is a folder", {"IN", d + "folder.png"}, 2, "is a folder: to write into it, give it as --out-dir"},
        {"unknown output format", {"IN", d + "out.xyz"}, 2, "not a format this program writes"},
        {"a format that is only read", {"IN", d + "out.bmp"}, 2, "not a format this program writes"},
        {"no extension", {"IN", d + "out"}, 2, "has no extension"},
        {"a name too long for its temporary file", {"IN", d + std::string(240, 'n') + ".png"}, 2,
         "its name is too long for the temporary file"},
        {"wider than WebP", {d + "wide.png", d + "out.webp"}, 1, "a WebP image is at most 16383"},
        {"a script that cannot be read", {"IN", "OUT", "--script", d + "folder.png"}, 1, "folder.png"},
        {"trailing dot", {"IN", d + "out.png."}, 2, "not a format this program writes"},
        {"compression for PNG", {"IN", "OUT", "--compression", "lzw"}, 2, "--compression applies to TIFF"},
        {"quality for PNG", {"IN", "OUT", "--quality", "80"}, 2, "--quality applies to lossy"},
        {"quality out of range", {"IN", d + "out.jpg", "--quality", "101"}, 2, "--quality wants"},
        {"unknown option", {"IN", "OUT", "--fast"}, 2, "unknown option --fast"},
        {"one file", {"IN"}, 2, "takes one input and one output file"},
        {"script and points", {"IN", "OUT", "--script", d + "inf.json", "--points", "0,1 0,128"}, 2,
         "cannot be combined"},
    };
    const std::vector<uint8_t> before = ReadFileBytes(in);
    RunControl control;
    control.environment = {"WAVER_SETTINGS_FILE=" + dir.File("settings.bin"), "WINEDEBUG=-all",
                           "WAVER_SHM_DIR=" + dir.path};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"apply"};
        for (const std::string &a : c.args)
            args.push_back(a == "IN" ? in : a == "OUT" ? out : a);
        const RunResult r = RunWaver(args, &control);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.lines) {
            EXPECT_EQ((size_t)std::count(r.err.begin(), r.err.end(), '\n'), c.lines) << r.err;
        }
        EXPECT_EQ(r.err.find("Z:\\"), std::string::npos) << r.err;
        EXPECT_EQ(ReadFileBytes(in), before);
        EXPECT_EQ(access(out.c_str(), F_OK), -1);
    }
    for (const std::string &name : FolderEntries(dir.path))
        EXPECT_EQ(name.find("waver-"), std::string::npos) << name;
}

// libheif from 1.17 on (Debian 13) loads its encoders as plug-ins; one
// with none to load (an empty plug-in folder here) cannot write HEIC or
// AVIF, which libvips's saver found only with the pixels there.  Debian
// 12's has them built in and writes the file.
TEST(BadInputTest, AFormatWithoutItsEncoderIsRefusedByName) {
    TempDir dir;
    const std::string in = dir.File("in.png"), none = dir.File("no-plugins");
    MakeTestImage(40, 30, 3, 1).write_to_file(in.c_str());
    mkdir(none.c_str(), 0700);
    RunControl control;
    control.environment = {"WAVER_SETTINGS_FILE=" + dir.File("settings.bin"), "WINEDEBUG=-all",
                           "WAVER_SHM_DIR=" + dir.path, "LIBHEIF_PLUGIN_PATH=" + none};
    struct Case {
        const char *out;
        const char *codec;
    } cases[] = {{"out.heic", "no HEVC encoder for heic"}, {"out.avif", "no AV1 encoder for avif"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.out);
        const std::string out = dir.File(c.out);
        const RunResult r = RunWaver({"apply", in, out, "--points", "0,0 20,64 0,128", "--quiet"},
                                     &control);
        if (r.exitCode == 0) {
            // An ISO media file (the HEIF saver is a module of the library
            // that this test does not load).
            const std::vector<uint8_t> written = ReadFileBytes(out);
            ASSERT_GT(written.size(), 12u);
            EXPECT_EQ(std::string(written.begin() + 4, written.begin() + 8), "ftyp");
            continue;
        }
        EXPECT_NE(r.err.find(out + ": cannot be written: this system's libheif has " + c.codec),
                  std::string::npos) << r.err;
        EXPECT_NE(r.err.find("libheif-plugin-"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(access(out.c_str(), F_OK), -1);
    }
}

// The curve comes from --points, so the run does not depend on the kept settings and must succeed
// with a warning.
TEST(BadInputTest, AnOversizedSettingsFileIsLeftAlone) {
    TempDir dir;
    const std::string in = dir.File("in.png"), settings = dir.File("settings.bin");
    MakeTestImage(20, 20, 1, 1).write_to_file(in.c_str());
    // 700 MB without writing them: a sparse file.
    const int fd = open(settings.c_str(), O_WRONLY | O_CREAT, 0644);
    // Growing a file this way leaves a hole that reads as zeros: the size is 734,003,200 bytes,
    // yet hardly any disk space is used.
    ASSERT_EQ(ftruncate(fd, 700ll << 20), 0);
    close(fd);
    RunControl control;
    control.environment = {"WAVER_SETTINGS_FILE=" + settings, "WINEDEBUG=-all"};
    const RunResult r = RunWaver({"apply", in, dir.File("out.png"), "--points", "0,1 3,128"}, &control);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("not a settings file"), std::string::npos) << r.err;
    // A run that succeeds normally keeps its settings, so the unchanged size shows that this file
    // was not replaced.
    struct stat st;
    ASSERT_EQ(stat(settings.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 700ll << 20);
}

}  // namespace

namespace {

// Each case breaks the run at a different stage: the host, the shared pixels, the output. All must
// end with exit code 1 and leave no output, settings or temporary file.
TEST(BadInputTest, FullDisksAndACrashedHostLeaveNothing) {
    TempDir dir;
    const std::string in = dir.File("in.png");
    // 600 * 400 * 3 = 720,000 bytes of pixels, well over the 262,144 bytes of the small disk meant
    // for them.
    MakeTestImage(600, 400, 3, 1).write_to_file(in.c_str());
    // A host that greets and then dies, as a crashed one does.
    const std::string host = dir.File("dying-host.sh");
    // The case sets /bin/sh in the place of Wine, so this is run as a shell script and needs no
    // execute permission.
    WriteText(host, "printf 'hello 14\\n00000000 Waver\\n'; sleep 0.3; exit 70\n");
    // Declared after `dir` and therefore destroyed before it, as both lie inside that folder.
    SmallDisk shm(dir.File("shm"), "256k"), out(dir.File("out"), "64k");
    struct Case {
        const char *what;
        std::vector<std::string> environment;
        std::string output;
        const char *message;
        bool needsMount;
    } cases[] = {
        {"the host dies", {"WAVER_WINE=/bin/sh", "WAVER_HOST_PROGRAM=" + host}, dir.File("a.png"),
         "the Windows host", false},
        {"no room for the shared pixels", {"WAVER_SHM_DIR=" + shm.path}, dir.File("b.png"),
         "not enough room", true},
        {"no room for the output", {}, out.path + "/c.tif", "No space left on device", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Skips the case alone, not the test: the dying host needs no mount and is still checked
        // on machines that refuse one.
        if (c.needsMount && !(shm.mounted && out.mounted)) {
            fprintf(stderr, "skipping \"%s\": this machine does not let the test mount a tmpfs\n", c.what);
            continue;
        }
        RunControl control;
        control.environment = {"WAVER_SETTINGS_FILE=" + dir.File("settings.bin"), "WINEDEBUG=-all"};
        control.environment.insert(control.environment.end(), c.environment.begin(), c.environment.end());
        const RunResult r = RunWaver({"apply", in, c.output, "--points", "0,1 9,128"}, &control);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(access(c.output.c_str(), F_OK), -1);
        // Settings are kept from a successful run only. The cases share this path, so it has to be
        // absent after every one of them.
        EXPECT_EQ(access(dir.File("settings.bin").c_str(), F_OK), -1);
        // Temporary files may lie beside the output or among the shared pixels, hence all three
        // folders.
        for (const std::string &folder : {dir.path, shm.path, out.path})
            for (const std::string &name : FolderEntries(folder))
                EXPECT_EQ(name.find("waver-"), std::string::npos) << folder << "/" << name;
    }
}

}  // namespace

namespace {

// Fills the folder's file system to the last byte.
void FillUp(const std::string &folder) {
    // An ASSERT in a helper leaves only the helper, so after a failure here the calling test still
    // goes on, marked as failed.
    FILE *f = fopen((folder + "/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    static const char block[4096] = {};
    // A short count is the expected end of the loop: it means that the file system has no room
    // left.
    while (fwrite(block, 1, sizeof block, f) == sizeof block) {
    }
    fclose(f);
}

// The record is written after the images: once it cannot be, the run
// fails (it exited 0 before), its message says the images were written and
// the record not, and the full folder holds neither a record nor a
// temporary of one.
TEST(BadInputTest, ARecordThatCannotBeWrittenFailsTheRun) {
    TempDir dir;
    const std::string in = dir.File("in.png");
    MakeTestImage(60, 40, 3, 2).write_to_file(in.c_str());
    SmallDisk full(dir.File("full"), "64k");
    if (!full.mounted) {
        fprintf(stderr, "skipping: this machine does not let the test mount a tmpfs\n");
        return;
    }
    // Only the record goes to the full disk. The outputs and the settings lie in `dir`, so nothing
    // before the record can fail for want of space.
    FillUp(full.path);
    const std::string record = full.path + "/rec.json";
    // --out-dir wants a folder that exists already.
    mkdir(dir.File("batch").c_str(), 0700);
    const struct Case {
        const char *what;
        std::vector<std::string> args;
        // `output` is the image to find afterwards, `written` the start of the message: a single
        // run names its file, a batch gives a count.
        std::string output, written;
    } cases[] = {
        {"one file", {"apply", in, dir.File("out.png")}, dir.File("out.png"),
         dir.File("out.png") + " was written"},
        {"a batch", {"apply", "--out-dir", dir.File("batch"), in}, dir.File("batch/in.png"),
         "1 output was written"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunControl control;
        control.environment = {"WAVER_SETTINGS_FILE=" + dir.File("settings.bin"), "WINEDEBUG=-all"};
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--points", "0,1 9,128", "--record", record});
        const RunResult r = RunWaver(args, &control);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.written + ", but the record " + record + " was not: "),
                  std::string::npos) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
        // The image must be whole although the run failed; one that libvips cannot open throws
        // here and fails the test.
        EXPECT_EQ(vips::VImage::new_from_file(c.output.c_str()).width(), 60);
        // The exact list catches a leftover under whatever name, not just the usual temporary one.
        EXPECT_EQ(FolderEntries(full.path), std::vector<std::string>{"filler"});
    }
}

}  // namespace

namespace {

// A settings file of ours whose curve the filter cannot use, and a script
// whose index is outside the curve it plays back onto: each refused before
// the run, with the rule, and for the file its name and the way back.
TEST(BadInputTest, RefusedSettingsSayWhyAndWhere) {
    TempDir dir;
    const std::string in = dir.File("in.png"), settings = dir.File("settings.bin");
    MakeTestImage(40, 30, 3, 1).write_to_file(in.c_str());
    // 8 bytes of header and 408 of body. The last two header bytes hold the body's length, low
    // byte first: 408 is 0x198, stored as 98 01.
    std::vector<uint8_t> file(416, 0);
    const uint8_t header[] = {'W', 'V', 'R', 'S', 1, 0, 408 & 0xff, 408 >> 8};
    memcpy(file.data(), header, sizeof header);
    file[8 + 2] = 70;  // pointCount: 70 of at most 50
    // An index that lies within the curve, which leaves the count of points as the rule that is
    // broken.
    file[8 + 6] = 1;   // endIndex
    WriteFileBytes(settings, file);
    // The script sets an index but no points, so it is measured against the default curve, whose 2
    // points have the indices 0 and 1.
    WriteText(dir.File("index.json"), "{\"event\":\"Wvr \",\"items\":{\"WvrE\":5}}");
    RunControl control;
    control.environment = {"WAVER_SETTINGS_FILE=" + settings, "WINEDEBUG=-all"};
    // Neither points nor a script are given, so this run has to fall back on the damaged settings.
    RunResult r = RunWaver({"apply", in, dir.File("a.png")}, &control);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("the settings kept from the last run in " + settings +
                         " are damaged: the curve has 70 points; a curve has 2 to 50; delete " +
                         settings + " to go back"),
              std::string::npos)
        << r.err;
    // The message leaves the deleting to the user; the program must not touch the file itself.
    EXPECT_EQ(ReadFileBytes(settings), file);
    // Without the file the second run starts from the filter's default curve, which its message
    // has to name.
    unlink(settings.c_str());
    r = RunWaver({"apply", in, dir.File("b.png"), "--script", dir.File("index.json")}, &control);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(dir.File("index.json") + ": the last curve point index WvrE = 5 is "
                         "outside the list of 2 points of the filter's default curve"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(access(dir.File("a.png").c_str(), F_OK), -1);
    EXPECT_EQ(access(dir.File("b.png").c_str(), F_OK), -1);
}

}  // namespace

namespace {

// A failure whose cause is not the filter module's is told as what it is:
// a Wine prefix that cannot be written to, or whose file system is full
// (both used to read "the filter module may have ended it while it
// loaded"), and a script that gives "showDialog" twice (which, without a
// display, read as the missing display).
TEST(BadInputTest, MessagesNameTheRealCause) {
    TempDir dir;
    const std::string in = dir.File("in.png");
    MakeTestImage(40, 30, 3, 1).write_to_file(in.c_str());
    // A host that ends at once, as Wine does when it cannot use its prefix.
    const std::string host = dir.File("ending-host.sh");
    WriteText(host, "exit 1\n");
    SmallDisk full(dir.File("full"), "64k"), readOnly(dir.File("ro"), "64k");
    if (full.mounted) {
        mkdir((full.path + "/prefix").c_str(), 0700);
        FILE *f = fopen((full.path + "/filler").c_str(), "wb");
        static const char block[4096] = {};
        while (f && fwrite(block, 1, sizeof block, f) == sizeof block) {
        }
        if (f)
            fclose(f);
    }
    if (readOnly.mounted) {
        mkdir((readOnly.path + "/prefix").c_str(), 0700);
        mount(nullptr, readOnly.path.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
    }
    WriteText(dir.File("twice.json"), "{\"event\":\"Wvr \",\"showDialog\":false,\"showDialog\":true,"
                                     "\"items\":{\"WvrP\":[[0,1],[0,128]]}}");
    const std::vector<std::string> fake = {"WAVER_WINE=/bin/sh", "WAVER_HOST_PROGRAM=" + host};
    struct Case {
        const char *what;
        std::vector<std::string> environment;
        std::vector<std::string> settings;
        const char *message;
        bool needsMount;
    } cases[] = {
        {"a full prefix", {"WINEPREFIX=" + full.path + "/prefix"}, {"--points", "0,1 9,128"},
         "is on a file system that is full", true},
        {"a read-only prefix", {"WINEPREFIX=" + readOnly.path + "/prefix"},
         {"--points", "0,1 9,128"}, "cannot be written to (a read-only file system)", true},
        {"showDialog twice", {"DISPLAY="}, {"--script", dir.File("twice.json")},
         "the key \"showDialog\" appears twice", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsMount && !(full.mounted && readOnly.mounted)) {
            fprintf(stderr, "skipping \"%s\": this machine does not let the test mount a tmpfs\n", c.what);
            continue;
        }
        RunControl control;
        control.environment = {"WAVER_SETTINGS_FILE=" + dir.File("settings.bin"),
                               "WAVER_KEEP_HOST=0"};
        control.environment.insert(control.environment.end(), c.environment.begin(),
                                   c.environment.end());
        if (c.needsMount)
            control.environment.insert(control.environment.end(), fake.begin(), fake.end());
        std::vector<std::string> args = {"apply", in, dir.File("out.png")};
        args.insert(args.end(), c.settings.begin(), c.settings.end());
        const RunResult r = RunWaver(args, &control);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("the filter module may have ended it"), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// The room check counts what a streamed file really holds in the shared
// folder at its peak: a saver that keeps every row (WebP) holds the whole
// result beside the source's rows, so such a run that needs more than the
// folder has is refused at once by the check (it passed it and failed
// later, counted as one image), one just within the count is filtered, and
// a PNG, whose writer gives its rows back, is filtered from an image larger
// than the folder.  The sizes come from the same count the check makes.
TEST(BadInputTest, TheRoomCheckCountsTheStreamedPeak) {
    TempDir dir;
    SmallDisk shm(dir.File("shm"), "40m");
    if (!shm.mounted) {
        fprintf(stderr, "skipping: this machine does not let the test mount a tmpfs\n");
        return;
    }
    struct statvfs fs;
    ASSERT_EQ(statvfs(shm.path.c_str(), &fs), 0);
    const uint64_t room = (uint64_t)fs.f_bavail * fs.f_frsize;
    const int width = 1000, bands = 3;
    const auto Peak = [&](int height, bool kept) {
        PixelLayout l;
        l.width = width;
        l.height = height;
        l.bands = bands;
        l.destWhole = kept;
        l.areaBottom = height;
        return PeakPixelBytes(l);
    };
    // The tallest WebP that fits with a little room to spare (the run
    // folder's lock files), and the shortest that does not fit at all.
    int fits = 1, over = 1;
    while (Peak(fits + 1, true) + (256u << 10) <= room)
        ++fits;
    while (Peak(over, true) <= room)
        ++over;
    const int large = 16000;
    ASSERT_GT((uint64_t)width * large * bands, room);
    ASSERT_LT(Peak(large, false) + (256u << 10), room);
    // Counted once, the refused image would have passed.
    ASSERT_LT((uint64_t)width * over * bands, room);
    const struct Case {
        const char *what;
        int height;
        const char *suffix;
        bool written;
    } cases[] = {
        {"a WebP within the count", fits, ".webp", true},
        {"a WebP past the count, smaller than the folder", over, ".webp", false},
        {"a PNG larger than the folder", large, ".png", true},
        {"the same as WebP", large, ".webp", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + std::to_string(c.height) + " rows");
        const std::string in = dir.File("in-" + std::to_string(c.height) + ".tif");
        if (access(in.c_str(), F_OK) != 0)
            MakeTestImage(width, c.height, bands, 3).write_to_file(in.c_str());
        const std::string out = dir.File(std::string("out") + c.suffix);
        RunControl control;
        control.environment = {"WAVER_SHM_DIR=" + shm.path,
                               "WAVER_SETTINGS_FILE=" + dir.File("settings.bin")};
        const RunResult r = RunWaver({"apply", in, out, "--points", "0,1 9,128"}, &control);
        if (c.written) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            vips::VImage written = vips::VImage::new_from_file(out.c_str());
            EXPECT_EQ(written.height(), c.height);
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_NE(r.err.find("not enough room in the shared folder " + shm.path + " for its " +
                                 std::to_string(width) + " x " + std::to_string(c.height) +
                                 " pixels"),
                      std::string::npos) << r.err;
            EXPECT_EQ(access(out.c_str(), F_OK), -1);
        }
        unlink(out.c_str());
        EXPECT_EQ(FolderEntries(shm.path), std::vector<std::string>{}) << "left in the folder";
    }
}

}  // namespace
