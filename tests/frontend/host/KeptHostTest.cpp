// A run that opened no window leaves a keeper with a host ready for the
// next command; the next run with the same host takes it over, a host
// that died is not taken, how a taken host ended reaches the run, and no
// keeper stays longer than its few seconds.  (The other tests run with
// keeping off.)
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "host/HostClient.h"
#include "host/KeeperSocket.h"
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
// The parent of a process, 0 when it cannot be read.
pid_t ParentOf(pid_t p) {
    // "PID (NAME) STATE PPID ...": the name may hold anything.
    const std::string stat = ReadText("/proc/" + std::to_string(p) + "/stat");
    const size_t close = stat.rfind(')');
    int ppid = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1)
        return 0;
    return ppid;
}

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
    // A keeper's child between its fork and its exec of the host is the
    // keeper's copy for that moment, not a keeper of its own.
    std::vector<pid_t> keepers;
    for (pid_t p : found)
        if (std::find(found.begin(), found.end(), ParentOf(p)) == found.end())
            keepers.push_back(p);
    return keepers;
}

// The keeper listens: one of its sockets is bound under `prefix` (the
// keepers' socket files in a runtime folder).
bool Listening(pid_t keeper, const std::string &prefix) {
    std::vector<std::string> inodes;
    const std::string fds = "/proc/" + std::to_string(keeper) + "/fd";
    for (const std::string &fd : FolderEntries(fds)) {
        char target[128] = {};
        if (readlink((fds + "/" + fd).c_str(), target, sizeof target - 1) > 0 &&
            strncmp(target, "socket:[", 8) == 0)
            inodes.push_back(std::string(target + 8, strcspn(target + 8, "]")));
    }
    std::ifstream table("/proc/net/unix");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string num, refs, protocol, flags, type, state, inode, path;
        fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> path;
        if (path.compare(0, prefix.size(), prefix) == 0)
            for (const std::string &i : inodes)
                if (i == inode)
                    return true;
    }
    return false;
}

// The children of a process.
std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> found;
    for (pid_t p : Processes())
        if (ParentOf(p) == parent)
            found.push_back(p);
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
    // The runs' own runtime folder, where their keepers' sockets are.
    std::string runtime = dir.File("runtime");
    std::string mark = "WAVER_SETTINGS_FILE=" + dir.File("settings.bin");
    std::vector<std::string> marks = {mark};  // of every run of the test
    void SetUp() override {
        mkdir(shm.c_str(), 0700);
        mkdir(runtime.c_str(), 0700);
    }
    void TearDown() override {
        // The last runs' keepers end by themselves within their few seconds.
        for (const std::string &m : marks)
            EXPECT_TRUE(WaitFor(kKeepSeconds + 10, [&] { return Keepers(m).empty(); })) << m;
    }
    // One keeper of the runs marked `m` waits, listening.
    bool KeeperWaits(const std::string &m) {
        const std::vector<pid_t> k = Keepers(m);
        return k.size() == 1 && Listening(k[0], runtime + "/waver/kept-host-");
    }
    bool KeeperWaits() { return KeeperWaits(mark); }

    RunResult Run(const std::string &out, std::vector<std::string> environment = {},
                  bool keep = true, const std::vector<std::string> &options = {},
                  RunControl control = RunControl()) {
        control.environment = {mark, "WAVER_SHM_DIR=" + shm, "XDG_RUNTIME_DIR=" + runtime,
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
// The run took a kept host that went before it greeted, and started its own.
bool ReplacedKeptHost(const RunResult &r) {
    return r.err.find("timing host_kept_replaced:") != std::string::npos;
}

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
    // The keeper listens first, then starts its host.
    std::vector<pid_t> held;
    ASSERT_TRUE(WaitFor(5, [&] { return !(held = ChildrenOf(keeper)).empty(); }));
    held.push_back(keeper);
    for (pid_t p : held) {
        // The prefix's Wine server, when the host had to start it, is the
        // keeper's child too; it works in its own folder under /tmp, which
        // holds nothing of the run.
        char exe[4096] = {};
        if (readlink(("/proc/" + std::to_string(p) + "/exe").c_str(), exe, sizeof exe - 1) > 0 &&
            strncmp(basename(exe), "wineserver", 10) == 0)
            continue;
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
    EXPECT_TRUE(ReplacedKeptHost(second)) << second.err;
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
        const std::string prefix = runtime + "/waver/kept-host-";
        return k.size() == 2 && Listening(k[0], prefix) && Listening(k[1], prefix);
    }));
    const RunResult third = Run(dir.File("third.png"), {}, true, {"--plugin", modules});
    ASSERT_EQ(third.exitCode, 0) << third.err;
    EXPECT_TRUE(TookKeptHost(third)) << third.err;
}

