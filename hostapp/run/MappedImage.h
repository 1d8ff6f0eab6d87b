// Images that live in file mappings, and views of parts of them.
//
// The front end's files hold an image's rows packed top to bottom, each of
// width * channels bytes, the samples of a pixel interleaved.  The host maps
// a run's files whole where they fit its 32-bit address space together, and
// otherwise windows of them that move down the file with the requests.  File
// offsets are 64-bit, so an image may be far larger than that address space.
//
//   file:  row 0 | row 1 | ... | row top | ... | row bottom-1 | ...
//                                   ^ (left, top)             ^ (right-1, bottom-1)
//   view:  from the allocation boundary at or below (left, top)'s first
//          sample to (right-1, bottom-1)'s last sample
#pragma once

#include <windows.h>
#include <stdint.h>

#include <string>

#include "Limits.h"
#include "host/HostRecords.h"


struct MappedImage {
    int32_t width = 0, height = 0;  // pixels, 1 .. kMaxSide
    int32_t channels = 0;           // samples per pixel, 1 .. 4; alpha last with 2 and 4
    HANDLE mapping = nullptr;       // a file mapping of height rows of RowBytes() bytes
    bool writable = false;          // mapped read-write (the destination)

    int32_t RowBytes() const { return width * channels; }
    uint64_t Bytes() const { return (uint64_t)height * (uint64_t)RowBytes(); }
};

enum ViewAccess {
    kViewRead,     // read only
    kViewWrite,    // written through to the file
    kViewPrivate,  // copy on write: writes stay in this process, the file keeps its bytes
};

// A mapped window of a file mapping.
struct View {
    void *base = nullptr;      // as MapViewOfFile returned it; null when nothing is mapped
    uint8_t *data = nullptr;   // the first byte that was asked for
    size_t bytes = 0;          // bytes from data on
};

// Maps `bytes` bytes (at least 1) of the image's file from `offset` on.  False
// with a message naming `what` when the system cannot map that much at once.
bool MapView(const MappedImage &image, const char *what, uint64_t offset, uint64_t bytes,
             ViewAccess access, View *view, std::string *error);
void UnmapView(View *view);

// Maps the full-size pixels of a rectangle (within the image): view->data is
// then the rectangle's top left pixel, and rows lie RowBytes() apart.
bool MapRect(const MappedImage &image, const char *what, const Rect16 &r, ViewAccess access,
             View *view, std::string *error);
// The bytes such a view spans.
uint64_t RectSpanBytes(const MappedImage &image, const Rect16 &r);

// A run's files that add up to at most this much are each mapped whole:
// the host's address space (it is large-address aware) has room for them
// beside the filter's buffers, and an image larger than that goes through
// windows.
static const uint64_t kWholeFilesBytes = 1u << 30;

// A window maps at least this much by default, so that the bands of a few
// tens of MB share one view.
static const uint64_t kWindowBytes = 64u << 20;

// A window of an image's file that stays mapped from one request to the
// next.  A run's bands follow one another down the file, so one window
// serves several of them: a view per band costs more than the band itself
// (unmapping pages the filter has touched also flushes the address
// translations of every worker thread that touched them).  The window is
// written through for a writable image and copy-on-write otherwise.
//
// A run whose files fit the address space together maps each of them whole,
// once (reach at least the file's size): the view then starts at the file's
// start and serves every request of the run.
struct ImageWindow {
    const MappedImage *image = nullptr;
    View view;
    uint64_t offset = 0;  // file offset of view.data
    uint64_t reach = kWindowBytes;  // bytes a view maps at least (less at the file's end)
    int32_t views = 0;              // views mapped for the window so far
};

// Points *data at `bytes` bytes of the file from `offset` on: within the
// window when it holds them, else the window moves there (to the file's
// start when it reaches over the whole file).  Where the system cannot map
// that much at once, a window of the default size is tried, then the bytes
// alone.
bool MapThroughWindow(ImageWindow *window, const char *what, uint64_t offset, uint64_t bytes,
                      uint8_t **data, std::string *error);
// The same for the full-size pixels of a rectangle: *data is then its top
// left pixel, and rows lie RowBytes() apart.
bool MapRectThroughWindow(ImageWindow *window, const char *what, const Rect16 &r, uint8_t **data,
                          std::string *error);
void CloseWindow(ImageWindow *window);

// Address space.  A view needs one unbroken block of it, which a 32-bit
// process has far less of than its total.
//
// The largest block this process could reserve now, up to `limit` bytes, to
// the nearest MB below (found by halving the range).
uint64_t LargestFreeBlock(uint64_t limit);
// True when blocks of all these sizes could be reserved at the same time
// (tried for real, largest first, and released again).
bool CanReserveAll(const uint64_t *sizes, size_t count);

// Whole MB (2^20 bytes) of a size, rounded up, as text.
std::string Megabytes(uint64_t bytes);
