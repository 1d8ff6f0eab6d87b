#include "files/Files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "TextRules.h"

// stat follows links, so a link and the file it leads to get the same id. Any failure of stat, not
// just a missing file, leaves exists false.
FileId IdentifyFile(const std::string &path) {
    FileId id;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.device = st.st_dev;
        id.inode = st.st_ino;
    }
    return id;
}

// Inode numbers are unique only within one device, so both must match. Two missing files never
// count as the same here; AbsoluteTarget serves that case.
bool SameFile(const FileId &a, const FileId &b) {
    return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

// "out/a.png" gives "out", "a.png" gives "." and "/a.png" gives "/", which the plain substring
// would have turned into an empty path.
std::string FolderOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string AbsoluteTarget(const std::string &path) {
    char resolved[PATH_MAX];
    const std::string folder = FolderOf(path);
    // realpath fails on a name that doesn't exist yet, so just the folder goes through it. If even
    // that can't be resolved, the path comes back as typed.
    if (!realpath(folder.c_str(), resolved))
        return path;
    return std::string(resolved) + "/" + NameOf(path);
}

std::string Shown(const std::string &path) { return ShownText(path); }

const char *KindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a link";
    return S_ISREG(mode) ? "a file" : "not a file";
}

std::string SystemReason(int error) {
    return error == 0 ? std::string("an unknown failure") : std::string(strerror(error));
}

bool ReadSmallFile(const std::string &path, size_t limit, const char *what,
                   std::vector<uint8_t> *bytes, std::string *error) {
    bytes->clear();
    // Opened without waiting: a FIFO would hold a blocking open (and every
    // read after it) until a writer came, and neither notices Ctrl-C.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *error = Shown(path) + ": cannot open " + what + ": " + SystemReason(errno);
        return false;
    }
    struct stat st;
    // Asks about the open descriptor, not the path, so the checks apply to the very file that is
    // read even if the name is replaced meanwhile.
    bool ok = fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        *error = Shown(path) + ": " + what + " is " + KindOf(st.st_mode) + ", not a regular file";
        ok = false;
    } else if (ok && (uint64_t)st.st_size > limit) {
        *error = Shown(path) + ": " + what + " has " + std::to_string((long long)st.st_size) +
                 " bytes; at most " + std::to_string(limit) + " are read";
        ok = false;
    } else if (ok) {
        // Read to the end even if the file grew since fstat, up to the limit.
        bytes->resize(limit + 1);
        // The buffer's one extra byte tells a file at the limit from a larger one. With a limit of
        // 10, a 10-byte file leaves room for one more read, which returns 0 and ends the loop; an
        // 11th byte makes got exceed the limit. It also keeps every read's length above zero, so a
        // result of 0 does mean the end.
        size_t got = 0;
        for (;;) {
            const ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                if (!ok)
                    *error = Shown(path) + ": cannot read " + what + ": " + SystemReason(errno);
                break;
            }
            got += (size_t)n;
            if (got > limit) {
                *error = Shown(path) + ": " + what + " is larger than " + std::to_string(limit) + " bytes";
                ok = false;
                break;
            }
        }
        // Trims the buffer to what was read, or empties it so that a failed read hands back no
        // partial content.
        bytes->resize(ok ? got : 0);
    } else {
        *error = Shown(path) + ": cannot read " + what + ": " + SystemReason(errno);
    }
    close(fd);
    return ok;
}

bool CheckWritableTarget(const std::string &path, std::string *error) {
    struct stat st;
    // The empty test must come first, since back() on an empty string is undefined.
    if (path.empty() || path.back() == '/') {
        *error = "\"" + Shown(path) + "\" names a folder, not a file";
        return false;
    }
    // A failing stat is no error here or in the next check: a target that doesn't exist yet is the
    // usual case.
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = Shown(path) + ": is a folder; name a file";
        return false;
    }
    if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) &&
        !S_ISFIFO(st.st_mode)) {
        *error = Shown(path) + ": is " + KindOf(st.st_mode) + "; name a file, a pipe or a terminal";
        return false;
    }
    const std::string folder = FolderOf(path);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = Shown(path) + ": its folder " + Shown(folder) + " does not exist";
        return false;
    }
    // Creating and renaming need write and search permission on the folder, not on an existing
    // target, so the target's own permissions aren't looked at. Streams create nothing there and
    // are exempt.
    if (!IsStreamTarget(path) && access(folder.c_str(), W_OK | X_OK) != 0) {
        *error = Shown(path) + ": cannot write in its folder " + Shown(folder) + ": " +
                 SystemReason(errno);
        return false;
    }
    return true;
}