// A run waits on a keeper no longer than the rendezvous's bound, then
// starts a host of its own: here the run's own start, Wine's included, on
// a loaded machine.
const double kRunSeconds = kRendezvousMs / 1000.0 + 8;

// The socket files of the keepers in a runtime folder.
std::vector<std::string> KeeperSockets(const std::string &runtime) {
    std::vector<std::string> found;
    for (const std::string &name : FolderEntries(runtime + "/waver"))
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sock") == 0)
            found.push_back(runtime + "/waver/" + name);
    return found;
}

// A keeper that is stopped, and a process that holds the keeper's name
// without ever answering (its queue full, so that a connect cannot even be
// queued), cost a run at most the rendezvous's bound: it ends with the
// right pixels from a host of its own, and a stop signal sent meanwhile
// ends it as at any other moment.
TEST_F(KeptHostTest, AKeeperThatDoesNotAnswerCostsARunNoMoreThanTheBound) {
    MakeTestImage(96, 64, 3, 5).write_to_file(dir.File("in.png").c_str());
    const RunResult reference = Run(dir.File("reference.png"), {}, false);
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    const std::vector<uint8_t> expected = ReadFileBytes(dir.File("reference.png"));

    ASSERT_EQ(Run(dir.File("first.png")).exitCode, 0);
    ASSERT_TRUE(WaitFor(5, [&] { return KeeperWaits(); }));
    const std::vector<pid_t> keepers = Keepers(mark);
    ASSERT_EQ(keepers.size(), 1u);
    ASSERT_EQ(kill(keepers[0], SIGSTOP), 0);
    const RunResult stopped = Run(dir.File("stopped.png"));
    RunControl term;
    term.signal = SIGTERM;
    term.signalAfter = 0.05;
    const RunResult ended = Run(dir.File("ended.png"), {}, true, {}, term);
    kill(keepers[0], SIGCONT);
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    EXPECT_FALSE(TookKeptHost(stopped)) << stopped.err;
    EXPECT_LT(stopped.seconds, kRunSeconds);
    EXPECT_EQ(ReadFileBytes(dir.File("stopped.png")), expected);
    EXPECT_EQ(ended.exitCode, 3) << ended.err;
    EXPECT_LT(ended.seconds, 2.0);
    EXPECT_EQ(access(dir.File("ended.png").c_str(), F_OK), -1);

    // The keeper's name taken by a listener that never accepts: the keeper
    // goes first (with its host), then the squatter binds the name.
    ASSERT_TRUE(WaitFor(kKeepSeconds + 10, [&] { return Keepers(mark).empty(); }));
    const RunResult again = Run(dir.File("again.png"));
    ASSERT_EQ(again.exitCode, 0) << again.err;
    ASSERT_TRUE(WaitFor(5, [&] { return KeeperWaits(); }));
    const std::vector<pid_t> next = Keepers(mark);
    ASSERT_EQ(next.size(), 1u);
    const std::vector<std::string> names = KeeperSockets(runtime);
    ASSERT_EQ(names.size(), 1u);
    kill(next[0], SIGKILL);
    ASSERT_TRUE(WaitFor(5, [&] { return Keepers(mark).empty(); }));
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", names[0].c_str());
    unlink(names[0].c_str());
    const int squatter = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(squatter, (struct sockaddr *)&address, sizeof address), 0);
    ASSERT_EQ(listen(squatter, 0), 0);
    std::vector<int> queued;
    for (int i = 0; i < 4; ++i) {
        const int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(c, (struct sockaddr *)&address, sizeof address) == 0)
            queued.push_back(c);
        else
            close(c);
    }
    // The stopped run first: the run that ends well leaves a keeper of its
    // own, which replaces the squatter's name, and a run after it would
    // take that keeper's host and be done before its signal came.
    const RunResult stoppedToo = Run(dir.File("ended.png"), {}, true, {}, term);
    const RunResult squatted = Run(dir.File("squatted.png"));
    for (int c : queued)
        close(c);
    close(squatter);
    EXPECT_EQ(squatted.exitCode, 0) << squatted.err;
    EXPECT_FALSE(TookKeptHost(squatted)) << squatted.err;
    EXPECT_LT(squatted.seconds, kRunSeconds);
    EXPECT_EQ(ReadFileBytes(dir.File("squatted.png")), expected);
    EXPECT_EQ(stoppedToo.exitCode, 3) << stoppedToo.err;
    EXPECT_LT(stoppedToo.seconds, 2.0);
}

