#include "host/RunFolder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "files/Files.h"
#include "host/WindowsPath.h"

const char kSharedPrefix[] = "waver-";

std::string SharedFolder() {
    const char *chosen = getenv("WAVER_SHM_DIR");
    return chosen && *chosen ? std::string(chosen) : std::string("/dev/shm");
}

std::string UnsafeBecause(const struct stat &st) {
    if (st.st_uid != 0 && st.st_uid != geteuid())
        return "belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return "is writable by other users and has no sticky bit";
    return std::string();
}

namespace {

// The run's private folder: made on first use, in the shared folder of
// that moment.
struct RunFolder {
    std::mutex lock;
    std::string base;  // the shared folder it is in, as named
    std::string path;  // empty while there is none
    int fd = -1;       // open, and locked for the run's lifetime
};

RunFolder gRunFolder;



// The shared folder, resolved and checked from the root down.
bool CheckSharedFolder(const std::string &base, std::string *resolved, std::string *error) {
    char real[PATH_MAX];
    if (!realpath(base.c_str(), real)) {
        *error = "the shared folder " + Shown(base) + " cannot be used: " + SystemReason(errno) +
                 " (set WAVER_SHM_DIR to another folder)";
        return false;
    }
    *resolved = real;
    for (size_t end = 1; end <= resolved->size(); ++end) {
        if (end < resolved->size() && (*resolved)[end] != '/')
            continue;
        const std::string part = resolved->substr(0, end);
        struct stat st;
        std::string why = stat(part.c_str(), &st) != 0 ? SystemReason(errno)
                          : !S_ISDIR(st.st_mode)        ? std::string("is not a folder")
                                                        : UnsafeBecause(st);
        if (!why.empty()) {
            *error = "the shared folder " + Shown(base) + " is not safe to use: " + Shown(part) +
                     " " + why + ", so the pixel files could be replaced (set WAVER_SHM_DIR to a "
                     "folder only you can write in)";
            return false;
        }
    }
    if (WindowsPath(*resolved).empty()) {
        *error = "the shared folder " + Shown(base) + " cannot be handed to the Windows host: a "
                 "part of its name ends in a dot or a space, or holds one of \\:*?\"<>| or a "
                 "byte that is not UTF-8 (set WAVER_SHM_DIR to another folder)";
        return false;
    }
    return true;
}

// Makes the private folder in the shared one: a new name, mode 0700,
// checked through the open folder to be ours and private, and locked.
bool MakeRunFolder(const std::string &base, RunFolder *f, std::string *error) {
    std::string resolved;
    if (!CheckSharedFolder(base, &resolved, error))
        return false;
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Made under a fresh name and locked before it gets its own: a
        // later run takes a folder under its own name whose lock is free
        // for a killed run's at once (files/Files.h, kFreshMark).
        const std::string name = kSharedPrefix + RandomText();
        const std::string path = resolved + "/" + name, fresh = path + kFreshMark;
        if (mkdir(fresh.c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            *error = "cannot make a folder in the shared folder " + Shown(base) + ": " +
                     SystemReason(errno);
            return false;
        }
        const int fd = open(fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
            *error = "the folder " + Shown(path) + " made for the pixel files is not private";
            if (fd >= 0)
                close(fd);
            return false;
        }
        flock(fd, LOCK_EX | LOCK_NB);
        const int shared = open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const int renamed = shared < 0 ? errno : RenameFresh(shared, NameOf(fresh), name);
        if (shared >= 0)
            close(shared);
        if (renamed != 0) {
            rmdir(fresh.c_str());
            close(fd);
            if (renamed == EEXIST)
                continue;
            *error = "cannot make a folder in the shared folder " + Shown(base) + ": " +
                     SystemReason(renamed);
            return false;
        }
        f->base = base;
        f->path = path;
        f->fd = fd;
        return true;
    }
    *error = "cannot make a folder in the shared folder " + Shown(base);
    return false;
}


}  // namespace

// The run folder for the shared folder of the moment (one made for another
// shared folder stays as it is).
bool TakeRunFolder(int *fd, std::string *path, std::string *error) {
    const std::string base = SharedFolder();
    std::lock_guard<std::mutex> hold(gRunFolder.lock);
    if (gRunFolder.fd < 0 || gRunFolder.base != base) {
        RunFolder made;
        if (!MakeRunFolder(base, &made, error))
            return false;
        gRunFolder.base = made.base;
        gRunFolder.path = made.path;
        gRunFolder.fd = made.fd;
    }
    *fd = gRunFolder.fd;
    *path = gRunFolder.path;
    return true;
}


// Removes the regular files in an open folder, then the folder.
void RemoveFolder(int fd, const std::string &path) {
    const int listed = dup(fd);
    if (DIR *dir = listed >= 0 ? fdopendir(listed) : nullptr) {
        while (struct dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                unlinkat(fd, e->d_name, 0);
        closedir(dir);
    } else if (listed >= 0) {
        close(listed);
    }
    rmdir(path.c_str());
}

bool PrepareRunFolder(std::string *error) {
    int fd = -1;
    std::string path;
    return TakeRunFolder(&fd, &path, error);
}

void CloseRunFolder() {
    std::lock_guard<std::mutex> hold(gRunFolder.lock);
    if (gRunFolder.fd < 0)
        return;
    RemoveFolder(gRunFolder.fd, gRunFolder.path);
    close(gRunFolder.fd);
    gRunFolder.fd = -1;
    gRunFolder.path.clear();
}

std::string RunFolderPath() {
    std::lock_guard<std::mutex> hold(gRunFolder.lock);
    return gRunFolder.fd >= 0 ? gRunFolder.path : std::string();
}

void RemoveStaleRunFolders(const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (struct dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.compare(0, strlen(kSharedPrefix), kSharedPrefix) != 0)
            continue;
        if (IsStaleEntry(dirfd(dir), name, false, true)) {
            // A pixel file of an older version, made in the shared folder
            // itself (and locked only once it was made).
            unlinkat(dirfd(dir), name.c_str(), 0);
        } else if (IsStaleEntry(dirfd(dir), name, true)) {
            const int fd = openat(dirfd(dir), name.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                RemoveFolder(fd, folder + "/" + name);
                close(fd);
            }
        }
    }
    closedir(dir);
}
