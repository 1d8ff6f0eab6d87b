// `waver apply` in hostile surroundings: closed standard descriptors, a
// shared folder other users can write in, a locale that is not UTF-8 with
// names that are not ASCII, inputs and outputs that are not regular files,
// and a module that writes on the standard output.  Each run must filter
// exactly what it filters in a plain run, or be refused with a message.
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "TestSupport.h"
#include "host/PixelRoom.h"
#include "host/HostClient.h"

namespace {

class HostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        shm = dir.File("shm");
        mkdir(shm.c_str(), 0700);
        in = dir.File("in.png");
        MakeTestImage(64, 48, 3, 5).write_to_file(in.c_str());
        control.environment = {"WAVER_SETTINGS_FILE=" + dir.File("settings.bin"),
                               "WAVER_SHM_DIR=" + shm, "WINEDEBUG=-all"};
    }
    RunResult Run(const std::vector<std::string> &args) { return RunWaver(args, &control); }
    // The pixels a plain run writes for the input with these points.
    std::vector<uint8_t> Reference() {
        const std::string out = dir.File("reference.png");
        const RunResult r = Run({"apply", in, out, "--points", kPoints});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return PixelsOf(vips::VImage::new_from_file(out.c_str()));
    }
    std::vector<uint8_t> PixelsAt(const std::string &path) {
        return PixelsOf(vips::VImage::new_from_file(path.c_str()));
    }

    static constexpr const char *kPoints = "0,1 20,64 0,128";
    TempDir dir;
    std::string shm, in;
    RunControl control;
};

// A closed stdout or stderr must not become a pixel file's, the output's or
// a pipe's descriptor: the messages would land inside them.
TEST_F(HostileTest, ClosedStandardDescriptors) {
    const std::vector<uint8_t> expected = Reference();
    const struct {
        const char *what;
        std::vector<int> closed;
    } cases[] = {{"stdout closed", {1}}, {"stderr closed", {2}}, {"all three closed", {0, 1, 2}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.File("closed.png");
        unlink(out.c_str());
        unlink(dir.File("settings.bin").c_str());  // its absence makes a note on stderr
        control.closed = c.closed;
        const RunResult r = Run({"apply", in, out, "--points", kPoints});
        control.closed.clear();
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(PixelsAt(out), expected);
    }
}

// The shared folder: one in which another user could move the run's folder
// away and put a link in its place is refused before any work.
TEST_F(HostileTest, SharedFoldersOthersCouldChange) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    const std::string open = dir.File("open"), sticky = dir.File("sticky"), theirs = dir.File("theirs"),
                      colon = dir.File("a:b");
    for (const std::string &p : {open, sticky, theirs, colon})
        mkdir(p.c_str(), 0700);
    chmod(open.c_str(), 0777);
    chmod(sticky.c_str(), 01777);
    ASSERT_EQ(chown(theirs.c_str(), 12345, 12345), 0);
    const struct {
        std::string folder;
        int exitCode;
        const char *message;
    } cases[] = {
        {open, 1, "is writable by other users and has no sticky bit"},
        {theirs, 1, "belongs to another user"},
        {open + "/../sticky", 0, ""},
        {colon, 1, "cannot be handed to the Windows host"},
    };
    const std::vector<uint8_t> expected = Reference();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        control.environment[1] = "WAVER_SHM_DIR=" + c.folder;
        const std::string out = dir.File("shared.png");
        unlink(out.c_str());
        const RunResult r = Run({"apply", in, out, "--points", kPoints});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.exitCode == 0) {
            EXPECT_EQ(PixelsAt(out), expected);
        }
        EXPECT_EQ(FolderEntries(c.folder), std::vector<std::string>{});
    }
}

