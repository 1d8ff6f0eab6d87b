// Batches: `waver apply --out-dir DIR IN...` filters every file with the
// same settings through a few hosts, goes on past a file that fails, and
// never writes over an input.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "TestSupport.h"

using vips::VImage;

namespace {

class BatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        out = dir.File("out");
        mkdir(out.c_str(), 0755);
        control.environment = {"WAVER_SETTINGS_FILE=" + dir.File("settings.bin"), "WINEDEBUG=-all",
                               "WAVER_SHM_DIR=" + dir.path};
    }
    std::string Input(const std::string &name, int w, int h, uint32_t seed) {
        const std::string path = dir.File(name);
        MakeTestImage(w, h, 3, seed).write_to_file(path.c_str());
        return path;
    }
    RunResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), "apply");
        return RunWaver(args, &control);
    }
    void ExpectNoLeftovers() {
        for (const std::string &folder : {dir.path, out})
            for (const std::string &name : FolderEntries(folder))
                EXPECT_EQ(name.find("waver-"), std::string::npos) << folder << "/" << name;
    }
    TempDir dir;
    std::string out;
    RunControl control;
};

const char kCurve[] = "0,1 20,64 -10,100 0,128";

TEST_F(BatchTest, AMixOfFormatsWithADamagedFileInTheMiddle) {
    const std::string a = Input("a.png", 90, 60, 1), c = Input("c.tif", 70, 50, 3),
                      d = Input("d.webp", 64, 64, 4);
    const std::string b = dir.File("b.jpg");
    WriteFileBytes(b, {0xff, 0xd8, 0xff, 0xe0, 0, 16, 'J', 'F', 'I', 'F'});  // a JPEG cut short
    const RunResult r = Run({"--points", kCurve, "--out-dir", out, a, b, c, d});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(b + ": cannot be read"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("3 of 4 files filtered, 1 failed"), std::string::npos) << r.out;
    EXPECT_EQ(access((out + "/b.jpg").c_str(), F_OK), -1);
    // Each output is what a run of its own makes.
    for (const std::string &in : {a, c}) {
        SCOPED_TRACE(in);
        const std::string name = in.substr(in.find_last_of('/') + 1);
        const RunResult single = Run({in, dir.File("single-" + name), "--points", kCurve, "--quiet"});
        ASSERT_EQ(single.exitCode, 0) << single.err;
        EXPECT_EQ(PixelsOf(VImage::new_from_file((out + "/" + name).c_str())),
                  PixelsOf(VImage::new_from_file(dir.File("single-" + name).c_str())));
    }
    EXPECT_EQ(VImage::new_from_file((out + "/d.webp").c_str()).width(), 64);
    ExpectNoLeftovers();
}

TEST_F(BatchTest, FormatAndOutputFolders) {
    const std::string a = Input("a.png", 40, 30, 1), b = Input("b.tif", 40, 30, 2);
    RunResult r = Run({"--points", kCurve, "--out-dir", out, "--format", "jpg", a, b});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(VImage::new_from_file((out + "/a.jpg").c_str()).width(), 40);
    EXPECT_EQ(VImage::new_from_file((out + "/b.jpg").c_str()).width(), 40);

    // A format this program does not write is the command's fault.
    r = Run({"--points", kCurve, "--out-dir", out, "--format", "bmp", a, b});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("is not a format this program writes"), std::string::npos) << r.err;

    r = Run({"--points", kCurve, "--out-dir", dir.File("none"), a});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is not a folder"), std::string::npos) << r.err;
    r = Run({"--points", kCurve, "--out-dir", a, a});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("is not a folder"), std::string::npos) << r.err;
    ExpectNoLeftovers();
}

