#include "host/SharedImage.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <iterator>

#include "base/Threads.h"
#include "TextRules.h"
#include "files/Files.h"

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

std::string RandomHex() {
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, 0) != (ssize_t)sizeof random)
        random = ((uint64_t)rand() << 32) ^ (uint64_t)rand();
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i)
        s += digits[(random >> (4 * i)) & 15];
    return s;
}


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
        const std::string name = kSharedPrefix + RandomHex();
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

}  // namespace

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

namespace {

// MemAvailable of /proc/meminfo in bytes, or none known.
uint64_t AvailableMemory() {
    FILE *f = fopen("/proc/meminfo", "re");
    if (!f)
        return UINT64_MAX;
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && fgets(line, sizeof line, f))
        found = sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    fclose(f);
    return found ? (uint64_t)kb << 10 : UINT64_MAX;
}

}  // namespace

uint64_t RoomForPixels(bool *inMemory) {
    const std::string folder = SharedFolder();
    struct statvfs vfs;
    struct statfs fs;
    uint64_t room = statvfs(folder.c_str(), &vfs) == 0 ? (uint64_t)vfs.f_bavail * vfs.f_frsize
                                                        : UINT64_MAX;
    *inMemory = statfs(folder.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
    if (*inMemory)
        room = std::min(room, AvailableMemory());
    return room;
}

std::string SizeText(uint64_t bytes) {
    if (bytes < (10u << 20))
        return std::to_string((bytes + 1023) >> 10) + " KB";
    return std::to_string((bytes + (1u << 19)) >> 20) + " MB";
}

bool CreateSharedImage(uint64_t bytes, const char *role, SharedImage *image, std::string *error,
                       bool reserve) {
    *image = SharedImage();
    int folderFd = -1;
    std::string folder;
    if (!TakeRunFolder(&folderFd, &folder, error))
        return false;
    const std::string name = std::string(role) + "-" + RandomHex();
    const int fd = openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0) {
        *error = "cannot create the shared " + std::string(role) + " file in " + Shown(folder) +
                 ": " + SystemReason(errno);
        return false;
    }
    const std::string path = folder + "/" + name;
    image->path = path;
    image->fd = fd;
    image->bytes = bytes;
    // Reserve every page now: a tmpfs that runs full would otherwise kill
    // the process with SIGBUS when a page is first touched.  (On a tmpfs a
    // reserved page is a page of memory: a caller that reserves the rows
    // as it fills them asks for none.)
    const int reserved = reserve ? posix_fallocate(fd, 0, (off_t)bytes)
                                 : ftruncate(fd, (off_t)bytes) == 0 ? 0 : errno;
    if (reserved != 0) {
        *error = "not enough room in " + Shown(SharedFolder()) + " for the " + role + " pixels (" +
                 SizeText(bytes) + "): " + SystemReason(reserved);
        ReleaseSharedImage(image);
        return false;
    }
    void *p = mmap(nullptr, (size_t)bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        *error = "cannot map the shared " + std::string(role) + " file: " + SystemReason(errno);
        ReleaseSharedImage(image);
        return false;
    }
    image->pixels = (uint8_t *)p;
    return true;
}

int WriteSharedPixels(const SharedImage &image, uint64_t at, const uint8_t *data, size_t bytes) {
    for (size_t done = 0; done < bytes;) {
        const ssize_t n = pwrite(image.fd, data + done, bytes - done, (off_t)(at + done));
        if (n <= 0)
            return n < 0 ? errno : ENOSPC;
        done += (size_t)n;
    }
    return 0;
}

void UnlinkSharedImage(SharedImage *image) {
    if (!image->path.empty())
        unlink(image->path.c_str());
    image->path.clear();
}

void ReleaseSharedImage(SharedImage *image) {
    // A saver left running may still read these pixels: their pages go
    // back to the system, but the addresses stay readable.
    if (image->pixels && ThreadsLeftRunning())
        mmap(image->pixels, (size_t)image->bytes, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS,
             -1, 0);
    else if (image->pixels)
        munmap(image->pixels, (size_t)image->bytes);
    if (image->fd >= 0)
        close(image->fd);
    UnlinkSharedImage(image);
    *image = SharedImage();
}

bool TakeSharedImage(SharedPool *pool, uint64_t bytes, const char *role, SharedImage *image,
                     std::string *error) {
    SharedImage kept;
    if (pool) {
        std::lock_guard<std::mutex> hold(pool->lock);
        for (auto i = pool->idle.rbegin(); i != pool->idle.rend(); ++i)
            if (i->bytes == bytes) {
                kept = *i;
                pool->idle.erase(std::next(i).base());
                break;
            }
    }
    if (kept.fd >= 0) {
        *image = kept;
        return true;
    }
    if (CreateSharedImage(bytes, role, image, error))
        return true;
    // The idle files may be what fills the folder: they go, and the new
    // file gets a second chance.
    std::deque<SharedImage> idle;
    if (pool) {
        std::lock_guard<std::mutex> hold(pool->lock);
        idle.swap(pool->idle);
    }
    if (idle.empty())
        return false;
    for (SharedImage &unused : idle)
        ReleaseSharedImage(&unused);
    return CreateSharedImage(bytes, role, image, error);
}

SharedPool::~SharedPool() {
    for (SharedImage &image : idle)
        ReleaseSharedImage(&image);
}

void CloseSharedPool(SharedPool *pool) {
    std::deque<SharedImage> idle;
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->keep = 0;
        idle.swap(pool->idle);
    }
    for (SharedImage &image : idle)
        ReleaseSharedImage(&image);
}

void ReturnSharedImage(SharedPool *pool, SharedImage *image) {
    if (!pool || image->fd < 0 || !image->pixels) {
        ReleaseSharedImage(image);
        return;
    }
    SharedImage oldest;
    {
        std::lock_guard<std::mutex> hold(pool->lock);
        pool->idle.push_back(*image);
        if (pool->idle.size() > pool->keep) {
            oldest = pool->idle.front();
            pool->idle.pop_front();
        }
    }
    *image = SharedImage();
    ReleaseSharedImage(&oldest);
}

std::string WindowsPath(const std::string &unixPath) {
    char resolved[PATH_MAX];
    if (!realpath(unixPath.c_str(), resolved))
        return std::string();
    std::string out = "Z:";
    const std::string path = resolved;
    size_t start = 0;
    while (start < path.size()) {
        size_t end = path.find('/', start + 1);
        if (end == std::string::npos)
            end = path.size();
        const std::string part = path.substr(start + 1, end - start - 1);
        // Windows drops trailing dots and spaces and refuses these
        // characters; such a name would reach another file or none.
        if (part.empty() || part.back() == '.' || part.back() == ' ' ||
            part.find_first_of("\\:*?\"<>|") != std::string::npos)
            return std::string();
        // The host reads its arguments and paths as UTF-8 (it runs in a
        // UTF-8 locale): other bytes would reach another name.
        for (unsigned char c : part)
            if (c < 0x20)
                return std::string();
        if (!IsUtf8(part))
            return std::string();
        out += "\\" + part;
        start = end;
    }
    return out == "Z:" ? std::string("Z:\\") : out;
}
