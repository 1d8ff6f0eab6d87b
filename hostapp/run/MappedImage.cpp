/*
 * Hands out pointers into image files by mapping ranges of them. A rectangle becomes a file offset
 * and a byte span; a window serves the span from the view it holds, or drops that view and maps
 * another, falling back to smaller sizes. A pointer from a window holds until the window moves or
 * closes, so a caller must be done with it before asking for bytes elsewhere. The remaining code
 * measures address space by reserving blocks and releasing them again.
 */
#include "run/MappedImage.h"

#include <stdint.h>

#include <algorithm>
#include <vector>

#include "win32/Text.h"

namespace {

const uint64_t kMegabyte = 1u << 20;

// Views start at multiples of this (64 KB on every Windows).
uint64_t Granularity() {
    static uint64_t granularity = 0;
    if (!granularity) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        granularity = info.dwAllocationGranularity ? info.dwAllocationGranularity : 65536;
    }
    return granularity;
}

// FILE_MAP_WRITE grants reading too, but needs a mapping created read-write.
DWORD MapAccess(ViewAccess access) {
    switch (access) {
    case kViewWrite: return FILE_MAP_WRITE;
    case kViewPrivate: return FILE_MAP_COPY;
    default: return FILE_MAP_READ;
    }
}

// Takes address space without committing memory. Zero bytes succeed with a null block; a size
// beyond SIZE_MAX fails before the cast could cut it short.
bool Reserve(uint64_t bytes, void **block) {
    *block = nullptr;
    if (bytes == 0 || bytes > SIZE_MAX)
        return bytes == 0;
    *block = VirtualAlloc(nullptr, (SIZE_T)bytes, MEM_RESERVE, PAGE_NOACCESS);
    return *block != nullptr;
}

// Bytes of a file from an offset on.
struct FileSpan {
    uint64_t start, bytes;
};

}  // namespace

std::string Megabytes(uint64_t bytes) { return std::to_string((bytes + kMegabyte - 1) / kMegabyte); }

bool MapView(const MappedImage &image, const char *what, uint64_t offset, uint64_t bytes,
             ViewAccess access, View *view, std::string *error) {
    *view = View();
    // Subtracting after the offset check keeps the test right where offset + bytes would wrap.
    if (bytes == 0 || offset > image.Bytes() || bytes > image.Bytes() - offset) {
        *error = std::string("the host asked for bytes outside the ") + what;
        return false;
    }
    // With 64 KB granularity, offset 100000 maps from 65536, and data lies 34464 bytes into the
    // view.
    const uint64_t start = offset - offset % Granularity();
    const uint64_t total = bytes + (offset - start);
    void *base = nullptr;
    // Stands as the reason when total exceeds SIZE_MAX and no mapping is tried.
    DWORD code = ERROR_NOT_ENOUGH_MEMORY;
    if (total <= SIZE_MAX) {
        base = MapViewOfFile(image.mapping, MapAccess(access), (DWORD)(start >> 32), (DWORD)start,
                             (SIZE_T)total);
        // Read at once: the probing for the message below makes system calls that can overwrite
        // it.
        code = GetLastError();
    }
    if (!base) {
        *error = "cannot map " + Megabytes(bytes) + " MB of the " + what + " at once (" +
                 SystemErrorText(code) + "); at most " + Megabytes(LargestFreeBlock(total)) +
                 " MB of address space is free in one block";
        return false;
    }
    // Unmapping needs this address, not data, which may lie past it.
    view->base = base;
    view->data = (uint8_t *)base + (offset - start);
    view->bytes = (size_t)bytes;
    return true;
}

void UnmapView(View *view) {
    if (view->base)
        UnmapViewOfFile(view->base);
    *view = View();
}

// The last row counts just to the right edge: 4 rows of 10 pixels in a 100-pixel, 3-channel image
// span 3 * 300 + 30 = 930 bytes. The rectangle must not be empty, or rows - 1 wraps.
uint64_t RectSpanBytes(const MappedImage &image, const Rect16 &r) {
    const uint64_t rows = (uint64_t)(r.bottom - r.top);
    return (rows - 1) * (uint64_t)image.RowBytes() + (uint64_t)(r.right - r.left) * image.channels;
}