// The outputs of a batch in its inputs' own folder, in their own format,
// would be the inputs: the command is refused (exit 2, as for a single
// file), and every input stays as it was.  Two inputs of one name would
// share an output: the second is refused, and its message does not say the
// output was not written (it was, for the first).
TEST_F(BatchTest, OutputsNeverOverwriteInputsOrEachOther) {
    const std::string a = Input("a.png", 40, 30, 1), b = Input("b.png", 40, 30, 2);
    mkdir(dir.File("other").c_str(), 0755);
    const std::string otherA = dir.File("other/a.png");
    MakeTestImage(40, 30, 3, 9).write_to_file(otherA.c_str());
    const std::vector<uint8_t> aBytes = ReadFileBytes(a), bBytes = ReadFileBytes(b);
    RunResult r = Run({"--points", kCurve, "--out-dir", dir.path, a, b});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("would replace the input"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFileBytes(a), aBytes);
    EXPECT_EQ(ReadFileBytes(b), bBytes);

    r = Run({"--points", kCurve, "--out-dir", out, a, otherA});
    EXPECT_EQ(r.exitCode, 1);
    // The message names the refused input and the one that keeps the name.
    EXPECT_NE(r.err.find(otherA + ": its output " + out + "/a.png is the output of " + a + " too"),
              std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("was not written"), std::string::npos) << r.err;
    EXPECT_EQ(PixelsOf(VImage::new_from_file((out + "/a.png").c_str())).size(), 40u * 30 * 3);

    // An input that cannot be read leaves its output's name to the next:
    // both were refused, the second as the first's.
    const std::string kml = dir.File("other/a.kml");
    WriteFileBytes(kml, {'<', 'k', 'm', 'l', '>'});
    unlink((out + "/a.png").c_str());
    r = Run({"--points", kCurve, "--out-dir", out, "--format", "png", kml, otherA});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(kml + ": not an image"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("1 of 2 files filtered, 1 failed"), std::string::npos) << r.out;
    // otherA's is the output: colour, where the first a.png was grey.
    EXPECT_EQ(VImage::new_from_file((out + "/a.png").c_str()).bands(), 3);
    ExpectNoLeftovers();
}

