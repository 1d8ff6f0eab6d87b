// A single file streams through decoding, filtering and encoding at once,
// and so does each file of a batch with no more files than the hosts it
// would start (at most 5).  A larger batch's files do not (each is decoded
// whole, then filtered, then encoded): it is the unstreamed run to compare
// with, and the same input and settings must give the same bytes.  A
// stream that breaks anywhere (a damaged file found halfway, a host that
// dies after some rows) leaves nothing behind.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

struct StreamTest : ::testing::Test {
    TempDir dir;
    std::string shm = dir.File("shm");
    void SetUp() override { mkdir(shm.c_str(), 0700); }

    // Runs `program` (the built front end unless given).
    RunResult Run(std::vector<std::string> args, std::vector<std::string> environment = {},
                  const std::string &program = WAVER_FRONTEND_PROGRAM) {
        RunControl control;
        control.program = program;
        control.environment = {"WAVER_SETTINGS_FILE=" + dir.File("settings.bin"),
                               "WAVER_SHM_DIR=" + shm, "WINEDEBUG=-all"};
        control.environment.insert(control.environment.end(), environment.begin(),
                                   environment.end());
        args.insert(args.begin(), "apply");
        return RunWaver(args, &control);
    }

    // Nothing of a failed run is left: no output, no temporary beside it,
    // no pixel file, no settings.
    void ExpectNothingLeft(const std::string &out) {
        EXPECT_EQ(access(out.c_str(), F_OK), -1) << out;
        EXPECT_EQ(FolderEntries(shm), std::vector<std::string>{});
        EXPECT_EQ(access(dir.File("settings.bin").c_str(), F_OK), -1);
        for (const std::string &name : FolderEntries(dir.path))
            EXPECT_EQ(name.find(".waver-"), std::string::npos) << name;
    }
};

