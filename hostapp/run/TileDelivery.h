// Pixel delivery: the buffers the host hands a filter for one request, and
// what it does with a destination buffer after the filter has written it.
// Every buffer comes from the image's window (MappedImage.h), which a run
// keeps from call to call.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "host/HostRecords.h"
#include "run/MappedImage.h"

bool RectEmpty(const Rect16 &r);

// One buffer handed to the filter: either the image's own rows in its
// window (the requested planes are all of the image's, at full size) or a
// copy with the requested planes, sampled at the requested rate.
struct Tile {
    Rect16 rect = {};              // in pixels of the image sampled at `rate`
    int32_t first = 0, last = -1;  // plane range
    int32_t rate = 1;              // image pixels per delivered pixel
    bool direct = false;
    std::vector<uint8_t> copy;     // not direct: the copied samples
    uint8_t *pixels = nullptr;     // valid while the window stays where it is
    int32_t rowBytes = 0;
};

// A request lies within the image (at its sampling rate: rows and columns
// of the sampled image) and its planes within the image's; false with a
// message naming the request (`what`) otherwise.
bool CheckRequest(const char *what, const Rect16 &r, int32_t first, int32_t last, int32_t rate,
                  const MappedImage &image, std::string *error);

// Fills the tile for a checked request.  Direct: the request's rows in the
// image's window, written through to the file for a writable image and
// copy-on-write otherwise (a filter that scribbles on its source changes
// nothing).  Copy: the planes first to last of every rate-th row and
// column.  False with a message when the pixels cannot be mapped or copied;
// the tile is then empty.
bool Deliver(ImageWindow *image, const char *what, const Rect16 &r, int32_t first, int32_t last,
             int32_t rate, Tile *tile, std::string *error);

// Drops a tile's copy; its pixels are no longer the filter's.
void ReleaseTile(Tile *tile);

// Puts a copied full-size destination tile's planes back into the image.  A
// sampled tile is a preview and does not belong in the image.
bool TakeBack(ImageWindow *image, const Tile &tile, std::string *error);

// Limits the change to the selection mask as an editor does: each sample of
// the tile's planes in `dest` becomes
// original + (filtered - original) * mask / 255, the original from `source`.
bool BlendWithMask(ImageWindow *dest, ImageWindow *source, ImageWindow *mask, const Tile &tile,
                   std::string *error);

// The whole part of a 16.16 sampling rate, at least 1.
int32_t WholeRate(Fixed rate);