// Files of one size share the pixel files and the hosts of a batch one
// after the other: each output must still be its own input's.  The same
// batch in the reverse order must give the same outputs, and single runs
// the same as both.
TEST_F(BatchTest, FilesOfOneSizeKeepTheirOwnPixels) {
    std::vector<std::string> inputs;
    for (int i = 0; i < 10; ++i)
        inputs.push_back(Input("s" + std::to_string(i) + ".png", 48, 40, (uint32_t)(10 + i)));
    // A damaged file among them leaves its pixel files half written.
    const std::string damaged = dir.File("s5.png");
    std::vector<uint8_t> bytes = ReadFileBytes(damaged);
    bytes.resize(bytes.size() / 2);
    WriteFileBytes(damaged, bytes);
    const std::string back = dir.File("back");
    mkdir(back.c_str(), 0755);
    std::vector<std::string> forward = {"--points", kCurve, "--quiet", "--out-dir", out};
    std::vector<std::string> reverse = {"--points", kCurve, "--quiet", "--out-dir", back};
    forward.insert(forward.end(), inputs.begin(), inputs.end());
    reverse.insert(reverse.end(), inputs.rbegin(), inputs.rend());
    RunResult r = Run(forward);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.out.find("9 of 10 files filtered, 1 failed"), std::string::npos) << r.out;
    r = Run(reverse);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    for (int i = 0; i < 10; ++i) {
        if (i == 5)
            continue;
        const std::string name = "/s" + std::to_string(i) + ".png";
        SCOPED_TRACE(name);
        EXPECT_EQ(PixelsOf(VImage::new_from_file((out + name).c_str())),
                  PixelsOf(VImage::new_from_file((back + name).c_str())));
    }
    for (int i : {0, 9}) {
        const std::string single = dir.File("single" + std::to_string(i) + ".png");
        r = Run({inputs[i], single, "--points", kCurve, "--quiet"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(PixelsOf(VImage::new_from_file(single.c_str())),
                  PixelsOf(VImage::new_from_file((out + "/s" + std::to_string(i) + ".png").c_str())));
    }
    ExpectNoLeftovers();
}

// A host that dies in a batch fails the file it had; the other hosts
// filter the rest, and no file goes unreported.  One host of the batch
// (the first to start) greets and dies on its first job, as a crashed one
// does; the others are real.
TEST_F(BatchTest, AHostThatDiesFailsOnlyItsFile) {
    const std::string starts = dir.File("starts"), marker = dir.File("dead");
    const std::string host = dir.File("sometimes-dying-host.sh");
    const std::string script =
        "echo >> '" + starts + "'\n" +
        "if mkdir '" + marker + "' 2>/dev/null; then\n" +
        "  printf 'hello 14\\n00000000 Waver\\n'; head -c 1 >/dev/null; exit 70\n" +
        "fi\n" +
        "exec wine '" + std::string(WAVER_HOST_PROGRAM) + "' \"$@\"\n";
    WriteFileBytes(host, std::vector<uint8_t>(script.begin(), script.end()));
    control.environment.push_back("WAVER_WINE=/bin/sh");
    control.environment.push_back("WAVER_HOST_PROGRAM=" + host);
    std::vector<std::string> args = {"--points", kCurve, "--quiet", "--out-dir", out};
    const int files = 6;
    for (int i = 0; i < files; ++i)
        args.push_back(Input("h" + std::to_string(i) + ".png", 48, 40, (uint32_t)(30 + i)));
    const RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const size_t hosts = ReadFileBytes(starts).size();
    ASSERT_GE(hosts, 1u);
    // With one host there is no other to go on with.
    const int failed = hosts > 1 ? 1 : files;
    EXPECT_NE(r.out.find(std::to_string(files - failed) + " of 6 files filtered, " +
                         std::to_string(failed) + " failed"),
              std::string::npos)
        << r.out << r.err;
    size_t crashed = 0;
    for (size_t at = r.err.find("the Windows host crashed"); at != std::string::npos;
         at = r.err.find("the Windows host crashed", at + 1))
        ++crashed;
    EXPECT_EQ(crashed, (size_t)failed) << r.err;
    EXPECT_EQ(FolderEntries(out).size(), (size_t)(files - failed));
    ExpectNoLeftovers();
}

// Ctrl-C in the middle: the batch stops after the files under way, the
// files written so far are whole, and nothing else is left.
TEST_F(BatchTest, CtrlCInTheMiddle) {
    std::vector<std::string> args = {"--points", kCurve, "--out-dir", out};
    const int files = 12;
    for (int i = 0; i < files; ++i)
        args.push_back(Input("p" + std::to_string(i) + ".png", 1500, 1000, (uint32_t)i));
    control.signal = SIGINT;
    control.signalAtOutput = "wrote ";
    const RunResult r = Run(args);
    ASSERT_GE(control.signalSeconds, 0) << r.out << r.err;
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_LT(r.seconds - control.signalSeconds, 1.5);
    EXPECT_NE(r.out.find("; stopped"), std::string::npos) << r.out;
    const std::vector<std::string> written = FolderEntries(out);
    EXPECT_GE(written.size(), 1u);
    EXPECT_LT(written.size(), (size_t)files);
    for (const std::string &name : written)
        EXPECT_EQ(VImage::new_from_file((out + "/" + name).c_str()).width(), 1500) << name;
    ExpectNoLeftovers();
}

// The library keeps one error buffer for the process: in a batch, 55 of
// 171 failing files said "no reason given" or gave another file's reason.
// Each file's message in a batch is the one it gets when read on its own.
TEST_F(BatchTest, EachFailingFileGetsItsOwnReason) {
    const VImage made = MakeTestImage(160, 120, 3, 7);
    const auto Saved = [&](const char *ext) {
        const std::string path = dir.File(std::string("whole") + ext);
        made.write_to_file(path.c_str());
        return ReadFileBytes(path);
    };
    const auto Cut = [](std::vector<uint8_t> bytes, double keep) {
        bytes.resize((size_t)(bytes.size() * keep));
        return bytes;
    };
    std::vector<uint8_t> endedJpeg = Cut(Saved(".jpg"), 0.5);
    endedJpeg.insert(endedJpeg.end(), {0xff, 0xd9});
    const std::string ascii = "P2\n4 3\n255\n1 2 3 4\n5 6 7 8\n9\n";
    // (No cut TIFF: ImageMagick reads one whose directory is lost, and what
    // its libtiff says depends on which loaders the process used before.)
    const struct Kind {
        const char *ext;
        std::vector<uint8_t> bytes;
    } kinds[] = {
        {".png", Cut(Saved(".png"), 0.5)},
        {".jpg", endedJpeg},
        {".webp", Cut(Saved(".webp"), 0.6)},
        {".pgm", std::vector<uint8_t>(ascii.begin(), ascii.end())},
        {".txt", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}},
    };
    std::vector<std::string> args = {"--points", kCurve, "--out-dir", out, "--format", "png"};
    std::vector<std::pair<std::string, std::string>> expected;  // path, its message on its own
    for (int copy = 0; copy < 4; ++copy) {
        args.push_back(Input("good" + std::to_string(copy) + ".png", 64, 48, (uint32_t)copy));
        for (const Kind &k : kinds) {
            const std::string stem = "bad" + std::to_string(copy) + "-" + (k.ext + 1);
            const std::string path = dir.File(stem + k.ext);
            WriteFileBytes(path, k.bytes);
            args.push_back(path);
            if (copy > 0) {
                // The first copy's message, of this copy's file.
                std::string message = expected[expected.size() - sizeof kinds / sizeof kinds[0]].second;
                const std::string first = "bad0-" + std::string(k.ext + 1);
                for (size_t at; (at = message.find(first)) != std::string::npos;)
                    message.replace(at, first.size(), stem);
                expected.emplace_back(path, message);
                continue;
            }
            const std::string single = dir.File(stem + "-alone.png");
            const RunResult alone = Run({path, single, "--points", kCurve, "--quiet"});
            ASSERT_EQ(alone.exitCode, 1) << alone.err;
            const std::string prefix = "waver: ", suffix = "; " + single + " was not written\n";
            ASSERT_EQ(alone.err.compare(0, prefix.size(), prefix), 0) << alone.err;
            ASSERT_GT(alone.err.size(), prefix.size() + suffix.size()) << alone.err;
            ASSERT_EQ(alone.err.substr(alone.err.size() - suffix.size()), suffix) << alone.err;
            expected.emplace_back(path, alone.err.substr(prefix.size(), alone.err.size() - prefix.size() - suffix.size()));
        }
    }
    const RunResult r = Run(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err.find("no reason given"), std::string::npos) << r.err;
    for (const auto &e : expected) {
        SCOPED_TRACE(e.first);
        EXPECT_NE(r.err.find(e.second), std::string::npos) << e.second << "\nin:\n" << r.err;
    }
}

}  // namespace