bool IsStreamTarget(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode));
}

namespace {

const char kTempMark[] = ".waver-";
// A file or folder of ours that may not be locked yet (its name has the
// fresh mark) is not taken for a killed run's while younger than this.
const time_t kStaleAfterSeconds = 60;

}  // namespace

const char kFreshMark[] = ".new";

bool HasFreshMark(const std::string &name) {
    const size_t n = sizeof kFreshMark - 1;
    return name.size() > n && name.compare(name.size() - n, n, kFreshMark) == 0;
}

int RenameFresh(int folderFd, const std::string &from, const std::string &to) {
    if (renameat2(folderFd, from.c_str(), folderFd, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // A file system without it: the names are random, a clash is never met.
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    return renameat(folderFd, from.c_str(), folderFd, to.c_str()) == 0 ? 0 : errno;
}

std::string RandomText() {
    unsigned char bytes[8];
    if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes) {
        // Without the system's randomness the name is still exclusive (the
        // file is created with O_EXCL), only less unpredictable.
        for (unsigned char &b : bytes)
            b = (unsigned char)rand();
    }
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char b : bytes) {
        // Each byte gives two digits, high half first: 0x3f becomes "3f".
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

namespace {

mode_t CurrentUmask() {
    // The mask can't be read without setting it, so it is put back at once.
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Writes into an existing device or FIFO as it is: it is never replaced.
// A FIFO without a reader is refused at once instead of waited on.
bool BeginStream(const std::string &target, PendingFile *file, std::string *error) {
    // Without O_CREAT, a target that vanished since it was checked is an error, not a new file.
    // The fstat below confirms that what was opened is still a device or a FIFO.
    const int fd = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || (!S_ISCHR(st.st_mode) && !S_ISFIFO(st.st_mode))) {
        *error = Shown(target) + ": cannot write to it: " +
                 (fd < 0 && errno == ENXIO ? std::string("a pipe that nobody reads")
                                           : SystemReason(fd < 0 ? errno : EINVAL));
        if (fd >= 0)
            close(fd);
        return false;
    }
    // Non-blocking mode was needed for the open alone. Left on, a write to a full pipe would fail
    // with EAGAIN instead of waiting for the reader.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file->fd = fd;
    file->inPlace = true;
    return true;
}

// Where a symbolic link at `path` leads, link after link (a link may lead
// to a file that does not exist yet); `path` itself when it is no link.
// Links in the folders on the way need no resolving: the temporary file and
// the rename reach the folder through them.
std::string ThroughLinks(const std::string &path, int most = 40) {
    std::string at = path;
    for (int hops = 0; hops < most; ++hops) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return at;
        std::vector<char> text((size_t)st.st_size + 256);
        const ssize_t n = readlink(at.c_str(), text.data(), text.size());
        if (n <= 0 || (size_t)n >= text.size())
            return at;
        const std::string to(text.data(), (size_t)n);
        at = to[0] == '/' ? to : FolderOf(at) + "/" + to;
    }
    return at;  // a loop of links: the rename then fails with the system's reason
}

// Whether `path`, or a symbolic link on the way from it, names one of this
// process's descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N): the file
// behind it is the descriptor's, wherever its name now leads, and is
// written through the descriptor.
bool NamesDescriptor(const std::string &path, int *fd) {
    static const char *const kStandard[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
    const std::string own = "/proc/" + std::to_string(getpid()) + "/fd/";
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        for (int n = 0; n < 3; ++n)
            if (at == kStandard[n]) {
                *fd = n;
                return true;
            }
        for (const std::string &folder : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                          std::string("/proc/thread-self/fd/"), own}) {
            const std::string rest = at.compare(0, folder.size(), folder) == 0
                                         ? at.substr(folder.size())
                                         : std::string();
            if (!rest.empty() && rest.size() < 10 &&
                rest.find_first_not_of("0123456789") == std::string::npos) {
                *fd = atoi(rest.c_str());
                return true;
            }
        }
        const std::string next = ThroughLinks(at, 1);
        if (next == at)
            return false;
        at = next;
    }
    return false;
}

// Writes into the descriptor the target names, as it is: at its offset,
// never replacing the file behind it.
bool BeginDescriptor(const std::string &target, int descriptor, PendingFile *file,
                     std::string *error) {
    const int flags = fcntl(descriptor, F_GETFL);
    const int fd = flags < 0 ? -1 : fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (fd < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        *error = Shown(target) + ": cannot write to it: " +
                 (flags < 0 ? std::string("descriptor ") + std::to_string(descriptor) +
                                  " is not open"
                            : std::string("descriptor ") + std::to_string(descriptor) +
                                  " is open for reading only");
        if (fd >= 0)
            close(fd);
        return false;
    }
    file->fd = fd;
    file->inPlace = true;
    return true;
}

// The mode a committed file gets: the replaced file's, as an editor or
// `vips copy` (which write into it) leave it, within `mode` and the execute
// bits; a new file's is `mode` less the umask.
mode_t CommittedMode(const std::string &path, mode_t mode) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & 0777 & (mode | 0111);
    return mode & ~CurrentUmask();
}

}  // namespace