bool MapRect(const MappedImage &image, const char *what, const Rect16 &r, ViewAccess access,
             View *view, std::string *error) {
    const uint64_t offset =
        (uint64_t)r.top * (uint64_t)image.RowBytes() + (uint64_t)r.left * image.channels;
    return MapView(image, what, offset, RectSpanBytes(image, r), access, view, error);
}

bool MapThroughWindow(ImageWindow *window, const char *what, uint64_t offset, uint64_t bytes,
                      uint8_t **data, std::string *error) {
    const View &v = window->view;
    if (v.base && offset >= window->offset && bytes <= v.bytes &&
        offset - window->offset <= v.bytes - bytes) {
        *data = v.data + (offset - window->offset);
        return true;
    }
    // The old window goes first: its address space may be what the new one
    // needs.  Where a full window does not fit, a smaller one or the bytes
    // alone may.
    UnmapView(&window->view);
    const MappedImage &image = *window->image;
    // Copy-on-write lets a filter write into its input without changing the file.
    const ViewAccess access = image.writable ? kViewWrite : kViewPrivate;
    const uint64_t rest = image.Bytes() - offset;
    // For 80 MB at the start of a 200 MB file with the default reach, both 64 MB tries are too
    // short and the bytes alone are mapped.
    const FileSpan tries[] = {
        window->reach >= image.Bytes() ? FileSpan{0, image.Bytes()}
                                       : FileSpan{offset, std::min(window->reach, rest)},
        {offset, std::min(kWindowBytes, rest)},
        {offset, bytes},
    };
    std::string ignored;
    for (size_t i = 0; i < 3; ++i) {
        const FileSpan &t = tries[i];
        const bool last = i == 2;
        // A try that is the last one again, or too short to hold the bytes
        // asked for, is left out.
        if (!last && ((i > 0 && t.start == tries[i - 1].start && t.bytes == tries[i - 1].bytes) ||
                      t.bytes - (offset - t.start) < bytes))
            continue;
        if (MapView(image, what, t.start, t.bytes, access, &window->view, last ? error : &ignored)) {
            ++window->views;
            window->offset = t.start;
            *data = window->view.data + (offset - t.start);
            return true;
        }
    }
    // The window is left unmapped here and *data untouched; the null base makes the next request
    // map afresh.
    return false;
}

bool MapRectThroughWindow(ImageWindow *window, const char *what, const Rect16 &r, uint8_t **data,
                          std::string *error) {
    const MappedImage &image = *window->image;
    const uint64_t offset =
        (uint64_t)r.top * (uint64_t)image.RowBytes() + (uint64_t)r.left * image.channels;
    return MapThroughWindow(window, what, offset, RectSpanBytes(image, r), data, error);
}

// Image, reach and the count of views survive, so the window can be used again.
void CloseWindow(ImageWindow *window) {
    UnmapView(&window->view);
    window->offset = 0;
}

uint64_t LargestFreeBlock(uint64_t limit) {
    // fits is known to reserve, fails is taken not to. With a limit of 8 MB and a largest hole of
    // 5 MB, the probes are 4, 6 and 5 MB, and the result is 5 MB.
    uint64_t fits = 0, fails = std::min<uint64_t>(limit, (uint64_t)SIZE_MAX) + 1;
    while (fails - fits > kMegabyte) {
        const uint64_t middle = fits + (fails - fits) / 2;
        void *block;
        if (Reserve(middle, &block)) {
            VirtualFree(block, 0, MEM_RELEASE);
            fits = middle;
        } else {
            fails = middle;
        }
    }
    return fits - fits % kMegabyte;
}

bool CanReserveAll(const uint64_t *sizes, size_t count) {
    // Largest first, so that a small block cannot take the one hole a large
    // block would fit in.  Each block gets a granularity's slack, as a view
    // starts at the boundary below the bytes it was asked for.
    std::vector<uint64_t> order(sizes, sizes + count);
    std::sort(order.begin(), order.end(), [](uint64_t a, uint64_t b) { return a > b; });
    std::vector<void *> held;
    bool ok = true;
    // Blocks stay held until all are tried, since sizes that fit one by one may not fit together.
    for (uint64_t size : order) {
        void *block;
        if (!Reserve(size ? size + Granularity() : 0, &block)) {
            ok = false;
            break;
        }
        if (block)
            held.push_back(block);
    }
    for (void *block : held)
        VirtualFree(block, 0, MEM_RELEASE);
    return ok;
}