// A runtime folder that another user could enter or change is no place
// for the keeper's socket: keeping is off, and the runs go on with hosts
// of their own.
TEST_F(KeptHostTest, ARuntimeFolderThatIsNotPrivateKeepsNoHost) {
    MakeTestImage(64, 48, 3, 5).write_to_file(dir.File("in.png").c_str());
    struct Case {
        const char *what;
        mode_t mode;
        uid_t owner;  // (uid_t)-1: this user
    };
    const Case cases[] = {
        {"writable by others", 0777, (uid_t)-1},
        {"readable by the group", 0750, (uid_t)-1},
        {"another user's", 0700, 65534},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.owner != (uid_t)-1 && geteuid() != 0)
            continue;  // only root can give a folder away
        const std::string folder = dir.File(std::string("runtime-") + std::to_string(c.mode));
        mkdir(folder.c_str(), 0700);
        chmod(folder.c_str(), c.mode);
        if (c.owner != (uid_t)-1) {
            ASSERT_EQ(chown(folder.c_str(), c.owner, (gid_t)-1), 0);
        }
        RunControl control;
        control.environment = {mark, "WAVER_SHM_DIR=" + shm, "WAVER_KEEP_HOST=1",
                               "WAVER_TIMINGS=1", "XDG_RUNTIME_DIR=" + folder};
        const std::vector<std::string> args = {"apply", dir.File("in.png"), dir.File("out.png"),
                                               "--points", "0,1 20,64 0,128"};
        for (int run = 0; run < 2; ++run) {
            RunControl each = control;
            const RunResult r = RunWaver(args, &each);
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_FALSE(TookKeptHost(r)) << r.err;
        }
        EXPECT_TRUE(Keepers(mark).empty());
        EXPECT_EQ(access((folder + "/waver").c_str(), F_OK), -1);
    }
}