// The file must be in the target's own folder because rename can't move it between file systems.
// RemoveStaleTemporaries relies on the ".tmp" ending.
std::string TemporaryName(const std::string &target) {
    return FolderOf(target) + "/" + kTempMark + std::to_string(getpid()) + "-" + RandomText() +
           "." + NameOf(target) + ".tmp";
}

size_t LongestTemporaryName(const std::string &target) {
    // The mark, a process number of at most 7 digits, '-', 16 random
    // digits, '.', the name, ".tmp" and the fresh mark while it is made.
    return sizeof kTempMark - 1 + 7 + 1 + 16 + 1 + NameOf(target).size() + 4 +
           sizeof kFreshMark - 1;
}

bool BeginFile(const std::string &target, PendingFile *file, std::string *error) {
    *file = PendingFile();
    file->target = target;
    int descriptor = -1;
    if (NamesDescriptor(target, &descriptor))
        return BeginDescriptor(target, descriptor, file, error);
    if (IsStreamTarget(target))
        return BeginStream(target, file, error);
    file->path = ThroughLinks(target);
    const std::string folder = FolderOf(file->path);
    const int folderFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) {
        *error = Shown(target) + ": cannot create a file in its folder: " + SystemReason(errno);
        return false;
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temp = TemporaryName(file->path);
        const std::string name = NameOf(temp), fresh = name + kFreshMark;
        const int fd = openat(folderFd, fresh.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0) {
            *error = Shown(target) + ": cannot create a file in its folder: " + SystemReason(errno);
            break;
        }
        // Held until the file is committed or dropped: the lock, not a
        // process id, tells a later run that the file is in use.  Taken
        // before the file has its temporary name, which a later run then
        // never sees unlocked while this run lives.
        flock(fd, LOCK_EX | LOCK_NB);
        const int renamed = RenameFresh(folderFd, fresh, name);
        if (renamed != 0) {
            unlinkat(folderFd, fresh.c_str(), 0);
            close(fd);
            if (renamed == EEXIST)
                continue;
            *error = Shown(target) + ": cannot create a file in its folder: " + SystemReason(renamed);
            break;
        }
        close(folderFd);
        file->temp = temp;
        file->fd = fd;
        return true;
    }
    close(folderFd);
    if (error->empty())
        *error = Shown(target) + ": cannot create a temporary file in its folder";
    return false;
}