// In a sticky world-writable folder, another user who renames every
// entry of ours and plants links to a victim file in their place during
// the run achieves nothing: the run's folder is private and cannot be
// moved.
TEST_F(HostileTest, ASecondUserSwappingLinksChangesNothing) {
    if (geteuid() != 0 || access("/usr/sbin/useradd", X_OK) != 0)
        GTEST_SKIP() << "needs root and useradd for a second user";
    const char *user = "waverswap";
    const bool added = !getpwnam(user);
    if (added && system("/usr/sbin/useradd -M waverswap 2>/dev/null") != 0)
        GTEST_SKIP() << "cannot add a second user";
    const std::string sticky = dir.File("sticky"), victim = dir.File("victim");
    mkdir(sticky.c_str(), 01777);
    chmod(sticky.c_str(), 01777);
    chmod(dir.path.c_str(), 0755);
    WriteFileBytes(victim, std::vector<uint8_t>(64 * 48 * 3, 'v'));
    chmod(victim.c_str(), 0666);
    const std::vector<uint8_t> expected = Reference();
    control.environment[1] = "WAVER_SHM_DIR=" + sticky;
    const pid_t swapper = fork();
    if (swapper == 0) {
        const std::string loop = "while :; do for f in " + sticky + "/waver-* " + sticky +
                                 "/waver-*/*; do [ -e \"$f\" ] && mv -f \"$f\" \"$f.x\" 2>/dev/null "
                                 "&& ln -s " + victim + " \"$f\"; done; done";
        execl("/usr/sbin/runuser", "runuser", "-u", user, "--", "/bin/sh", "-c", loop.c_str(),
              (char *)nullptr);
        _exit(127);
    }
    const RunResult r = Run({"apply", in, dir.File("swapped.png"), "--points", kPoints});
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    system("pkill -KILL -u waverswap 2>/dev/null");
    // The machine is left with the users it had.
    if (added)
        system("/usr/sbin/userdel waverswap 2>/dev/null");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(PixelsAt(dir.File("swapped.png")), expected);
    EXPECT_EQ(ReadFileBytes(victim), std::vector<uint8_t>(64 * 48 * 3, 'v'));
}

// The kept settings hold defined bytes only (the point slots beyond the
// curve's are zero, though an earlier run used more of them) and are
// readable by the user alone.
TEST_F(HostileTest, TheSettingsFileHoldsNoStrayBytesAndIsPrivate) {
    const std::string settings = dir.File("settings.bin");
    ASSERT_EQ(Run({"apply", in, dir.File("a.png"), "--points", "0,1 5,30 -5,60 9,90 0,128"}).exitCode, 0);
    const RunResult r = Run({"apply", in, dir.File("b.png"), "--points", "0,1 7,128"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::vector<uint8_t> file = ReadFileBytes(settings);
    ASSERT_EQ(file.size(), 416u);
    const uint8_t *block = file.data() + 8;
    EXPECT_EQ(block[2] | block[3] << 8, 2);  // the point count
    for (int i = 2; i < 50; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::vector<uint8_t>(block + 8 + 4 * i, block + 12 + 4 * i),
                  std::vector<uint8_t>(4, 0));  // the value
        EXPECT_EQ(std::vector<uint8_t>(block + 208 + 4 * i, block + 212 + 4 * i),
                  std::vector<uint8_t>(4, 0));  // the time
    }
    struct stat st;
    ASSERT_EQ(stat(settings.c_str(), &st), 0);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0600u & ~mask);
}

