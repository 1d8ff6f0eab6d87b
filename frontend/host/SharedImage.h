// The files through which the front end and the Windows host share pixels.
//
// Each is a regular file in the run's own folder, which is made in a
// memory-backed shared folder (/dev/shm, or the folder named by
// WAVER_SHM_DIR): a new folder of mode 0700, checked through its open
// handle to be this user's and private, so that nobody else can create,
// rename or replace a name in it between its creation and the host's
// opening by name (Wine follows links).  A shared folder in which another
// user could move that folder away (one that others may write in without
// the sticky bit, or that belongs to another user, or such a folder above
// it) is refused with a message.  The files are created exclusively,
// readable and writable only by this user, with all of their space
// reserved at once: a full folder fails here with a message instead of
// faulting in the middle of decoding.  The front end maps each whole (a
// 64-bit process); the host maps windows of it.  A file's name is removed
// as soon as the host has opened it.  The run holds a lock on its folder
// for its lifetime: a folder whose lock is free belongs to a killed run,
// and the next run removes it, whichever process-id space either lives
// in.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <deque>
#include <mutex>
#include <string>

#include "host/RunFolder.h"

struct SharedImage {
    std::string path;       // empty once removed
    int fd = -1;
    uint8_t *pixels = nullptr;
    uint64_t bytes = 0;
};

bool CreateSharedImage(uint64_t bytes, const char *role, SharedImage *image, std::string *error,
                       bool reserve = true);
// Writes `bytes` of `data` into the file at byte `at`, through the file
// rather than its mapping: the file system takes each page as it is
// written, without clearing it first or a fault for it, and a full one
// says so.  0, or the errno of the failure (ENOSPC for a write cut short).
int WriteSharedPixels(const SharedImage &image, uint64_t at, const uint8_t *data, size_t bytes);
// Removes the file's name; the mapping stays usable.
void UnlinkSharedImage(SharedImage *image);
// Unmaps, closes and removes it.
void ReleaseSharedImage(SharedImage *image);

// Files that a batch hands on from one image to the next of the same size.
// A file in use has its pages in memory and mapped; a new one must have
// them reserved, faulted in and, at the end, torn down again, which costs
// more than decoding a photo.  A kept file keeps its name until it is
// released, for the host opens it by name for every image (a file without
// a name cannot be given one again); the run's private folder keeps other
// users from replacing it.
struct SharedPool {
    std::mutex lock;
    std::deque<SharedImage> idle;  // not in use, the most recent last
    size_t keep = 0;               // at most this many idle ones
    ~SharedPool();                 // releases the idle ones
};

// An idle file of exactly `bytes`, or else a new file.
bool TakeSharedImage(SharedPool *pool, uint64_t bytes, const char *role, SharedImage *image,
                     std::string *error);
// Keeps the file for a later image (releasing the oldest idle one beyond
// the pool's limit); a null pool releases it.
void ReturnSharedImage(SharedPool *pool, SharedImage *image);
// Keeps no file from now on, and releases the idle ones: once the last
// image is decoded, none will be taken again.
void CloseSharedPool(SharedPool *pool);
