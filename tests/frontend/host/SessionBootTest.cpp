// A host that opens no window does not wait for Wine to boot its session:
// in a prefix wineboot has made and that is up to date, its Wine is told
// not to start the boot.  The run in a session no program has booted gives
// the same bytes as one in a booted session, and leaves none of the
// session's services behind.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "host/HostProcess.h"

namespace {

void WriteText(const std::string &path, const std::string &text) {
    WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

TEST(SessionBootTest, APrefixNeedsNoBootOnlyWhenMadeAndUpToDate) {
    TempDir dir;
    const std::string inf = dir.File("wine.inf");
    WriteText(inf, "[Version]\n");
    struct stat s;
    ASSERT_EQ(stat(inf.c_str(), &s), 0);
    const std::string now = std::to_string((long long)s.st_mtime);
    const std::string older = std::to_string((long long)s.st_mtime - 100);
    // A stamp's "NOW" and "OLD" stand for the setup file's change time and
    // one before it.
    struct Case {
        const char *what;
        bool registry;
        const char *stamp;  // null: no stamp file
        bool infThere;
        bool needsNoBoot;
    } cases[] = {
        {"the stamp is the setup file's", true, "NOW\n", true, true},
        {"the same, without a newline", true, "NOW", true, true},
        {"updates turned off", true, "disable\n", false, true},
        {"no stamp", true, nullptr, true, false},
        {"the stamp is older than the setup file", true, "OLD\n", true, false},
        {"no registry yet", false, "NOW\n", true, false},
        {"no setup file to compare with", true, "NOW\n", false, false},
        {"a stamp that is no number", true, "x1\n", true, false},
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string prefix = dir.File("p" + std::to_string(n++));
        mkdir(prefix.c_str(), 0700);
        if (c.registry)
            WriteText(prefix + "/system.reg", "WINE REGISTRY Version 2\n");
        if (c.stamp) {
            std::string stamp = c.stamp;
            if (stamp.compare(0, 3, "NOW") == 0)
                stamp.replace(0, 3, now);
            else if (stamp.compare(0, 3, "OLD") == 0)
                stamp.replace(0, 3, older);
            WriteText(prefix + "/.update-timestamp", stamp);
        }
        EXPECT_EQ(PrefixNeedsNoBoot(prefix, c.infThere ? inf : dir.File("none.inf")),
                  c.needsNoBoot)
            << c.what;
    }
}

// The processes started for `prefix`: its server, and Wine's programs
// (named by their Windows paths) when `programsOnly`.
std::vector<pid_t> ProcessesOf(const std::string &prefix, bool programsOnly) {
    std::vector<pid_t> found;
    for (pid_t p : ProcessesNamed(programsOnly ? "C:\\windows\\" : ""))
        if (("\n" + EnvironmentOf(p)).find("\nWINEPREFIX=" + prefix + "\n") != std::string::npos)
            found.push_back(p);
    return found;
}

// The programs of the session's boot among them: all but the window
// process of a desktop (`explorer.exe /desktop`), which Wine 10 starts for
// any desktop a program makes a window on, booted or not (the host's own
// window, on its unseen desktop), and which ends with the server.
std::vector<pid_t> BootProgramsOf(const std::string &prefix) {
    std::vector<pid_t> found;
    for (pid_t p : ProcessesOf(prefix, true))
        if (CommandLineOf(p).find("\\explorer.exe /desktop") == std::string::npos)
            found.push_back(p);
    return found;
}

// A Wine prefix of the test's own, so that its server starts with the
// test and no program has booted its session: the build prefix's
// registry, and its drives (C: is the build prefix's, read only here).
// Its server and whatever the session still runs end with the test,
// without saving the registry (asked to end, the server would wait out its
// seconds).
struct UnbootedPrefix : ::testing::Test {
    TempDir dir;
    std::string prefix = dir.File("prefix");
    std::string shared;
    void SetUp() override {
        const char *build = getenv("WINEPREFIX");
        ASSERT_TRUE(build && *build) << "the tests run with the build's Wine prefix";
        shared = build;
        mkdir(prefix.c_str(), 0700);
        mkdir((prefix + "/dosdevices").c_str(), 0700);
        for (const char *file : {"system.reg", "user.reg", "userdef.reg", ".update-timestamp"})
            WriteFileBytes(prefix + "/" + file, ReadFileBytes(shared + "/" + file));
        ASSERT_EQ(symlink((shared + "/drive_c").c_str(), (prefix + "/dosdevices/c:").c_str()), 0);
        ASSERT_EQ(symlink("/", (prefix + "/dosdevices/z:").c_str()), 0);
    }
    void TearDown() override {
        for (pid_t p : ProcessesOf(prefix, false))
            kill(p, SIGKILL);
    }
};

TEST_F(UnbootedPrefix, AWindowlessRunBootsNothingAndWritesTheSame) {
    const std::string shm = dir.File("shm");
    mkdir(shm.c_str(), 0700);
    const std::string in = dir.File("in.png");
    MakeTestImage(96, 64, 3, 7).write_to_file(in.c_str());
    auto run = [&](const std::string &out, const std::string &winePrefix) {
        RunControl control;
        control.environment = {"WAVER_SETTINGS_FILE=" + dir.File("settings.bin"),
                               "WAVER_SHM_DIR=" + shm, "WINEDEBUG=-all",
                               "WINEPREFIX=" + winePrefix};
        return RunWaver({"apply", in, out, "--points", "0,0 64,64 -40,127", "--quiet"},
                        &control);
    };
    const RunResult booted = run(dir.File("booted.png"), shared);
    ASSERT_EQ(booted.exitCode, 0) << booted.err;
    const RunResult unbooted = run(dir.File("unbooted.png"), prefix);
    ASSERT_EQ(unbooted.exitCode, 0) << unbooted.err;
    EXPECT_EQ(ReadFileBytes(dir.File("unbooted.png")), ReadFileBytes(dir.File("booted.png")));
    // The server stays some seconds after the run: what the run started
    // would run still.
    EXPECT_EQ(BootProgramsOf(prefix), std::vector<pid_t>{}) << "the run booted the session";
}

// A batch starts its hosts at once.  All but the first find the first's
// boot event, and wait for a boot that no one started unless the first
// host releases them.
TEST_F(UnbootedPrefix, HostsStartedAtOnceAllGreet) {
    const char *before = getenv("WINEPREFIX");
    const std::string restore = before ? before : "";
    setenv("WINEPREFIX", prefix.c_str(), 1);
    std::vector<HostProcess> hosts(4);
    std::string error;
    for (HostProcess &h : hosts)
        ASSERT_TRUE(StartHost({"serve", "--no-windows", "--threads", "1"}, &h, &error)) << error;
    setenv("WINEPREFIX", restore.c_str(), 1);
    for (HostProcess &h : hosts) {
        Record greeting;
        EXPECT_EQ(ReadHostRecord(&h, 60000, &greeting, &error), kHostRecord) << error;
        EXPECT_EQ(greeting.key, "hello");
    }
    for (HostProcess &h : hosts)
        EXPECT_EQ(EndHost(&h, 5000), 0);
}

}  // namespace
