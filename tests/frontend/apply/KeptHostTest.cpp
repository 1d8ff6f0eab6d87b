// A run that opened no window leaves a keeper with a host ready for the
// next command; the next run with the same host takes it over, a host
// that died is not taken, how a taken host ended reaches the run, and no
// keeper stays longer than its few seconds.  (The other tests run with
// keeping off.)
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "host/KeptHost.h"

namespace {

std::string ReadText(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::vector<pid_t> Processes() {
    std::vector<pid_t> found;
    for (const std::string &name : FolderEntries("/proc"))
        if (name.find_first_not_of("0123456789") == std::string::npos)
            found.push_back((pid_t)std::stoi(name));
    return found;
}

// The keepers (`waver-keeper ...`) that a test's runs left: their
// environment holds `mark`.
std::vector<pid_t> Keepers(const std::string &mark) {
    std::vector<pid_t> found;
    for (pid_t p : Processes()) {
        const std::string command = ReadText("/proc/" + std::to_string(p) + "/cmdline");
        const std::string program = command.substr(0, command.find('\0'));
        if (program.size() < 13 || program.compare(program.size() - 13, 13, "/waver-keeper") != 0)
            continue;
        const std::string environment = ReadText("/proc/" + std::to_string(p) + "/environ");
        if (environment.find(std::string("\0") + mark + '\0') != std::string::npos)
            found.push_back(p);
    }
    return found;
}

// The keeper's name is taken: one of its sockets is listed under it.
bool Listening(pid_t keeper) {
    std::vector<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(keeper) + "/fd";
    for (const std::string &fd : FolderEntries(fds)) {
        char target[128] = {};
        if (readlink((fds + "/" + fd).c_str(), target, sizeof target - 1) > 0 &&
            strncmp(target, "socket:[", 8) == 0)
            inodes.push_back(std::string(target + 8, strcspn(target + 8, "]")));
    }
    std::ifstream table("/proc/net/unix");
    const std::string name = "@waver-kept-host-" + std::to_string(getuid()) + "-";
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
        if (path.compare(0, name.size(), name) == 0)
            for (const std::string &i : inodes)
                if (i == inode)
                    return true;
    }
    return false;
}

// The children of a process.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> found;
    for (pid_t p : Processes()) {
        // "PID (NAME) STATE PPID ...": the name may hold anything.
        const std::string stat = ReadText("/proc/" + std::to_string(p) + "/stat");
        const size_t close = stat.rfind(')');
        int ppid = 0;
        if (close != std::string::npos && sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) == 1 &&
            ppid == parent)
            found.push_back(p);
    }
    return found;
}

// Waits up to `seconds` for `done`.
template <class Done>
bool WaitFor(double seconds, Done done) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done())
            return true;
        usleep(50000);
    }
    return done();
}

struct KeptHostTest : ::testing::Test {
    TempDir dir;
    std::string shm = dir.File("shm");
    std::string mark = "WAVER_SETTINGS_FILE=" + dir.File("settings.bin");
    void SetUp() override { mkdir(shm.c_str(), 0700); }
    void TearDown() override {
        // The last run's keeper ends by itself within its few seconds.
        EXPECT_TRUE(WaitFor(kKeepSeconds + 10, [&] { return Keepers(mark).empty(); }));
    }
    // One keeper of this test's runs waits, its name taken.
    bool KeeperWaits() {
        const std::vector<pid_t> k = Keepers(mark);
        return k.size() == 1 && Listening(k[0]);
    }

    RunResult Run(const std::string &out, std::vector<std::string> environment = {},
                  bool keep = true, const std::vector<std::string> &options = {}) {
        RunControl control;
        control.environment = {mark, "WAVER_SHM_DIR=" + shm,
                               keep ? "WAVER_KEEP_HOST=1" : "WAVER_KEEP_HOST=0",
                               "WAVER_TIMINGS=1"};
        control.environment.insert(control.environment.end(), environment.begin(),
                                   environment.end());
        std::vector<std::string> args = {"apply", dir.File("in.png"), out, "--points",
                                         "0,1 20,64 0,128"};
        args.insert(args.end(), options.begin(), options.end());
        return RunWaver(args, &control);
    }
};