namespace {

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A file on which the filter module hangs holds up no other file of its
// batch, on either path a batch takes: the other hosts filter the rest
// (with a script too, where the others waited for the first file's answer,
// and the hanging file is the first), the note names the hanging file, and
// the batch waits on for it until a stop ends it with exit 3, the other
// outputs whole and its own not written.  The module is the filter with an
// entry point that never returns for an area 77 pixels wide.
TEST_F(BatchTest, AFileWhoseModuleHangsHoldsUpNoOther) {
    const std::string script = WAVER_SOURCE_ROOT "/samples/wave.json";
    const std::string hanging = Input("hangs.png", 77, 30, 5);
    std::vector<std::string> others;
    for (int i = 0; i < 4; ++i)
        others.push_back(Input("o" + std::to_string(i) + ".png", 64, 48, (uint32_t)(40 + i)));
    const std::string reference = dir.File("reference");
    mkdir(reference.c_str(), 0755);
    std::vector<std::string> args = {"--script", script, "--quiet", "--out-dir", reference};
    args.insert(args.end(), others.begin(), others.end());
    ASSERT_EQ(Run(args).exitCode, 0);
    const struct Case {
        const char *path;
        const char *hosts;
    } cases[] = {{"stream-each", "5"}, {"batch-stages", "2"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        RunControl run = control;
        run.program = WAVER_FIXED_HOSTS_PROGRAM;
        run.environment.push_back(std::string("WAVER_TEST_BATCH_HOSTS=") + c.hosts);
        run.signal = SIGTERM;
        // Once the others are written and the note is out; at the latest
        // after half a minute, for a batch that is held up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        run.signalWhen = [&](const RunResult &so) {
            return (Count(so.out, "wrote ") == others.size() &&
                    so.err.find("the filter module may hang") != std::string::npos) ||
                   std::chrono::steady_clock::now() > deadline;
        };
        args = {"apply", "--script", script, "--quiet", "--plugin",
                WAVER_TEST_PLUGIN_DIR "/HangingWaver.4kf", "--out-dir", out, hanging};
        args.insert(args.end(), others.begin(), others.end());
        const RunResult r = RunWaver(args, &run);
        EXPECT_NE(r.err.find(std::string("path ") + c.path), std::string::npos) << r.err;
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find(hanging + ": the Windows host (process "), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("4 of 5 files filtered, 1 failed; stopped"), std::string::npos)
            << r.out;
        EXPECT_EQ(FolderEntries(out).size(), others.size());
        for (const std::string &name : FolderEntries(reference))
            EXPECT_EQ(PixelsOf(VImage::new_from_file((out + "/" + name).c_str())),
                      PixelsOf(VImage::new_from_file((reference + "/" + name).c_str())))
                << name;
        ExpectNoLeftovers();
        for (const std::string &name : FolderEntries(out))
            unlink((out + "/" + name).c_str());
    }
}

}  // namespace
