#include "host/SharedImage.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <iterator>

#include "files/Files.h"

const char kSharedPrefix[] = "waver-";

std::string SharedFolder() {
    const char *chosen = getenv("WAVER_SHM_DIR");
    return chosen && *chosen ? std::string(chosen) : std::string("/dev/shm");
}

namespace {

// A name no other file has had: this process's id (which the next run
// looks for when it removes what a killed run left), a random number and
// the file's role.
std::string NewSharedName(const std::string &folder, const char *role) {
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != (ssize_t)sizeof random)
        random = (uint32_t)rand();
    return folder + "/" + kSharedPrefix + std::to_string(getpid()) + "-" +
           std::to_string(random) + "-" + role;
}

}  // namespace

bool CreateSharedImage(uint64_t bytes, const char *role, SharedImage *image, std::string *error,
                       bool reserve) {
    *image = SharedImage();
    const std::string folder = SharedFolder();
    const std::string path = NewSharedName(folder, role);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot create the shared " + std::string(role) + " file in " + folder + ": " +
                 SystemReason(errno);
        return false;
    }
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
        *error = "not enough room in " + folder + " for the " + role + " pixels (" +
                 std::to_string(bytes >> 20) + " MB): " + SystemReason(reserved);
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

void UnlinkSharedImage(SharedImage *image) {
    if (!image->path.empty())
        unlink(image->path.c_str());
    image->path.clear();
}

void ReleaseSharedImage(SharedImage *image) {
    if (image->pixels)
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
        for (unsigned char c : part)
            if (c < 0x20)
                return std::string();
        out += "\\" + part;
        start = end;
    }
    return out == "Z:" ? std::string("Z:\\") : out;
}