// Runs `run` on a thread of its own with the CPU set and nice value
// given (a child inherits its thread's): the limits a user's `taskset` and
// `nice` give a command.
RunResult RunLimited(int cpus, int nice, const std::function<RunResult()> &run) {
    RunResult r;
    std::thread limited([&] {
        if (cpus > 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int c = 0; c < cpus; ++c)
                CPU_SET(c, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        if (nice != 0)
            setpriority(PRIO_PROCESS, 0, nice);
        r = run();
    });
    limited.join();
    return r;
}

// A kept host is taken only when it is the one the run would have
// started: each change between two runs that reaches the host makes the
// next run start its own.  The host here is a script that greets and then
// ends as a crashed host does; the files it "loads" are in its folder.
TEST_F(KeptHostTest, AHostIsTakenOnlyWhenTheRunWouldHaveStartedTheSame) {
    MakeTestImage(64, 48, 3, 5).write_to_file(dir.File("in.png").c_str());
    const int cpus = (int)std::thread::hardware_concurrency();
    struct Case {
        const char *what;
        bool taken;
        std::vector<std::string> secondEnvironment;  // beside the first run's
        int cpus = 0;                                // the second run's CPU set: the first N
        int nice = 0;                                // and its nice value
        const char *removed = nullptr;               // a file removed (prefix/...)
        const char *replaced = nullptr;              // a file rewritten (bin/...)
    };
    const Case cases[] = {
        {"nothing changed", true, {}},
        {"a library beside the host program replaced", false, {}, 0, 0, nullptr, "PLUGIN.dll"},
        {"the Wine prefix deleted", false, {}, 0, 0, "prefix"},
        {"another CPU set", false, {}, cpus > 1 ? cpus - 1 : 0},
        {"another nice value", false, {}, 0, 5},
        {"another setting the filter reads", false, {"WAVER_TEST_SETTING=2"}},
        {"a library path", false, {"LD_LIBRARY_PATH=/nonexistent"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (strcmp(c.what, "another CPU set") == 0 && c.cpus == 0)
            continue;  // one CPU: there is no other set
        const std::string folder = dir.File("case-" + std::to_string(&c - cases));
        mkdir(folder.c_str(), 0700);
        mkdir((folder + "/bin").c_str(), 0700);
        mkdir((folder + "/prefix").c_str(), 0700);
        const std::string host = folder + "/bin/host.sh";
        const std::string text = "printf 'hello 14\\n00000000 Waver\\n'; read -r line; exit 70\n";
        WriteFileBytes(host, std::vector<uint8_t>(text.begin(), text.end()));
        WriteFileBytes(folder + "/bin/PLUGIN.dll", {1, 2, 3});
        const std::string caseMark = "WAVER_SETTINGS_FILE=" + folder + "/settings.bin";
        marks.push_back(caseMark);
        std::vector<std::string> env = {"WAVER_WINE=/bin/sh", "WAVER_HOST_PROGRAM=" + host,
                                        "WINEPREFIX=" + folder + "/prefix", caseMark};
        RunControl control;
        control.environment = {"WAVER_SHM_DIR=" + shm, "XDG_RUNTIME_DIR=" + runtime,
                               "WAVER_KEEP_HOST=1", "WAVER_TIMINGS=1"};
        const std::vector<std::string> args = {"apply", dir.File("in.png"), dir.File("out.png"),
                                               "--points", "0,1 20,64 0,128"};
        RunControl first = control;
        first.environment.insert(first.environment.end(), env.begin(), env.end());
        first.environment.push_back("WAVER_TEST_SETTING=1");
        ASSERT_EQ(RunWaver(args, &first).exitCode, 1);
        ASSERT_TRUE(WaitFor(5, [&] { return KeeperWaits(caseMark); }));
        if (c.removed) {
            ASSERT_EQ(rmdir((folder + "/" + c.removed).c_str()), 0);
        }
        if (c.replaced)
            WriteFileBytes(folder + "/bin/" + c.replaced, {4, 5, 6, 7});
        RunControl second = control;
        second.environment.insert(second.environment.end(), env.begin(), env.end());
        if (c.secondEnvironment.empty() ||
            c.secondEnvironment[0].compare(0, 19, "WAVER_TEST_SETTING=") != 0)
            second.environment.push_back("WAVER_TEST_SETTING=1");
        second.environment.insert(second.environment.end(), c.secondEnvironment.begin(),
                                  c.secondEnvironment.end());
        const RunResult r =
            RunLimited(c.cpus, c.nice, [&] { return RunWaver(args, &second); });
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_EQ(TookKeptHost(r), c.taken) << r.err;
    }
}

// The processes whose environment holds `mark`.
std::vector<pid_t> ProcessesMarked(const std::string &mark) {
    std::vector<pid_t> found;
    for (pid_t p : Processes())
        if (p != getpid() && ReadText("/proc/" + std::to_string(p) + "/environ")
                                     .find(std::string("\0", 1) + mark + '\0') != std::string::npos)
            found.push_back(p);
    return found;
}

// A host whose Wine lost its server (a `wineserver -k` while the keeper
// started it) greets, or not, and then never answers.  A kept one is
// replaced by the run's own, which filters the file; the run's own fails
// the run with a message.  Either way the run ends soon after the bound
// and the silent host with it, and a keeper's silent spare is ended too.
TEST_F(KeptHostTest, ASilentHostIsReplacedOrFailsTheRun) {
    MakeTestImage(80, 60, 3, 5).write_to_file(dir.File("in.png").c_str());
    const RunResult reference = Run(dir.File("reference.png"), {}, false);
    ASSERT_EQ(reference.exitCode, 0) << reference.err;
    const std::vector<uint8_t> expected = ReadFileBytes(dir.File("reference.png"));
    const std::string greet = "printf 'hello 14\\n00000000 Waver\\n'; read -r line; ";
    struct Case {
        const char *what;
        const char *silent;  // what the silent host does
        bool kept;           // the keeper's hosts are silent, the run's own are real
    };
    const Case cases[] = {
        {"a kept host that greets and never takes the job", "greet", true},
        {"a kept host that never greets", "", true},
        {"the run's own host greets and never takes the job", "greet", false},
    };
    const double bound = kSilentHostMs / 1000.0 + 8;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir.File("silent-" + std::to_string(&c - cases));
        mkdir(folder.c_str(), 0700);
        const std::string silent = (c.silent[0] ? greet : std::string()) + "exec sleep 60\n";
        const std::string text =
            c.kept ? "[ \"$(cat /proc/$PPID/comm)\" = waver-keeper ] && { " + silent + "}\n"
                     "exec wine " WAVER_HOST_PROGRAM " \"$@\"\n"
                   : silent;
        WriteFileBytes(folder + "/host.sh", std::vector<uint8_t>(text.begin(), text.end()));
        const std::string caseMark = "WAVER_SETTINGS_FILE=" + folder + "/settings.bin";
        marks.push_back(caseMark);
        const std::vector<std::string> env = {caseMark, "WAVER_WINE=/bin/sh",
                                              "WAVER_HOST_PROGRAM=" + folder + "/host.sh"};
        if (c.kept) {
            const RunResult first = Run(folder + "/first.png", env);
            ASSERT_EQ(first.exitCode, 0) << first.err;
            ASSERT_TRUE(WaitFor(5, [&] { return KeeperWaits(caseMark); }));
        }
        const RunResult r = Run(folder + "/out.png", env, c.kept);
        EXPECT_LT(r.seconds, bound);
        if (c.kept) {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_TRUE(ReplacedKeptHost(r)) << r.err;
            EXPECT_EQ(ReadFileBytes(folder + "/out.png"), expected);
        } else {
            EXPECT_EQ(r.exitCode, 1) << r.err;
            EXPECT_NE(r.err.find("did not take the job within"), std::string::npos) << r.err;
            EXPECT_EQ(access((folder + "/out.png").c_str(), F_OK), -1);
            EXPECT_TRUE(ProcessesMarked(caseMark).empty());
        }
    }
    // The keepers' silent spares end with their keepers.
    for (const Case &c : cases) {
        const std::string caseMark =
            "WAVER_SETTINGS_FILE=" + dir.File("silent-" + std::to_string(&c - cases)) +
            "/settings.bin";
        EXPECT_TRUE(WaitFor(kKeepSeconds + 10, [&] { return ProcessesMarked(caseMark).empty(); }))
            << c.what;
    }
}

// The About box shown on a private display right after a run does not
// wait for the host that run left (nor for Wine's server, which that host
// holds): it returns while the keeper still waits, and its display goes
// by itself later.
TEST_F(KeptHostTest, TheAboutBoxAfterARunDoesNotWaitForTheKeptHost) {
    MakeTestImage(64, 48, 3, 5).write_to_file(dir.File("in.png").c_str());
    ASSERT_EQ(Run(dir.File("out.png")).exitCode, 0);
    ASSERT_TRUE(WaitFor(5, [&] { return KeeperWaits(); }));
    const std::string aboutMark = "WAVER_TEST_ABOUT=" + dir.path;
    RunControl about;
    about.program = WAVER_SOURCE_ROOT "/waver";
    about.environment = {"DISPLAY=", aboutMark, "XDG_RUNTIME_DIR=" + runtime};
    const RunResult r = RunWaver({"about", "--close-after", "300"}, &about);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(Keepers(mark).empty());
    // The private display and what Wine showed on it go within the
    // watcher's bound (the waver script's about_display_seconds).
    EXPECT_TRUE(WaitFor(40, [&] { return ProcessesMarked(aboutMark).empty(); }));
}

}  // namespace
