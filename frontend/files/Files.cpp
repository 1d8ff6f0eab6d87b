#include "files/Files.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool SameFile(const FileId &a, const FileId &b) {
    return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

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
    if (!realpath(folder.c_str(), resolved))
        return path;
    return std::string(resolved) + "/" + NameOf(path);
}

std::string SystemReason(int error) {
    return error == 0 ? std::string("an unknown failure") : std::string(strerror(error));
}

bool ReadSmallFile(const std::string &path, size_t limit, const char *what,
                   std::vector<uint8_t> *bytes, std::string *error) {
    bytes->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = path + ": cannot open " + what + ": " + SystemReason(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        *error = path + ": " + what + " is " + (S_ISDIR(st.st_mode) ? "a folder" : "not a file");
        ok = false;
    } else if (ok && (uint64_t)st.st_size > limit) {
        *error = path + ": " + what + " has " + std::to_string((long long)st.st_size) +
                 " bytes; at most " + std::to_string(limit) + " are read";
        ok = false;
    } else if (ok) {
        // Read to the end even if the file grew since fstat, up to the limit.
        bytes->resize(limit + 1);
        size_t got = 0;
        for (;;) {
            const ssize_t n = read(fd, bytes->data() + got, bytes->size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ok = n == 0;
                if (!ok)
                    *error = path + ": cannot read " + what + ": " + SystemReason(errno);
                break;
            }
            got += (size_t)n;
            if (got > limit) {
                *error = path + ": " + what + " is larger than " + std::to_string(limit) + " bytes";
                ok = false;
                break;
            }
        }
        bytes->resize(ok ? got : 0);
    } else {
        *error = path + ": cannot read " + what + ": " + SystemReason(errno);
    }
    close(fd);
    return ok;
}

bool CheckWritableTarget(const std::string &path, std::string *error) {
    struct stat st;
    if (path.empty() || path.back() == '/') {
        *error = "\"" + path + "\" names a folder, not a file";
        return false;
    }
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        *error = path + ": is a folder; name a file";
        return false;
    }
    const std::string folder = FolderOf(path);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = path + ": its folder " + folder + " does not exist";
        return false;
    }
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        *error = path + ": cannot write in its folder " + folder + ": " + SystemReason(errno);
        return false;
    }
    return true;
}

namespace {

const char kTempMark[] = ".waver-";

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
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

mode_t CurrentUmask() {
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace

size_t LongestTemporaryName(const std::string &target) {
    // The mark, a process number of at most 7 digits, '-', 16 random
    // digits, '.', the name and ".tmp".
    return sizeof kTempMark - 1 + 7 + 1 + 16 + 1 + NameOf(target).size() + 4;
}

bool BeginFile(const std::string &target, PendingFile *file, std::string *error) {
    *file = PendingFile();
    file->target = target;
    const std::string folder = FolderOf(target);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temp = folder + "/" + kTempMark + std::to_string(getpid()) + "-" +
                                 RandomText() + "." + NameOf(target) + ".tmp";
        const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            file->temp = temp;
            file->fd = fd;
            return true;
        }
        if (errno != EEXIST) {
            *error = target + ": cannot create a file in its folder: " + SystemReason(errno);
            return false;
        }
    }
    *error = target + ": cannot create a temporary file in its folder";
    return false;
}

bool CommitFile(PendingFile *file, std::string *error) {
    int failure = 0;
    if (fsync(file->fd) != 0)
        failure = errno;
    if (!failure && fchmod(file->fd, 0666 & ~CurrentUmask()) != 0)
        failure = errno;
    if (close(file->fd) != 0 && !failure)
        failure = errno;
    file->fd = -1;
    if (!failure && rename(file->temp.c_str(), file->target.c_str()) != 0)
        failure = errno;
    if (failure) {
        *error = file->target + ": cannot write: " + SystemReason(failure);
        DropFile(file);
        return false;
    }
    file->temp.clear();
    return true;
}

void DropFile(PendingFile *file) {
    if (file->fd >= 0)
        close(file->fd);
    file->fd = -1;
    if (!file->temp.empty())
        unlink(file->temp.c_str());
    file->temp.clear();
}

bool WriteWholeFile(const std::string &target, const std::vector<uint8_t> &bytes,
                    std::string *error) {
    PendingFile file;
    if (!BeginFile(target, &file, error))
        return false;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *error = target + ": cannot write: " + SystemReason(n < 0 ? errno : ENOSPC);
            DropFile(&file);
            return false;
        }
        done += (size_t)n;
    }
    return CommitFile(&file, error);
}

int RemoveStaleTemporaries(const std::string &folder, const std::string &prefix) {
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return 0;
    int removed = 0;
    const uid_t me = getuid();
    while (struct dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        // PREFIX PID '-' ...: ours when the process is gone and we own it.
        char *end = nullptr;
        const long pid = strtol(name.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || !end || *end != '-')
            continue;
        if (kill((pid_t)pid, 0) == 0 || errno != ESRCH)
            continue;
        const std::string path = folder + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me &&
            unlink(path.c_str()) == 0)
            ++removed;
    }
    closedir(dir);
    return removed;
}
