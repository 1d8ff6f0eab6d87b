/*
 * Checks that the host program and Wine are in place, and makes the user's Wine prefix when the
 * installed program uses its own. ReadyForHost runs the checks in order and stops at the first
 * failure with a message that says what to install. A prefix counts as complete when its stamp
 * matches the system's wine.inf. The stamp is written last, so a making that was cut short, or a
 * changed Wine, has the prefix removed and made again. Since that deletes a whole tree, a mutex
 * and a lock file let one maker work at a time.
 */
#include "host/WineReady.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "base/Spawn.h"
#include "files/Files.h"
#include "files/Places.h"
#include "host/HostProcess.h"

const char kPrefixStamp[] = ".waver-prefix";

namespace {

const char kInstallWine[] =
    "as root: dpkg --add-architecture i386; apt-get update; apt-get install wine wine32:i386";

// The dialog texts need a font with Chinese glyphs: the dialog fonts are
// mapped to WenQuanYi Micro Hei (fonts-wqy-microhei).
const char kFontsReg[] =
    "REGEDIT4\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontSubstitutes]\r\n"
    "\"MS Sans Serif\"=\"WenQuanYi Micro Hei\"\r\n"
    "\"MS Shell Dlg\"=\"WenQuanYi Micro Hei\"\r\n"
    "\"MS Shell Dlg 2\"=\"WenQuanYi Micro Hei\"\r\n";

// The modification time of wine.inf stands for the installed Wine: a time of 1700000000 gives
// "wine.inf 1700000000". Without the file the text is fixed, so a prefix made in that state still
// matches later.
std::string StampOf(const std::string &wineInf) {
    struct stat st;
    if (wineInf.empty() || stat(wineInf.c_str(), &st) != 0)
        return "wine unknown\n";
    return "wine.inf " + std::to_string((long long)st.st_mtime) + "\n";
}

// A stamp that cannot be read counts as no match. The reason is dropped, because the answer is the
// same: the prefix is made.
bool StampMatches(const std::string &prefix, const std::string &stamp) {
    std::vector<uint8_t> bytes;
    std::string error;
    return ReadSmallFile(prefix + "/" + kPrefixStamp, 256, "the prefix's stamp", &bytes, &error) &&
           std::string(bytes.begin(), bytes.end()) == stamp;
}

// Runs a Wine program in the prefix, silently; true when it exited 0.
bool RunQuietly(const std::vector<std::string> &argv) {
    ChildSpec child;
    child.argv = argv;
    child.streams[0] = child.streams[1] = child.streams[2] = kDevNull;
    pid_t pid = -1;
    if (SpawnChild(child, &pid) != 0)
        return false;
    const int status = WaitChild(pid);
    // A program ended by a signal has no exit code and counts as failed.
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Called by nftw for each entry. FTW_DEPTH reports a folder as FTW_DP after its contents, when
// rmdir can succeed. Returning 0 keeps the walk going even if one removal failed.
int RemoveEntry(const char *path, const struct stat *, int type, struct FTW *) {
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

bool RemakePrefix(const std::string &prefix, const std::string &wineInf, std::string *error);

// The user's prefix, made or made again as needed.
bool ReadyPrefix(const std::string &prefix, std::string *error) {
    const std::string wineInf = SystemWineInf();
    const std::string stamp = StampOf(wineInf);
    // The usual case ends here, before any lock is taken. This relies on the stamp being the last
    // thing written into a prefix.
    if (StampMatches(prefix, stamp))
        return true;
    if (!MakeStateFolder(FolderOf(prefix), error)) {
        *error = "cannot make the Wine prefix " + Shown(prefix) + ": " + *error;
        return false;
    }
    // One thread and one process at a time makes it; the others find it made.
    static std::mutex making;
    std::lock_guard<std::mutex> hold(making);
    // The lock file lies beside the prefix, not in it, so that removing the prefix leaves it
    // alone; the parent folder must therefore exist by now. O_CLOEXEC keeps Wine's processes, some
    // of which outlive the command that started them, from inheriting the descriptor and holding
    // the lock on.
    const int lock = open((FolderOf(prefix) + "/.prefix-lock").c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock >= 0)
        flock(lock, LOCK_EX);
    // The stamp is read again because another thread or process may have finished the prefix
    // during the wait; without this its new prefix would be deleted.
    const bool made = StampMatches(prefix, stamp) || RemakePrefix(prefix, wineInf, error);
    if (lock >= 0)
        close(lock);
    return made;
}

bool RemakePrefix(const std::string &prefix, const std::string &wineInf, std::string *error) {
    struct stat st;
    // The caller found no matching stamp under the lock, so whatever stands here is incomplete or
    // from another Wine. lstat also finds a link whose target is gone.
    if (lstat(prefix.c_str(), &st) == 0) {
        fprintf(stderr, "waver: the Wine prefix %s is incomplete or from another Wine version: "
                        "making it again\n", Shown(prefix).c_str());
        // Links in the prefix (its drive letters) are removed, not followed.
        nftw(prefix.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    } else {
        fprintf(stderr, "waver: making the Wine prefix %s for this user (once, about 10 s)\n",
                Shown(prefix).c_str());
    }
    return MakeWinePrefix(prefix, wineInf, error);
}

}  // namespace

// The Wine commands below are not told the prefix: Wine takes it from WINEPREFIX, which must name
// the same folder. ReadyForHost reads the path from that variable.
bool MakeWinePrefix(const std::string &prefix, const std::string &wineInf, std::string *error) {
    const std::string fail = "cannot make the Wine prefix " + Shown(prefix) + ": ";
    // A folder that already exists is accepted and completed.
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = fail + SystemReason(errno);
        return false;
    }
    if (!RunQuietly({"wineboot", "-i"})) {
        *error = fail + "wineboot failed";
        return false;
    }
    const std::string reg = prefix + "/waver-fonts.reg";
    // sizeof counts the closing zero byte of the text, and the 1 taken off keeps it out of the
    // file.
    const std::vector<uint8_t> fonts(kFontsReg, kFontsReg + sizeof kFontsReg - 1);
    if (!WriteWholeFile(reg, fonts, error, 0600) || !RunQuietly({"wine", "regedit", reg})) {
        *error = fail + "the dialog fonts could not be set";
        return false;
    }
    // Wine's server writes the registry out when it ends: the prefix is
    // complete once it has.
    RunQuietly({"wineserver", "-w"});
    struct stat st;
    // The result of the wait above is not looked at; the registry file on disk is the proof that
    // Wine finished.
    if (stat((prefix + "/system.reg").c_str(), &st) != 0) {
        *error = fail + "Wine wrote no registry";
        return false;
    }
    // Every failure above returns before this point and leaves no new stamp, so the next
    // ReadyPrefix starts over.
    const std::string stamp = StampOf(wineInf);
    if (!WriteWholeFile(prefix + "/" + kPrefixStamp, std::vector<uint8_t>(stamp.begin(), stamp.end()),
                        error, 0600)) {
        *error = fail + *error;
        return false;
    }
    return true;
}

bool ReadyForHost(std::string *error) {
    const char *program = getenv("WAVER_HOST_PROGRAM");
    const std::string host = program && *program ? program : Parts().host;
    // Reading is enough: Wine loads the host as a file, so it needs no execute permission.
    if (access(host.c_str(), R_OK) != 0) {
        *error = "the Windows host " + Shown(host) + " is missing (" +
                 (Parts().installed ? "reinstall the waver package" : "./waver builds it") + ")";
        return false;
    }
    // Another Wine (a test's stand-in) is the caller's to know.
    const char *wine = getenv("WAVER_WINE");
    if (wine && *wine)
        return true;
    const std::string folder = SystemWineFolder();
    if (folder.empty()) {
        *error = std::string("Wine is not installed: install the packages wine and wine32:i386 (") +
                 kInstallWine + ")";
        return false;
    }
    // Debian's wine runs lib/wine/wine for 32-bit programs, from wine32.
    struct stat st;
    // For a Wine folder of /usr/bin this is /usr/lib/wine. A system without that folder is laid
    // out differently and passes; the error is for a folder that is there but lacks an executable
    // `wine`.
    const std::string loaders = folder + "/../lib/wine";
    if (stat(loaders.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        access((loaders + "/wine").c_str(), X_OK) != 0) {
        *error = std::string("Wine's 32-bit part is missing: install the package wine32:i386 (") +
                 kInstallWine + ")";
        return false;
    }
    const char *prefix = getenv("WINEPREFIX");
    // ReadyPrefix may delete the whole prefix, so it is kept to the program's own. A WINEPREFIX
    // that names another folder is left as it is.
    if (Parts().installed && prefix && OwnWinePrefix() == prefix)
        return ReadyPrefix(prefix, error);
    return true;
}
