/*
 * Creates, fills, reuses and releases the files whose pixels are shared with the host.
 * TakeSharedImage looks for an idle file of the wanted size and otherwise creates one;
 * ReturnSharedImage puts it back in the pool or releases it. A SharedImage does not clean up after
 * itself: copying one hands on the same descriptor and mapping, so a single copy may be released.
 * The pool's lock guards its list and limit, and files are released after it is dropped.
 */
#include "host/SharedImage.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <iterator>

#include "base/Threads.h"
#include "files/Files.h"
#include "host/PixelRoom.h"



bool CreateSharedImage(uint64_t bytes, const char *role, SharedImage *image, std::string *error,
                       bool reserve) {
    *image = SharedImage();
    int folderFd = -1;
    std::string folder;
    if (!TakeRunFolder(&folderFd, &folder, error))
        return false;
    const std::string name = std::string(role) + "-" + RandomText();
    // With O_EXCL a name that is already taken fails here instead of opening a file that is in
    // use.
    const int fd = openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0) {
        *error = "cannot create the shared " + std::string(role) + " file in " + Shown(folder) +
                 ": " + SystemReason(errno);
        return false;
    }
    const std::string path = folder + "/" + name;
    // Set before the steps that can fail, so that ReleaseSharedImage can close and remove what
    // exists by then.
    image->path = path;
    image->fd = fd;
    image->bytes = bytes;
    // Reserve every page now: a tmpfs that runs full would otherwise kill
    // the process with SIGBUS when a page is first touched.  (On a tmpfs a
    // reserved page is a page of memory: a caller that reserves the rows
    // as it fills them asks for none.)
    const int reserved = reserve ? posix_fallocate(fd, 0, (off_t)bytes)
                                 : ftruncate(fd, (off_t)bytes) == 0 ? 0 : errno;
    // posix_fallocate returns its error number and leaves errno alone, so the reason comes from
    // `reserved`.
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
    // A write may take fewer bytes than asked. For 100 bytes at 4096 of which 60 are taken, the
    // next turn writes 40 at 4156.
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

// Works at every stage of creation: null pixels, a negative fd and an empty path each skip their
// step, and the reset at the end makes a second release do nothing.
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
                // A reverse iterator's base() is one past its element. With three idle files and
                // `i` at the last, i.base() is the end and next(i).base() is index 2, the file
                // itself.
                pool->idle.erase(std::next(i).base());
                break;
            }
    }
    // A reused file keeps its old name, whatever `role` says, and still holds the earlier image's
    // pixels.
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
    // The first failure's text may still be in `error` when this succeeds, so callers go by the
    // result.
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
        // A file returned after this is pushed and at once popped again by ReturnSharedImage, and
        // so released.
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
        // With a limit of 2 and two idle files, a third pushes out the oldest.
        if (pool->idle.size() > pool->keep) {
            oldest = pool->idle.front();
            pool->idle.pop_front();
        }
    }
    *image = SharedImage();
    ReleaseSharedImage(&oldest);
}