TEST_F(StreamTest, TheStreamWritesWhatABatchWrites) {
    MakeTestImage(1800, 1200, 3, 1).write_to_file(dir.File("rgb.png").c_str());
    MakeTestImage(1800, 1200, 3, 2).write_to_file(dir.File("photo.jpg").c_str());
    MakeTestImage(1500, 1000, 1, 3).write_to_file(dir.File("grey.tif").c_str());
    MakeTestImage(900, 700, 4, 4).write_to_file(dir.File("rgba.png").c_str());
    MakeTestImage(1800, 1200, 1, 5).write_to_file(dir.File("mask.png").c_str());
    const std::string curve = "0,1 24,32 -24,96 0,128";
    struct Case {
        const char *what;
        const char *input;
        const char *format;  // the output's extension
        std::vector<std::string> options;
    } cases[] = {
        {"PNG to PNG", "rgb.png", "png", {}},
        {"JPEG to JPEG at a quality", "photo.jpg", "jpg", {"--quality", "80"}},
        {"grey TIFF to TIFF, a selection low in the image", "grey.tif", "tif",
         {"--select", "100,850,1200,140"}},
        {"PNG to deflate TIFF through a mask", "rgb.png", "tif",
         {"--mask", dir.File("mask.png"), "--compression", "deflate"}},
        {"RGBA to WebP, repeated edges", "rgba.png", "webp", {"--edge", "repeat"}},
        {"JPEG to PNG, a selection at the top", "photo.jpg", "png", {"--select", "0,0,1800,37"}},
        {"grey TIFF to GIF", "grey.tif", "gif", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string in = dir.File(c.input);
        const std::string stem = std::string(c.input).substr(0, std::string(c.input).find('.'));
        const std::string streamed = dir.File(std::string("streamed.") + c.format);
        std::vector<std::string> args = {in, streamed, "--points", curve};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = Run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // A batch of one streams too.
        const std::string oneDir = dir.File("one");
        mkdir(oneDir.c_str(), 0755);
        args = {"--out-dir", oneDir, "--format", c.format, in, "--points", curve};
        args.insert(args.end(), c.options.begin(), c.options.end());
        r = Run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Five copies besides make a batch too large to stream.
        const std::string batchDir = dir.File("batch");
        mkdir(batchDir.c_str(), 0755);
        args = {"--out-dir", batchDir, "--format", c.format, in, "--points", curve};
        for (int k = 0; k < 5; ++k) {
            const std::string copy = dir.File("copy" + std::to_string(k) + "-" + c.input);
            WriteFileBytes(copy, ReadFileBytes(in));
            args.push_back(copy);
        }
        args.insert(args.end(), c.options.begin(), c.options.end());
        r = Run(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        const std::string batched = batchDir + "/" + stem + "." + c.format;
        const std::string single = oneDir + "/" + stem + "." + c.format;
        EXPECT_TRUE(ReadFileBytes(streamed) == ReadFileBytes(batched))
            << streamed << " and " << batched << " differ";
        EXPECT_TRUE(ReadFileBytes(single) == ReadFileBytes(batched))
            << single << " and " << batched << " differ";
        for (const std::string &d : {oneDir, batchDir}) {
            for (const std::string &name : FolderEntries(d))
                unlink((d + "/" + name).c_str());
        }
        unlink(streamed.c_str());
    }
}

// Two files of a batch stream at once, each on a host of its own (the
// path a machine of 6 cores or more takes; the test gives the batch its two
// hosts on any machine, a 2-core one too): each gives what it gives alone.
// With a script the second waits for the first one's answer, whose
// settings it is sent.
TEST_F(StreamTest, ASmallBatchWritesWhatEachFileWritesAlone) {
    MakeTestImage(1600, 1000, 3, 8).write_to_file(dir.File("a.png").c_str());
    MakeTestImage(700, 1300, 3, 9).write_to_file(dir.File("b.jpg").c_str());
    const std::vector<std::vector<std::string>> settings = {
        {"--points", "0,1 30,40 -10,127", "--edge", "repeat"},
        {"--script", std::string(WAVER_SOURCE_ROOT) + "/samples/wave.json"},
    };
    for (const std::vector<std::string> &how : settings) {
        SCOPED_TRACE(how[0]);
        const std::string outDir = dir.File("out");
        mkdir(outDir.c_str(), 0755);
        std::vector<std::string> args = {"--out-dir", outDir, dir.File("a.png"), dir.File("b.jpg")};
        args.insert(args.end(), how.begin(), how.end());
        RunResult r = Run(args, {"WAVER_TEST_BATCH_HOSTS=2"}, WAVER_FIXED_HOSTS_PROGRAM);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find("waver-fixed-hosts: path stream-each, 2 hosts"), std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("2 of 2 files filtered, 0 failed"), std::string::npos) << r.out;
        for (const char *name : {"a.png", "b.jpg"}) {
            SCOPED_TRACE(name);
            const std::string alone = dir.File(std::string("alone-") + name);
            args = {dir.File(name), alone};
            args.insert(args.end(), how.begin(), how.end());
            r = Run(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(ReadFileBytes(alone) == ReadFileBytes(outDir + "/" + name));
            unlink((outDir + "/" + name).c_str());
        }
    }
}

TEST_F(StreamTest, AFileDamagedHalfwayStopsEveryStage) {
    // Large enough that the filter and the encoder are under way when the
    // decoder reaches the damage.
    const vips::VImage image = MakeTestImage(2400, 1800, 3, 6);
    for (const char *format : {"png", "jpg", "tif"}) {
        SCOPED_TRACE(format);
        const std::string whole = dir.File(std::string("whole.") + format);
        image.write_to_file(whole.c_str());
        std::vector<uint8_t> bytes = ReadFileBytes(whole);
        bytes.resize(bytes.size() * 6 / 10);
        const std::string in = dir.File(std::string("cut.") + format);
        WriteFileBytes(in, bytes);
        const std::string out = dir.File(std::string("out.") + format);
        RunResult r = Run({in, out, "--points", "0,1 20,64 0,128"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(in + ": cannot be read"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("was not written"), std::string::npos) << r.err;
        ExpectNothingLeft(out);
        // As the file of a batch of one, which streams too.
        const std::string outDir = dir.File("out");
        mkdir(outDir.c_str(), 0755);
        r = Run({"--out-dir", outDir, in, "--points", "0,1 20,64 0,128"});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(in + ": cannot be read"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("0 of 1 files filtered, 1 failed"), std::string::npos) << r.out;
        EXPECT_EQ(FolderEntries(outDir), std::vector<std::string>{});
        ExpectNothingLeft(outDir + "/cut." + format);
        rmdir(outDir.c_str());
    }
}

TEST_F(StreamTest, AHostThatDiesAfterSomeRowsLeavesNothing) {
    const std::string in = dir.File("in.png");
    MakeTestImage(1200, 900, 3, 7).write_to_file(in.c_str());
    // A host that greets, takes rows, finishes some (so that the encoder
    // has begun) and dies as a crashed one does.
    const std::string host = dir.File("dying-host.sh");
    const std::string text =
        "printf 'hello 14\\n00000000 Waver\\n'; sleep 0.2\n"
        "printf 'need 4\\n0 64\\n'; sleep 0.2\n"
        "printf 'finished 2\\n64\\n'; printf 'need 6\\n64 128\\n'; sleep 0.3; exit 70\n";
    WriteFileBytes(host, std::vector<uint8_t>(text.begin(), text.end()));
    for (const char *format : {"png", "jpg"}) {
        SCOPED_TRACE(format);
        const std::string out = dir.File(std::string("out.") + format);
        const RunResult r = Run({in, out, "--points", "0,1 9,128"},
                                {"WAVER_WINE=/bin/sh", "WAVER_HOST_PROGRAM=" + host});
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("the Windows host crashed"), std::string::npos) << r.err;
        ExpectNothingLeft(out);
    }
}

}  // namespace