bool TookKeptHost(const RunResult &r) { return r.err.find("timing host_kept:") != std::string::npos; }

TEST_F(KeptHostTest, TheNextRunTakesTheHostAndGetsTheSamePixels) {
    MakeTestImage(300, 200, 3, 5).write_to_file(dir.File("in.png").c_str());
    const RunResult first = Run(dir.File("first.png"));
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_FALSE(TookKeptHost(first)) << first.err;
    ASSERT_TRUE(WaitFor(5, [&] { return KeeperWaits(); }));
    const RunResult second = Run(dir.File("second.png"));
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_TRUE(TookKeptHost(second)) << second.err;
    EXPECT_EQ(ReadFileBytes(dir.File("second.png")), ReadFileBytes(dir.File("first.png")));
    // Keeping off: the waiting host is not taken.
    ASSERT_TRUE(WaitFor(5, [&] { return KeeperWaits(); }));
    const RunResult third = Run(dir.File("third.png"), {}, false);
    ASSERT_EQ(third.exitCode, 0) << third.err;
    EXPECT_FALSE(TookKeptHost(third)) << third.err;
    EXPECT_EQ(ReadFileBytes(dir.File("third.png")), ReadFileBytes(dir.File("first.png")));
}

// The keeper and its waiting host outlive the run; the folder the run was
// started in must not stay busy because of them (a removable drive could not
// be unmounted for ten seconds).
TEST_F(KeptHostTest, TheKeeperAndItsHostDoNotKeepTheRunsFolder) {
    MakeTestImage(64, 48, 3, 6).write_to_file(dir.File("in.png").c_str());
    // A time zone of its own makes its host another key than the other
    // tests' keepers, which run beside it.
    const RunResult run = Run(dir.File("out.png"), {"TZ=UTC0"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(WaitFor(5, [&] { return KeeperWaits(); }));
    const pid_t keeper = Keepers(mark)[0];
    std::vector<pid_t> held = ChildrenOf(keeper);
    ASSERT_FALSE(held.empty());
    held.push_back(keeper);
    for (pid_t p : held) {
        char cwd[4096] = {};
        ASSERT_GT(readlink(("/proc/" + std::to_string(p) + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
        EXPECT_STREQ(cwd, "/") << "process " << p;
    }
}

TEST_F(KeptHostTest, AKeptHostsEndReachesTheRunAndADeadOneIsNotTaken) {
    MakeTestImage(64, 48, 3, 5).write_to_file(dir.File("in.png").c_str());
    // A host that greets, and dies as a crashed one does once a job comes.
    const std::string host = dir.File("crashing-host.sh");
    const std::string text = "printf 'hello 14\\n00000000 Waver\\n'; read -r line; exit 70\n";
    WriteFileBytes(host, std::vector<uint8_t>(text.begin(), text.end()));
    const std::vector<std::string> fake = {"WAVER_WINE=/bin/sh", "WAVER_HOST_PROGRAM=" + host};
    const RunResult first = Run(dir.File("out.png"), fake);
    EXPECT_EQ(first.exitCode, 1) << first.err;
    EXPECT_FALSE(TookKeptHost(first)) << first.err;
    // Its exit code comes from the keeper, the host's parent.
    ASSERT_TRUE(WaitFor(5, [&] { return KeeperWaits(); }));
    const RunResult second = Run(dir.File("out.png"), fake);
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_TRUE(TookKeptHost(second)) << second.err;
    EXPECT_NE(second.err.find("the Windows host crashed"), std::string::npos) << second.err;
    // The host the second run's keeper holds dies: the keeper ends, and
    // the next run starts a host of its own.
    ASSERT_TRUE(WaitFor(5, [&] { return KeeperWaits(); }));
    const std::vector<pid_t> keepers = Keepers(mark);
    ASSERT_EQ(keepers.size(), 1u);
    std::vector<pid_t> hosts;
    ASSERT_TRUE(WaitFor(5, [&] { return !(hosts = ChildrenOf(keepers[0])).empty(); }));
    for (pid_t h : hosts)
        kill(h, SIGKILL);
    EXPECT_TRUE(WaitFor(5, [&] { return Keepers(mark).empty(); }));
    const RunResult third = Run(dir.File("out.png"), fake);
    EXPECT_EQ(third.exitCode, 1) << third.err;
    EXPECT_FALSE(TookKeptHost(third)) << third.err;
    EXPECT_NE(third.err.find("the Windows host crashed"), std::string::npos) << third.err;
    EXPECT_EQ(access(dir.File("out.png").c_str(), F_OK), -1);
}

TEST_F(KeptHostTest, AKeptHostThatGoesBeforeItGreetsIsReplaced) {
    MakeTestImage(64, 48, 3, 5).write_to_file(dir.File("in.png").c_str());
    // Held by a keeper, it goes without a greeting a second after its
    // start, after the run has taken it; started by a run, it greets and
    // crashes on the job.
    const std::string host = dir.File("host.sh");
    const std::string text =
        "[ \"$(cat /proc/$PPID/comm)\" = waver-keeper ] && { sleep 1; exit 0; }\n"
        "printf 'hello 14\\n00000000 Waver\\n'; read -r line; exit 70\n";
    WriteFileBytes(host, std::vector<uint8_t>(text.begin(), text.end()));
    const std::vector<std::string> fake = {"WAVER_WINE=/bin/sh", "WAVER_HOST_PROGRAM=" + host};
    const RunResult first = Run(dir.File("out.png"), fake);
    EXPECT_NE(first.err.find("the Windows host crashed"), std::string::npos) << first.err;
    ASSERT_TRUE(WaitFor(5, [&] { return KeeperWaits(); }));
    const RunResult second = Run(dir.File("out.png"), fake);
    EXPECT_EQ(second.exitCode, 1) << second.err;
    EXPECT_NE(second.err.find("the Windows host crashed"), std::string::npos) << second.err;
    EXPECT_EQ(second.err.find("before it was ready"), std::string::npos) << second.err;
}

TEST_F(KeptHostTest, AHostIsNotTakenOnceItsModuleWasReplaced) {
    MakeTestImage(64, 48, 3, 5).write_to_file(dir.File("in.png").c_str());
    const std::string modules = dir.File("modules");
    mkdir(modules.c_str(), 0700);
    const std::vector<uint8_t> module = ReadFileBytes(WAVER_PLUGIN_FOLDER "/Waver4K.4kf");
    ASSERT_FALSE(module.empty());
    WriteFileBytes(modules + "/Waver4K.4kf", module);
    const RunResult first = Run(dir.File("first.png"), {}, true, {"--plugin", modules});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_TRUE(WaitFor(5, [&] { return KeeperWaits(); }));
    // A new version of the module (here the same bytes in a new file)
    // takes the kept host's place: the next run starts a host that loads it.
    WriteFileBytes(modules + "/new.tmp", module);
    ASSERT_EQ(rename((modules + "/new.tmp").c_str(), (modules + "/Waver4K.4kf").c_str()), 0);
    const RunResult second = Run(dir.File("second.png"), {}, true, {"--plugin", modules});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_FALSE(TookKeptHost(second)) << second.err;
    // Unchanged since, its host is taken.
    ASSERT_TRUE(WaitFor(5, [&] {
        const std::vector<pid_t> k = Keepers(mark);
        return k.size() == 2 && Listening(k[0]) && Listening(k[1]);
    }));
    const RunResult third = Run(dir.File("third.png"), {}, true, {"--plugin", modules});
    ASSERT_EQ(third.exitCode, 0) << third.err;
    EXPECT_TRUE(TookKeptHost(third)) << third.err;
}

}  // namespace
