// The files through which the front end and the Windows host share pixels.
//
// Each is a regular file in a memory-backed folder (/dev/shm, or the folder
// named by WAVER_SHM_DIR), created exclusively, readable and writable only
// by this user, with all of its space reserved at once: a full folder fails
// here with a message instead of faulting in the middle of decoding.  The
// front end maps it whole (a 64-bit process); the host maps windows of it.
// The name is removed as soon as the host has opened the file, so even a
// killed pair of processes leaves nothing behind; a name left by a kill
// before that point carries the dead process's id and the next run
// removes it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <mutex>
#include <string>

struct SharedImage {
    std::string path;       // empty once removed
    int fd = -1;
    uint8_t *pixels = nullptr;
    uint64_t bytes = 0;
};

// The folder the shared files go in.
std::string SharedFolder();
// The prefix of the names of shared files.
extern const char kSharedPrefix[];

bool CreateSharedImage(uint64_t bytes, const char *role, SharedImage *image, std::string *error,
                       bool reserve = true);
// Removes the file's name; the mapping stays usable.
void UnlinkSharedImage(SharedImage *image);
// Unmaps, closes and removes it.
void ReleaseSharedImage(SharedImage *image);

// Files that a batch hands on from one image to the next of the same size.
// A file in use has its pages in memory and mapped; a new one must have
// them reserved, faulted in and, at the end, torn down again, which costs
// more than decoding a photo.  A kept file keeps its name until it is
// released, for the host opens it by name for every image (a file without
// a name cannot be given one again); the folder's sticky bit keeps other
// users from replacing it, and a name that a kill leaves behind carries
// the process's id, as any other.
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

// The path as the Windows host sees it through Wine's Z: drive, or empty
// when the path holds characters that a Windows path cannot carry as they
// are.
std::string WindowsPath(const std::string &unixPath);
