// The user's files: outputs appear whole or not at all, under names nobody
// can plant a link at, and what killed runs left behind is recognised.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/Files.h"
#include "host/SharedImage.h"
#include "host/WindowsPath.h"
#include "TestSupport.h"

namespace {

mode_t ModeOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(FilesTest, AnOutputIsPrivateUntilCompleteThenReplacesTheTarget) {
    TempDir dir;
    const std::string target = dir.File("out.png");
    WriteFileBytes(target, {'o', 'l', 'd'});
    PendingFile file;
    std::string error;
    ASSERT_TRUE(BeginFile(target, &file, &error)) << error;
    EXPECT_EQ(FolderOf(file.temp), dir.path);
    EXPECT_EQ(ModeOf(file.temp), 0600u);
    ASSERT_EQ(write(file.fd, "new", 3), 3);
    // Until the commit the target is untouched.
    EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{'o', 'l', 'd'}));
    const mode_t mask = umask(022);
    ASSERT_TRUE(CommitFile(&file, &error)) << error;
    umask(mask);
    EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(ModeOf(target), 0644u);
    EXPECT_EQ(FolderEntries(dir.path), std::vector<std::string>{"out.png"});
}

// An output that is a symbolic link stays one: the file it leads to gets the
// new bytes (the temporary file is made beside that file), as `vips copy`
// and editors leave it; the replaced file's own mode stays too.  Both used
// to be lost: the link became a regular file, a 0664 file a 0644 one.
TEST(FilesTest, AnOutputThatIsALinkOrHasItsOwnModeStaysSo) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("real").c_str(), 0700), 0);
    const std::string real = dir.File("real/picture.png");
    WriteFileBytes(real, {'o', 'l', 'd'});
    ASSERT_EQ(chmod(real.c_str(), 0664), 0);
    struct {
        const char *name, *to;  // the link and what it holds
    } links[] = {{"relative.png", "real/picture.png"}, {"chain.png", "relative.png"}};
    for (const auto &l : links) ASSERT_EQ(symlink(l.to, dir.File(l.name).c_str()), 0);
    const std::string dangling = dir.File("dangling.png");
    ASSERT_EQ(symlink("real/new.png", dangling.c_str()), 0);
    const mode_t mask = umask(022);
    std::string error;
    for (const char *name : {"relative.png", "chain.png"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> bytes(name, name + strlen(name));
        PendingFile file;
        ASSERT_TRUE(BeginFile(dir.File(name), &file, &error)) << error;
        EXPECT_EQ(FolderOf(file.temp), dir.File("real"));
        ASSERT_EQ(write(file.fd, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        ASSERT_TRUE(CommitFile(&file, &error)) << error;
        struct stat st;
        ASSERT_EQ(lstat(dir.File(name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(ReadFileBytes(real), bytes);
        EXPECT_EQ(ModeOf(real), 0664u);
    }
    // A link to a file not there yet makes that file, with the usual mode.
    ASSERT_TRUE(WriteWholeFile(dangling, {'n', 'e', 'w'}, &error)) << error;
    umask(mask);
    EXPECT_EQ(ReadFileBytes(dir.File("real/new.png")), (std::vector<uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(ModeOf(dir.File("real/new.png")), 0644u);
    // A private file (the last settings' 0600) never gets more than asked.
    ASSERT_TRUE(WriteWholeFile(real, {'s'}, &error, 0600)) << error;
    EXPECT_EQ(ModeOf(real), 0600u);
    EXPECT_EQ(FolderEntries(dir.File("real")), (std::vector<std::string>{"new.png", "picture.png"}));
}

// A record (or an output) that names a descriptor of the run, itself or
// through a link (`--record /dev/stdout > rec.json`), is written into that
// descriptor; no link is replaced.  The rename used to replace the link
// with a regular file: /dev/stdout itself, as root.
TEST(FilesTest, ATargetThatNamesADescriptorIsWrittenThroughIt) {
    TempDir dir;
    mkdir(dir.File("elsewhere").c_str(), 0700);
    const int file = open(dir.File("stdout.json").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    int pipeEnds[2];
    ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
    fcntl(pipeEnds[0], F_SETFL, O_NONBLOCK);
    struct Case {
        const char *what;
        std::string target;  // the name given
        std::string link;    // a link made at the target to this, or none
        std::string lands;   // the file that gets the bytes; empty: the pipe; "-": nowhere
    };
    const std::string fd = "/proc/self/fd/", devFd = "/dev/fd/";
    const Case cases[] = {
        {"a link to a descriptor open on a file", dir.File("L1"), fd + std::to_string(file),
         dir.File("stdout.json")},
        {"a descriptor's own name", devFd + std::to_string(file), "", dir.File("stdout.json")},
        {"a link to a descriptor open on a pipe", dir.File("L2"), fd + std::to_string(pipeEnds[1]),
         ""},
        {"a link to /dev/null", dir.File("L3"), "/dev/null", "-"},
        {"a link to a file elsewhere", dir.File("L4"), dir.File("elsewhere/rec.json"),
         dir.File("elsewhere/rec.json")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.link.empty()) {
            ASSERT_EQ(symlink(c.link.c_str(), c.target.c_str()), 0);
        }
        ASSERT_EQ(ftruncate(file, 0), 0);
        lseek(file, 0, SEEK_SET);
        struct stat before = {};
        stat(dir.File("stdout.json").c_str(), &before);
        const std::vector<uint8_t> bytes(c.what, c.what + strlen(c.what));
        std::string error;
        ASSERT_TRUE(WriteWholeFile(c.target, bytes, &error)) << error;
        struct stat st;
        if (!c.link.empty()) {
            ASSERT_EQ(lstat(c.target.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
        if (c.lands.empty()) {
            std::vector<uint8_t> got(bytes.size() + 16);
            const ssize_t n = read(pipeEnds[0], got.data(), got.size());
            got.resize(n > 0 ? (size_t)n : 0);
            EXPECT_EQ(got, bytes);
        } else if (c.lands != "-") {
            EXPECT_EQ(ReadFileBytes(c.lands), bytes);
        }
        // The descriptor's file is the same file: written into, not replaced.
        ASSERT_EQ(stat(dir.File("stdout.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, before.st_ino);
    }
    // A descriptor open for reading only cannot take it, and says so.
    std::string error;
    EXPECT_FALSE(WriteWholeFile(fd + std::to_string(pipeEnds[0]), {'x'}, &error));
    EXPECT_NE(error.find("open for reading only"), std::string::npos) << error;
    close(file);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

TEST(FilesTest, TemporaryNamesAreUnpredictableAndNeverFollowLinks) {
    TempDir dir;
    const std::string victim = dir.File("victim.txt"), target = dir.File("out.png");
    WriteFileBytes(victim, {'k', 'e', 'e', 'p'});
    PendingFile a, b;
    std::string error;
    ASSERT_TRUE(BeginFile(target, &a, &error)) << error;
    ASSERT_TRUE(BeginFile(target, &b, &error)) << error;
    EXPECT_NE(a.temp, b.temp);
    const std::string used = a.temp;
    DropFile(&a);
    DropFile(&b);
    // Links planted at the names an attacker can guess: the process's id
    // scheme, and a name this process has used before.
    const std::string pid = std::to_string(getpid());
    for (const std::string &guess : {target + ".waver-" + pid + ".tmp",
                                     dir.File(".waver-" + pid + "-.out.png.tmp"), used})
        ASSERT_EQ(symlink(victim.c_str(), guess.c_str()), 0) << guess;
    ASSERT_TRUE(WriteWholeFile(target, {'n', 'e', 'w'}, &error)) << error;
    EXPECT_EQ(ReadFileBytes(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(ReadFileBytes(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
}

// A process that holds a lock on a file, until it is ended: in a process-id
// space of its own where the system allows one, as a run in another
// container sharing the folder does.
struct LockHolder {
    pid_t pid = -1;
    bool ownSpace = false;  // it runs in another process-id space
    std::string path;
    explicit LockHolder(const std::string &path) : path(path) {
        int ready[2];
        if (pipe(ready) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            const bool moved = unshare(CLONE_NEWPID) == 0;
            // The first child after unshare is the new space's first process.
            if (moved && fork() != 0) {
                wait(nullptr);
                _exit(0);
            }
            // Ends with the process the test ends.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const char verdict = fd >= 0 && flock(fd, LOCK_EX) == 0 ? (moved ? 'n' : 'y') : '!';
            if (write(ready[1], &verdict, 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char verdict = 0;
        if (read(ready[0], &verdict, 1) != 1 || verdict == '!')
            ADD_FAILURE() << "the lock holder could not lock " << path;
        ownSpace = verdict == 'n';
        close(ready[0]);
    }
    ~LockHolder() { End(); }
    // Returns once the lock is free: the holder ends after its parent.
    void End() {
        if (pid <= 0)
            return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && flock(fd, LOCK_EX) == 0)
            close(fd);
        pid = -1;
    }
};

// A process id that no process has here: a run in another container may
// well have it.
pid_t FreePid() {
    for (pid_t p = 3999999;; --p)
        if (kill(p, 0) != 0 && errno == ESRCH)
            return p;
}

void MakeOld(const std::string &path) {
    const struct timeval old[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimes(path.c_str(), old), 0) << path;
}

// Staleness is decided by the lock a living run holds on its files, never
// by process ids.
TEST(FilesTest, LeftoversOfKilledRunsAreRemovedAndLiveOnesKept) {
    TempDir dir;
    const std::string dead = dir.File(".waver-" + std::to_string(FreePid()) + "-0a1b.out.png.tmp");
    // Its id means nothing here, and its holder lives: a run in another
    // process-id space.
    const std::string live = dir.File(".waver-" + std::to_string(FreePid()) + "-2c3d.out.png.tmp");
    // Just created under its fresh name, not locked yet: its creator is
    // about to lock it.
    const std::string young = dir.File(".waver-1-4e5f.out.png.tmp.new");
    // Under its own name an entry is locked from the start: one whose lock
    // is free is a killed run's however young (the run was killed a moment
    // ago), and so is an old one that kept its fresh name.
    const std::string justKilled = dir.File(".waver-1-6a7b.out.png.tmp");
    const std::string killedFresh = dir.File(".waver-1-8c9d.out.png.tmp.new");
    const std::string other = dir.File(".waver-notes.txt.keep");
    for (const std::string &p : {dead, live, young, justKilled, killedFresh})
        WriteFileBytes(p, {'x'});
    WriteFileBytes(other, {'x'});
    for (const std::string &p : {dead, live, other, killedFresh})
        MakeOld(p);
    LockHolder holder(live);
    if (!holder.ownSpace)
        fprintf(stderr, "the lock holder shares this process-id space: unshare is not allowed here\n");
    EXPECT_EQ(RemoveStaleTemporaries(dir.path, ".waver-"), 3);
    EXPECT_EQ(access(dead.c_str(), F_OK), -1);
    EXPECT_EQ(access(justKilled.c_str(), F_OK), -1);
    EXPECT_EQ(access(killedFresh.c_str(), F_OK), -1);
    EXPECT_EQ(access(live.c_str(), F_OK), 0);
    EXPECT_EQ(access(young.c_str(), F_OK), 0);
    EXPECT_EQ(access(other.c_str(), F_OK), 0);
    // Once its holder is gone, the file is a killed run's.
    holder.End();
    EXPECT_EQ(RemoveStaleTemporaries(dir.path, ".waver-"), 1);
    EXPECT_EQ(access(live.c_str(), F_OK), -1);
}

// An output being written is locked: a second run that cleans the folder
// meanwhile leaves it alone, however old it looks.
TEST(FilesTest, AnOutputBeingWrittenIsNotStale) {
    TempDir dir;
    PendingFile file;
    std::string error;
    ASSERT_TRUE(BeginFile(dir.File("out.png"), &file, &error)) << error;
    MakeOld(file.temp);
    EXPECT_EQ(RemoveStaleTemporaries(dir.path, ".waver-"), 0);
    EXPECT_EQ(access(file.temp.c_str(), F_OK), 0);
    DropFile(&file);
}

TEST(FilesTest, SmallFilesAreReadWithinTheirLimit) {
    TempDir dir;
    WriteFileBytes(dir.File("s.json"), std::vector<uint8_t>(100, 'a'));
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(ReadSmallFile(dir.File("s.json"), 100, "the script", &bytes, &error)) << error;
    EXPECT_EQ(bytes.size(), 100u);
    EXPECT_FALSE(ReadSmallFile(dir.File("s.json"), 99, "the script", &bytes, &error));
    EXPECT_NE(error.find("at most 99"), std::string::npos) << error;
    EXPECT_FALSE(ReadSmallFile(dir.path, 99, "the script", &bytes, &error));
    EXPECT_NE(error.find("a folder"), std::string::npos) << error;
    EXPECT_FALSE(ReadSmallFile(dir.File("none"), 99, "the script", &bytes, &error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

// Files that are not regular are refused at once, never waited on: a FIFO
// nobody writes to would hold the run for good.
TEST(FilesTest, SmallFilesThatAreNotRegularAreRefusedAtOnce) {
    TempDir dir;
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", dir.File("zero-link").c_str()), 0);
    const struct {
        std::string path;
        const char *message;
    } cases[] = {
        {dir.File("fifo"), "a pipe (FIFO), not a regular file"},
        {"/dev/null", "a character device, not a regular file"},
        {dir.File("zero-link"), "a character device, not a regular file"},
        {dir.path, "a folder, not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_FALSE(ReadSmallFile(c.path, 100, "the script", &bytes, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// An existing target that is not a regular file is never replaced: a
// device or a FIFO is written into as it is, anything else is refused.
TEST(FilesTest, OutputsToDevicesAndPipesAreWrittenInPlace) {
    TempDir dir;
    const std::string fifo = dir.File("fifo"), link = dir.File("rec.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", dir.File("null-link").c_str()), 0);
    std::string error;
    // /dev/null stays a device (as root, a rename would make it a file).
    ASSERT_TRUE(WriteWholeFile("/dev/null", {'x'}, &error)) << error;
    struct stat st;
    ASSERT_EQ(lstat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    ASSERT_TRUE(WriteWholeFile(dir.File("null-link"), {'x'}, &error)) << error;
    ASSERT_EQ(lstat(dir.File("null-link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A FIFO nobody reads is refused at once.
    EXPECT_FALSE(WriteWholeFile(link, {'x'}, &error));
    EXPECT_NE(error.find("a pipe that nobody reads"), std::string::npos) << error;
    // One with a reader gets the bytes through the link, which stays.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(WriteWholeFile(link, {'r', 'e', 'c'}, &error)) << error;
    char got[8] = {};
    EXPECT_EQ(read(reader, got, sizeof got), 3);
    EXPECT_STREQ(got, "rec");
    close(reader);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A socket is neither a file nor a stream to write into.
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", dir.File("sock").c_str());
    ASSERT_EQ(bind(sock, (struct sockaddr *)&address, sizeof address), 0);
    EXPECT_FALSE(CheckWritableTarget(dir.File("sock"), &error));
    EXPECT_NE(error.find("is a socket"), std::string::npos) << error;
    close(sock);
    for (const std::string &name : FolderEntries(dir.path))
        EXPECT_EQ(name.find(".waver-"), std::string::npos) << name;
}

TEST(FilesTest, WritableTargets) {
    TempDir dir;
    mkdir(dir.File("sub").c_str(), 0755);
    mkdir(dir.File("locked").c_str(), 0555);
    struct Case {
        std::string path;
        const char *message;  // null: writable
    } cases[] = {
        {dir.File("a.png"), nullptr},
        {dir.File("sub"), "is a folder"},
        {dir.File("sub/"), "names a folder"},
        {dir.File("none/a.png"), "does not exist"},
        {dir.File("locked/a.png"), geteuid() == 0 ? nullptr : "cannot write in its folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string error;
        EXPECT_EQ(CheckWritableTarget(c.path, &error), c.message == nullptr) << error;
        if (c.message) {
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        }
    }
}

// A batch's pixel files: one of the size asked for comes back as it was
// (name, pixels), another size gets a new file, the pool keeps no more
// than its limit, and a full folder is made room in by letting the idle
// files go.
TEST(FilesTest, PixelFilesAreHandedOnBySizeAndMakeRoomWhenTheFolderIsFull) {
    TempDir dir;
    SmallDisk disk(dir.File("shm"), "1m");
    const std::string folder = disk.mounted ? disk.path : dir.path;
    setenv("WAVER_SHM_DIR", folder.c_str(), 1);
    std::string error;
    {
        SharedPool pool;
        pool.keep = 2;
        SharedImage a, b;
        ASSERT_TRUE(TakeSharedImage(&pool, 300 << 10, "source", &a, &error)) << error;
        a.pixels[0] = 7;
        const std::string first = a.path;
        ReturnSharedImage(&pool, &a);
        EXPECT_EQ(a.fd, -1);
        ASSERT_TRUE(TakeSharedImage(&pool, 300 << 10, "dest", &b, &error)) << error;
        EXPECT_EQ(b.path, first);
        EXPECT_EQ(b.pixels[0], 7);
        ReturnSharedImage(&pool, &b);
        if (disk.mounted) {
            // 1 MB holds the idle 300 KB and not 800 KB more.
            SharedImage c;
            ASSERT_TRUE(TakeSharedImage(&pool, 800 << 10, "source", &c, &error)) << error;
            EXPECT_EQ(access(first.c_str(), F_OK), -1);
            ReleaseSharedImage(&c);
        } else {
            fprintf(stderr, "skipping the full folder: this machine does not let the test mount a tmpfs\n");
        }
        std::vector<std::string> names;
        for (uint64_t kb : {10, 20, 30}) {
            SharedImage d;
            ASSERT_TRUE(TakeSharedImage(&pool, kb << 10, "source", &d, &error)) << error;
            names.push_back(d.path);
            ReturnSharedImage(&pool, &d);
        }
        EXPECT_EQ(access(names[0].c_str(), F_OK), -1);
        EXPECT_EQ(access(names[2].c_str(), F_OK), 0);
    }
    // The pool lets its files go when it ends, and the run's folder goes
    // at the end of the run.
    CloseRunFolder();
    for (const std::string &name : FolderEntries(folder))
        EXPECT_EQ(name.find(kSharedPrefix), std::string::npos) << name;
    unsetenv("WAVER_SHM_DIR");
}

TEST(FilesTest, WindowsPathsNameExactlyTheUnixFile) {
    TempDir dir;
    for (const char *name : {"plain.png", "x.png.", "x.png ", "a:b.png", "nul.png"})
        WriteFileBytes(dir.File(name), {'x'});
    EXPECT_EQ(WindowsPath(dir.File("plain.png")), "Z:" + [&] {
        std::string p;
        char resolved[4096];
        p = realpath(dir.File("plain.png").c_str(), resolved);
        for (char &c : p)
            if (c == '/')
                c = '\\';
        return p;
    }());
    // Names that Windows rewrites or refuses cannot be handed over.
    for (const char *name : {"x.png.", "x.png ", "a:b.png"})
        EXPECT_EQ(WindowsPath(dir.File(name)), "") << name;
    EXPECT_EQ(WindowsPath(dir.File("missing")), "");
}

}  // namespace
