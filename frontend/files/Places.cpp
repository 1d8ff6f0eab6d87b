/*
 * Works out where the program's parts lie and where the user's Wine prefix and settings belong.
 * The running executable's folder is matched against the install folders once, and the answer
 * cached by Parts() decides between installed and build-tree paths in OwnWinePrefix and
 * OwnSettingsFile. RememberUserWinePrefix must run before WINEPREFIX is changed, because
 * FormerSettingsFile relies on what it stored. Paths are merely composed until MakeStateFolder
 * creates and checks a folder.
 */
#include "files/Places.h"

#include <errno.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/Files.h"
#include "host/SharedImage.h"

namespace {

std::string ProgramFolder() {
    char path[PATH_MAX];
    // readlink adds no terminating NUL, so one byte is kept back for it.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return std::string();
    path[n] = 0;
    return FolderOf(path);
}

PartPlaces FindParts() {
    PartPlaces p;
    std::string lib;
    if (InstalledTreeOf(ProgramFolder(), WAVER_INSTALL_PROGRAM_DIRS, &lib)) {
        p.installed = true;
        p.host = lib + "/waverhost.exe";
        p.modules = lib + "/plugins";
        p.keeper = lib + "/waver-keeper";
        return p;
    }
    p.host = WAVER_CROSS_BUILD "/bin/waverhost.exe";
    p.modules = WAVER_CROSS_BUILD "/plugins";
    p.keeper = WAVER_BUILD_KEEPER;
    return p;
}

std::string HomeFolder() {
    const char *home = getenv("HOME");
    if (home && home[0] == '/')
        return home;
    const struct passwd *pw = getpwuid(getuid());
    return pw && pw->pw_dir ? pw->pw_dir : "/";
}

}  // namespace

const PartPlaces &Parts() {
    static const PartPlaces parts = FindParts();
    return parts;
}

bool InstalledTreeOf(const std::string &programFolder, const std::string &installDirs,
                     std::string *lib) {
    for (size_t start = 0; start < installDirs.size();) {
        size_t end = installDirs.find(':', start);
        if (end == std::string::npos)
            end = installDirs.size();
        // The leading slash makes the match cover whole folder names: with "bin", "/usr/bin"
        // matches and leaves the prefix "/usr", while "/usr/sbin" does not match.
        const std::string dir = "/" + installDirs.substr(start, end - start);
        start = end + 1;
        // The length test comes first, as the unsigned subtraction would wrap for a shorter
        // folder.
        if (programFolder.size() < dir.size() ||
            programFolder.compare(programFolder.size() - dir.size(), dir.size(), dir) != 0)
            continue;
        const std::string prefix = programFolder.substr(0, programFolder.size() - dir.size());
        *lib = prefix + "/" WAVER_INSTALL_LIBDIR;
        return true;
    }
    return false;
}

std::string XdgBase(const char *variable, const char *underHome) {
    const char *set = getenv(variable);
    if (set && set[0] == '/')
        return set;
    const std::string home = HomeFolder();
    // A home of "/" is dropped so that the result does not begin with "//".
    return (home == "/" ? std::string() : home) + "/" + underHome;
}

std::string OwnWinePrefix() {
    if (!Parts().installed)
        return WAVER_CROSS_BUILD "/wineprefix";
    return XdgBase("XDG_DATA_HOME", ".local/share") + "/waver/wineprefix";
}

namespace {
std::string gUserWinePrefix;
bool gRemembered = false;
}  // namespace

void RememberUserWinePrefix() {
    // The flag is separate from the string so that an unset or relative WINEPREFIX also counts as
    // noted; a later call cannot pick up Waver's own value.
    if (gRemembered)
        return;
    gRemembered = true;
    const char *set = getenv("WINEPREFIX");
    if (set && set[0] == '/')
        gUserWinePrefix = set;
}

std::string FormerSettingsFile(const std::string &user) {
    const std::string prefix = gUserWinePrefix.empty() ? OwnWinePrefix() : gUserWinePrefix;
    return prefix + "/drive_c/users/" + user + "/AppData/Roaming/Waver/LastSettings.bin";
}

std::string OwnSettingsFile() {
    if (!Parts().installed)
        return std::string();
    return XdgBase("XDG_CONFIG_HOME", ".config") + "/waver/LastSettings.bin";
}

bool MakeStateFolder(const std::string &folder, std::string *error) {
    // Starts at 1 to skip the root slash: "/a/b" makes "/a", then "/a/b".
    for (size_t end = 1; end <= folder.size(); ++end) {
        if (end < folder.size() && folder[end] != '/')
            continue;
        const std::string part = folder.substr(0, end);
        // EEXIST also comes back for a file or link, so the final part is examined below.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            *error = "cannot make the folder " + Shown(part) + ": " + SystemReason(errno);
            return false;
        }
    }
    struct stat st;
    // lstat does not follow a link, so a link in the folder's place fails S_ISDIR and is refused.
    if (lstat(folder.c_str(), &st) != 0) {
        *error = "cannot use the folder " + Shown(folder) + ": " + SystemReason(errno);
        return false;
    }
    // Root's folders are no one else's to trust here: a state folder is the
    // user's own.
    std::string why = !S_ISDIR(st.st_mode)     ? "is not a folder"
                      : st.st_uid != geteuid() ? "belongs to another user"
                                               : UnsafeBecause(st);
    if (!why.empty()) {
        *error = "the folder " + Shown(folder) + " " + why + ", so Waver does not keep its files there";
        return false;
    }
    return true;
}
