// The user's files: outputs appear whole or not at all, under names nobody
// can plant a link at, and what killed runs left behind is recognised.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/Files.h"
#include "host/SharedImage.h"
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

TEST(FilesTest, LeftoversOfKilledRunsAreRemovedAndOthersKept) {
    TempDir dir;
    // A process that has ended: its id is free (until reused, which the
    // check below allows for by asking the system).
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    const std::string dead = dir.File(".waver-" + std::to_string(child) + "-0a1b.out.png.tmp");
    const std::string live = dir.File(".waver-" + std::to_string(getpid()) + "-0a1b.out.png.tmp");
    const std::string other = dir.File(".waver-notes.txt");
    for (const std::string &p : {dead, live, other})
        WriteFileBytes(p, {'x'});
    EXPECT_EQ(RemoveStaleTemporaries(dir.path, ".waver-"), kill(child, 0) != 0 ? 1 : 0);
    EXPECT_NE(access(live.c_str(), F_OK), -1);
    EXPECT_NE(access(other.c_str(), F_OK), -1);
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
    // The pool lets its files go when it ends.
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
