// Where an installed Waver finds its parts and keeps each user's files.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "files/Places.h"
#include "TestSupport.h"

namespace {

// Folders relative to an install root, separated by colons. A program folder that ends in one of
// them gives the root: "/usr/bin" ends in "bin", so the root is "/usr" and the library folder
// "/usr/lib/waver". For "/bin" the root is empty, hence "/lib/waver".
const char kDirs[] = "bin:lib/waver:lib/gimp/2.0/plug-ins/waver";

TEST(PlacesTest, TheTreeIsFoundFromTheProgramsOwnFolder) {
    const struct {
        const char *folder;
        bool installed;
        const char *lib;
    } cases[] = {
        {"/usr/bin", true, "/usr/lib/waver"},
        {"/opt/w/lib/waver", true, "/opt/w/lib/waver"},
        {"/usr/lib/gimp/2.0/plug-ins/waver", true, "/usr/lib/waver"},
        {"/bin", true, "/lib/waver"},
        // Only whole folder names count.
        {"/usr/xbin", false, ""},
        {"/usr/lib/gimp/2.0/plug-ins/xwaver", false, ""},
        // The clone's builds and a user's copy of the plug-in are not trees.
        {"/home/u/waver/build/frontend", false, ""},
        {"/home/u/.config/GIMP/2.10/plug-ins/waver", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder);
        std::string lib;
        EXPECT_EQ(InstalledTreeOf(c.folder, kDirs, &lib), c.installed);
        // The lib column is compared only for a tree that was found; what a failed lookup leaves
        // in the string is not pinned down.
        if (c.installed)
            EXPECT_EQ(lib, c.lib);
    }
}

// Sets an environment variable for the scope, and restores it after.
struct ScopedVariable {
    ScopedVariable(const char *name, const char *value) : name(name) {
        const char *was = getenv(name);
        // Kept apart from the text, so that a variable set to "" is restored as empty and one that
        // was unset is unset again.
        had = was != nullptr;
        if (had)
            saved = was;
        // The old value must be copied before this call, which may invalidate the pointer getenv
        // returned.
        setenv(name, value, 1);
    }
    ~ScopedVariable() {
        if (had)
            setenv(name, saved.c_str(), 1);
        else
            unsetenv(name);
    }
    // Only the pointer is kept, so the name must outlive the object, as string literals do.
    const char *name;
    bool had = false;
    std::string saved;
};

TEST(PlacesTest, OnlyAbsoluteXdgFoldersCount) {
    ScopedVariable home("HOME", "/home/someone");
    ScopedVariable data("XDG_DATA_HOME", "/data/here");
    EXPECT_EQ(XdgBase("XDG_DATA_HOME", ".local/share"), "/data/here");
    // Plain setenv is enough here: the destructor of `data` still puts back the value from before
    // the test.
    setenv("XDG_DATA_HOME", "relative/here", 1);
    EXPECT_EQ(XdgBase("XDG_DATA_HOME", ".local/share"), "/home/someone/.local/share");
    setenv("XDG_DATA_HOME", "", 1);
    EXPECT_EQ(XdgBase("XDG_DATA_HOME", ".local/share"), "/home/someone/.local/share");
}

TEST(PlacesTest, StateFoldersArePrivateAndTheUsersOwn) {
    TempDir dir;
    std::string error;
    const std::string made = dir.File("a/b/waver");
    ASSERT_TRUE(MakeStateFolder(made, &error)) << error;
    // Neither parent existed, so each level the call creates is checked, not just the last.
    for (const std::string &f : {dir.File("a"), dir.File("a/b"), made}) {
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << f;
    }
    const std::string open = dir.File("open");
    mkdir(open.c_str(), 0700);
    // mkdir's mode is cut by the umask (0777 under 022 gives 0755), while chmod sets it exactly.
    chmod(open.c_str(), 0777);
    EXPECT_FALSE(MakeStateFolder(open, &error));
    EXPECT_NE(error.find("writable by other users"), std::string::npos) << error;
    const std::string file = dir.File("file");
    WriteFileBytes(file, {1});
    EXPECT_FALSE(MakeStateFolder(file, &error));
    EXPECT_NE(error.find("is not a folder"), std::string::npos) << error;
    if (geteuid() != 0)
        return;  // giving a folder away needs root
    const std::string theirs = dir.File("theirs");
    // Mode 0700 leaves ownership as the only ground for refusal.
    mkdir(theirs.c_str(), 0700);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(MakeStateFolder(theirs, &error));
    EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
}

}  // namespace