// A module that prints a stray line and text that reads like the host's
// final answer, at every phase: the run filters as the plain module does.
TEST_F(HostileTest, AModuleThatPrintsOnStdoutCannotAnswer) {
    const std::vector<uint8_t> expected = Reference();
    const std::string out = dir.File("printing.png");
    const RunResult r = Run({"apply", in, out, "--points", kPoints, "--plugin",
                             WAVER_TEST_PLUGIN_DIR "/PrintingWaver.4kf"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("garbled"), std::string::npos) << r.err;
    EXPECT_EQ(PixelsAt(out), expected);
}

// LANG=C with names that are not ASCII: the host program, a module and
// the shared folder in a folder named "é".
TEST_F(HostileTest, NamesThatAreNotAsciiUnderTheCLocale) {
    const std::vector<uint8_t> expected = Reference();
    const std::string accented = dir.File("\xc3\xa9");
    mkdir(accented.c_str(), 0700);
    ASSERT_EQ(symlink(WAVER_TEST_PLUGIN_DIR "/../bin", (accented + "/bin").c_str()), 0);
    ASSERT_EQ(symlink(WAVER_TEST_PLUGIN_DIR "/../plugins", (accented + "/plugins").c_str()), 0);
    mkdir((accented + "/shm").c_str(), 0700);
    const struct {
        const char *what;
        std::string environment;
        std::vector<std::string> extra;
    } cases[] = {
        {"the host program", "WAVER_HOST_PROGRAM=" + accented + "/bin/waverhost.exe", {}},
        {"the module", "", {"--plugin", accented + "/plugins/Waver4K.4kf"}},
        {"the shared folder", "WAVER_SHM_DIR=" + accented + "/shm", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunControl local = control;
        local.environment.push_back("LANG=C");
        local.environment.push_back("LC_ALL=C");
        if (!c.environment.empty())
            local.environment.push_back(c.environment);
        const std::string out = dir.File("accented.png");
        unlink(out.c_str());
        std::vector<std::string> args = {"apply", in, out, "--points", kPoints};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const RunResult r = RunWaver(args, &local);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(PixelsAt(out), expected);
    }
}

// Inputs and outputs that are not regular files: refused at once or
// written as they are, never waited on or replaced.
TEST_F(HostileTest, FilesThatAreNotRegular) {
    const std::string fifo = dir.File("fifo.json"), nullLink = dir.File("record.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/null", nullLink.c_str()), 0);
    const struct {
        const char *what;
        std::vector<std::string> args;
        int exitCode;
        const char *message;
    } cases[] = {
        {"a FIFO as the script", {"--script", fifo}, 1, "a pipe (FIFO), not a regular file"},
        {"a record through a link to /dev/null", {"--points", kPoints, "--record", nullLink}, 0, ""},
        {"/dev/null as the record", {"--points", kPoints, "--record", "/dev/null"}, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"apply", in, dir.File("out.png")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult r = Run(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    struct stat st;
    ASSERT_EQ(lstat(nullLink.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// Whether a script opens the dialog is read from its JSON, however it is
// written: without a display such a run ends with exit 2 before Wine
// starts.
TEST_F(HostileTest, ADialogWithoutADisplayIsRefusedHoweverTheScriptSpellsIt) {
    const struct {
        const char *what;
        const char *script;
    } cases[] = {
        {"split across lines", "{\"event\": \"Wvr \",\n \"showDialog\"\n :\n true,\n \"items\": {}}"},
        {"with an escape", "{\"event\": \"Wvr \", \"show\\u0044ialog\": true, \"items\": {}}"},
    };
    RunControl local = control;
    local.environment.push_back("DISPLAY=");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string script = dir.File("dialog.json");
        WriteFileBytes(script, std::vector<uint8_t>(c.script, c.script + strlen(c.script)));
        const RunResult r = RunWaver({"apply", in, dir.File("out.png"), "--script", script}, &local);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("needs a display"), std::string::npos) << r.err;
    }
}

// A PNG whose header claims `side` x `side` RGBA pixels, with a valid
// header and almost no data.
void WriteClaimingPng(const std::string &path, uint32_t side) {
    std::vector<uint8_t> png = ReadFileBytes(path);
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            png[at + i] = (uint8_t)(v >> (24 - 8 * i));
    };
    put(16, side);
    put(20, side);
    png[25] = 6;
    put(29, (uint32_t)crc32(0, png.data() + 12, 17));
    WriteFileBytes(path, png);
}

// What an image's declared size needs is checked against the room in the
// shared folder before any of it is reserved, and a batch keeps its files
// in flight within that room: it waits for room instead of failing.
TEST_F(HostileTest, PixelsMustFitTheSharedFolder) {
    SmallDisk disk(dir.File("small"), "6m");
    if (!disk.mounted)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    control.environment[1] = "WAVER_SHM_DIR=" + disk.path;
    const std::string huge = dir.File("huge.png");
    MakeTestImage(8, 8, 4, 1).write_to_file(huge.c_str());
    WriteClaimingPng(huge, 32767);
    RunResult r = Run({"apply", huge, dir.File("huge-out.png"), "--points", kPoints});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    // A streamed PNG holds its rows between the decoder and the encoder
    // only (a few hundred MB), not the 4096 MB of the whole image.
    PixelLayout layout;
    layout.width = layout.height = layout.areaBottom = 32767;
    layout.bands = 4;
    const uint64_t need = PeakPixelBytes(layout);
    EXPECT_LT(need, 512ull << 20);
    EXPECT_NE(r.err.find("pixels: they need " + SizeText(need)), std::string::npos) << r.err;
    // Eight files of 1.4 MB each in flight would need twice the room.
    const std::string batch = dir.File("batch"), out = dir.File("batch-out");
    mkdir(batch.c_str(), 0700);
    mkdir(out.c_str(), 0700);
    std::vector<std::string> args = {"apply", "--out-dir", out, "--points", kPoints};
    for (int i = 0; i < 8; ++i) {
        args.push_back(batch + "/" + std::to_string(i) + ".png");
        MakeTestImage(600, 400, 3, (uint32_t)i).write_to_file(args.back().c_str());
    }
    r = Run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("8 of 8 files filtered, 0 failed"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(FolderEntries(disk.path), std::vector<std::string>{});
}

}  // namespace

namespace {

// Names as the user gave them: the user's own paths, never the Windows
// host's Z:\ form of them, and control characters escaped, so that a file
// name cannot rewrite the terminal.
TEST_F(HostileTest, MessagesShowNamesAsTheUserGaveThemAndEscaped) {
    const std::string empty = dir.File("no modules here");
    mkdir(empty.c_str(), 0700);
    RunResult r = Run({"apply", in, dir.File("out.png"), "--plugin", empty});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("no filter modules (*.4kf) in " + empty), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Z:\\"), std::string::npos) << r.err;

    const std::string odd = dir.File("line\nbreak\x1b[2Jclear.png");
    r = Run({"apply", odd, dir.File("out.png"), "--points", kPoints});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("line\\nbreak\\x1b[2Jclear.png"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    // Every message is one line.
    for (size_t at = r.err.find('\n'); at != std::string::npos && at + 1 < r.err.size();
         at = r.err.find('\n', at + 1))
        EXPECT_EQ(r.err.compare(at + 1, 7, "waver: "), 0) << r.err;
}

// A host that stops (SIGSTOP) while the front end waits for it is named in
// a note, and the run goes on once the host is continued.
TEST_F(HostileTest, AStoppedHostIsToldAndTheRunGoesOnWhenItContinues) {
    const std::vector<uint8_t> expected = Reference();
    std::atomic<bool> running(true);
    std::atomic<int> stopped(0);
    // The run's host is the waverhost.exe whose environment names this
    // test's shared folder.
    std::thread stopper([&] {
        while (running && !stopped) {
            for (pid_t pid : ProcessesNamed("waverhost.exe"))
                if (EnvironmentOf(pid).find("WAVER_SHM_DIR=" + shm) != std::string::npos &&
                    kill(pid, SIGSTOP) == 0) {
                    stopped = pid;
                    break;
                }
            usleep(2000);
        }
        // Well past the few seconds after which the front end tells.
        for (int i = 0; i < 60 && running; ++i)
            usleep(100000);
        if (stopped)
            kill(stopped, SIGCONT);
    });
    const RunResult r = Run({"apply", in, dir.File("stopped.png"), "--points", kPoints});
    running = false;
    stopper.join();
    ASSERT_NE(stopped.load(), 0) << "the host was never seen";
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("the Windows host does not answer: its process is stopped"),
              std::string::npos) << r.err;
    EXPECT_EQ(PixelsAt(dir.File("stopped.png")), expected);
}

// A host that takes its job and then sends nothing more (a filter module
// that hangs) is told after the same few seconds as a stopped one, naming it;
// the run waits on, and a stop signal ends it.
TEST(HostileHostTest, AHostThatHangsIsTold) {
    TempDir dir;
    MakeTestImage(64, 48, 3, 1).write_to_file(dir.File("in.png").c_str());
    // It opens the job's files, as the real host does before the filter
    // runs, and ends once its input does.  (A host that does not even take
    // the job is ended: KeptHostTest's silent hosts.)
    const std::string host = dir.File("hanging-host.sh");
    const std::string text =
        "printf 'hello 14\\n00000000 Waver\\n'; read -r line; printf 'opened 0\\n\\n'; "
        "cat >/dev/null\n";
    WriteFileBytes(host, std::vector<uint8_t>(text.begin(), text.end()));
    RunControl control;
    control.environment = {"WAVER_WINE=/bin/sh", "WAVER_HOST_PROGRAM=" + host,
                           "WAVER_SETTINGS_FILE=" + dir.File("settings.bin"), "WAVER_KEEP_HOST=0"};
    control.signal = SIGTERM;
    control.signalAfter = kStoppedNoteMs / 1000.0 + 2;
    const RunResult r =
        RunWaver({"apply", dir.File("in.png"), dir.File("out.png"), "--points", "0,1 20,64 0,128"},
                 &control);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("has not answered for 3 s: the filter module may hang"),
              std::string::npos) << r.err;
    EXPECT_EQ(access(dir.File("out.png").c_str(), F_OK), -1);
}

}  // namespace

namespace {

// Inputs of a batch that are not image files are each refused at once with
// what they are, and the others are filtered: a FIFO is not waited on.
TEST_F(HostileTest, ABatchRefusesInputsThatAreNotFilesAndGoesOn) {
    const std::string folder = dir.File("a folder.png"), fifo = dir.File("pipe.png");
    const std::string out = dir.File("out");
    mkdir(folder.c_str(), 0700);
    mkdir(out.c_str(), 0700);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const RunResult r = Run({"apply", "--out-dir", out, "--format", "png", "--points", kPoints,
                             folder, "/dev/zero", fifo, in});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(folder + ": is a folder, not an image file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/dev/zero: is a character device, not an image file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(fifo + ": is a pipe (FIFO), not an image file"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("has no extension"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("1 of 4 files filtered, 3 failed"), std::string::npos) << r.out;
    EXPECT_EQ(FolderEntries(out), std::vector<std::string>{"in.png"});
}

}  // namespace

namespace {

// The progress bar fits a narrow terminal: it is redrawn in place, never
// wrapped into a line per update.
TEST_F(HostileTest, TheProgressBarFitsANarrowTerminal) {
    const std::string big = dir.File("big.png");
    MakeTestImage(1500, 1000, 3, 6).write_to_file(big.c_str());
    for (int columns : {30, 12}) {
        SCOPED_TRACE(columns);
        control.terminal = true;
        control.columns = columns;
        const RunResult r = Run({"apply", big, dir.File("big-out.png"), "--points", kPoints});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.err.find('\r'), std::string::npos) << "no bar was drawn";
        EXPECT_LE(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
        // No line of it is wider than the terminal.
        size_t widest = 0, line = 0;
        for (char ch : r.err) {
            line = ch == '\r' || ch == '\n' ? 0 : line + 1;
            widest = std::max(widest, line);
        }
        EXPECT_LE(widest, (size_t)columns) << r.err;
    }
}

}  // namespace

namespace {

// A host that cannot start says why, and blames Wine only where Wine is
// what failed.
TEST_F(HostileTest, AHostThatCannotStartSaysWhy) {
    const struct {
        const char *what;
        std::string setting;
        const char *message;
    } cases[] = {
        {"TMPDIR missing", "TMPDIR=" + dir.File("no-such-folder"),
         "the Windows host did not start: TMPDIR ("},
        {"no Wine", "WAVER_WINE=" + dir.File("no-wine"), "cannot start the Windows host ("},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RunControl with = control;
        with.environment.push_back(c.setting);
        const RunResult r = RunWaver({"apply", in, dir.File("out.png"), "--points", kPoints}, &with);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.setting.rfind("TMPDIR", 0) == 0) {
            EXPECT_EQ(r.err.find("is Wine set up"), std::string::npos) << r.err;
        }
        EXPECT_EQ(access(dir.File("out.png").c_str(), F_OK), -1);
    }
}

}  // namespace
