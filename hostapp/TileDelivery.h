// Pixel delivery: the buffers the host hands a filter for one request, and
// what it does with a destination buffer after the filter has written it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "Image.h"
#include "host/HostRecords.h"

bool RectEmpty(const Rect16 &r);

// One buffer handed to the filter: either the image's own rows (the
// requested planes are all of the image's, at full size) or a copy with the
// requested planes, sampled at the requested rate.
struct Tile {
    Rect16 rect = {};
    int32_t first = 0, last = -1;  // plane range
    int32_t rate = 1;              // image pixels per delivered pixel
    bool direct = false;
    std::vector<uint8_t> copy;
    uint8_t *pixels = nullptr;
    int32_t rowBytes = 0;
};

// A request lies within the image (at its sampling rate: rows and columns
// of the sampled image) and its planes within the image's; false with a
// message naming the request (`what`) otherwise.
bool CheckRequest(const char *what, const Rect16 &r, int32_t first, int32_t last, int32_t rate,
                  const Image &image, std::string *error);

// Fills the tile for a checked request: the image's own rows when the
// request covers all planes at full size, else a copy of the planes first
// to last of every rate-th row and column.
void Deliver(Image &image, const Rect16 &r, int32_t first, int32_t last, int32_t rate,
             Tile *tile);

// Puts a copied destination tile's planes back into the image.  A sampled
// tile is a preview and does not belong in the image.
void TakeBack(Image &image, const Tile &tile);

// Limits the change to the selection mask as an editor does: each sample of
// the tile's planes becomes original + (filtered - original) * mask / 255.
void BlendWithMask(Image &output, const Image &source, const Image &mask, const Tile &tile);

// The whole part of a 16.16 sampling rate, at least 1.
int32_t WholeRate(Fixed rate);