bool CommitFile(PendingFile *file, std::string *error, mode_t mode) {
    int failure = 0;
    if (file->inPlace) {
        if (close(file->fd) != 0)
            failure = errno;
        file->fd = -1;
        if (failure)
            *error = Shown(file->target) + ": cannot write: " + SystemReason(failure);
        return failure == 0;
    }
    if (fsync(file->fd) != 0)
        failure = errno;
    if (!failure && fchmod(file->fd, CommittedMode(file->path, mode)) != 0)
        failure = errno;
    // Renamed while still open, so that the lock covers the name until it
    // is no temporary any more.
    if (!failure && rename(file->temp.c_str(), file->path.c_str()) != 0)
        failure = errno;
    if (close(file->fd) != 0 && !failure)
        failure = errno;
    file->fd = -1;
    if (failure) {
        *error = Shown(file->target) + ": cannot write: " + SystemReason(failure);
        DropFile(file);
        return false;
    }
    file->temp.clear();
    return true;
}

void WriteBackAhead(PendingFile *file) {
    const uint64_t kStep = 1u << 20;
    struct stat st;
    if (file->inPlace || file->fd < 0 || fstat(file->fd, &st) != 0 ||
        (uint64_t)st.st_size < file->writtenBack + kStep)
        return;
    // Only a start: a failure here shows again in CommitFile's flush.
    sync_file_range(file->fd, (off64_t)file->writtenBack,
                    (off64_t)((uint64_t)st.st_size - file->writtenBack), SYNC_FILE_RANGE_WRITE);
    file->writtenBack = (uint64_t)st.st_size;
}

// Clears each field once it is dealt with, so a second call does nothing. A stream's temp is
// empty, so its target is closed but never removed.
void DropFile(PendingFile *file) {
    if (!file->temp.empty())
        unlink(file->temp.c_str());
    file->temp.clear();
    if (file->fd >= 0)
        close(file->fd);
    file->fd = -1;
}

bool WriteWholeFile(const std::string &target, const std::vector<uint8_t> &bytes,
                    std::string *error, mode_t mode) {
    PendingFile file;
    if (!BeginFile(target, &file, error))
        return false;
    // write may take fewer bytes than asked, so done tracks how far it got. Empty bytes skip the
    // loop and still commit an empty file.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that takes nothing sets no errno, so it is reported as a full disk; retrying
        // could loop forever.
        if (n <= 0) {
            *error = Shown(target) + ": cannot write: " + SystemReason(n < 0 ? errno : ENOSPC);
            DropFile(&file);
            return false;
        }
        done += (size_t)n;
    }
    return CommitFile(&file, error, mode);
}

bool IsStaleEntry(int folderFd, const std::string &name, bool folder, bool unmarkedToo) {
    const int fd = openat(folderFd, name.c_str(),
                          O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY |
                              (folder ? O_DIRECTORY : 0));
    if (fd < 0)
        return false;
    struct stat st;
    bool stale = fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
                 (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
                 (!(unmarkedToo || HasFreshMark(name)) ||
                  time(nullptr) - st.st_mtime > kStaleAfterSeconds);
    // A lock that can be taken has no holder: the run that made the entry
    // is gone, whichever process-id space it lived in.
    stale = stale && flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return stale;
}

int RemoveStaleTemporaries(const std::string &folder, const std::string &prefix) {
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return 0;
    int removed = 0;
    while (struct dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        const std::string unmarked =
            HasFreshMark(name) ? name.substr(0, name.size() - (sizeof kFreshMark - 1)) : name;
        if (name.compare(0, prefix.size(), prefix) != 0 || unmarked.size() < 4 ||
            unmarked.compare(unmarked.size() - 4, 4, ".tmp") != 0)
            continue;
        if (IsStaleEntry(dirfd(dir), name, false) && unlinkat(dirfd(dir), name.c_str(), 0) == 0)
            ++removed;
    }
    closedir(dir);
    return removed;
}
