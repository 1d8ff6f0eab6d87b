/*
 * Gives the filter its pixels for a request and brings its results back into the image. A request
 * goes through CheckRequest, then Deliver, which points the tile into the image's window or fills
 * a packed copy. After the call, TakeBack writes a copied tile into the destination, and
 * BlendWithMask then mixes that destination with the source. Sampled tiles are previews, so both
 * of these steps pass them over.
 */
#include "run/TileDelivery.h"

#include <string.h>

#include <algorithm>
#include <new>

namespace {

// The image row or column a sampled one stands for; the last sampled row
// and column stand for the image's last ones.
int32_t Sampled(int32_t index, int32_t rate, int32_t size) {
    // The product is formed in 64 bits so that a large rate cannot overflow it. For 10 columns at
    // rate 4, indices 0, 1 and 2 give 0, 4 and 8. The limit takes effect only for an index beyond
    // what CheckRequest accepts.
    return (int32_t)std::min<int64_t>((int64_t)index * rate, size - 1);
}

int32_t FirstColumn(const MappedImage &image, const Rect16 &r, int32_t rate) {
    return Sampled(r.left, rate, image.width);
}

// Calls visit(y, row) for every row y of the request, `row` pointing at
// image column FirstColumn() of the image row that sampled row r.top + y
// stands for.  The rows are taken through the window as many at a time as
// a window holds (at least one), so a copy needs little address space
// besides its own buffer.
template <class Visit>
bool ForEachRow(ImageWindow *window, const char *what, const Rect16 &r, int32_t rate, Visit visit,
                std::string *error) {
    const MappedImage &image = *window->image;
    const int32_t c0 = FirstColumn(image, r, rate), c1 = Sampled(r.right - 1, rate, image.width);
    // The last mapped row needs only the bytes from the first to the last wanted column, so a
    // batch is measured as whole rows up to the last one plus this span.
    const uint64_t rowBytes = (uint64_t)image.RowBytes();
    const uint64_t spanBytes = (uint64_t)(c1 - c0 + 1) * image.channels;
    const int32_t rows = r.bottom - r.top;
    for (int32_t y = 0; y < rows;) {
        const int32_t y0 = Sampled(r.top + y, rate, image.height);
        // Starting one past y guarantees progress even when a single row is larger than
        // kWindowBytes.
        int32_t end = y + 1;
        while (end < rows &&
               (uint64_t)(Sampled(r.top + end, rate, image.height) - y0) * rowBytes + spanBytes <=
                   kWindowBytes)
            ++end;
        const int32_t yLast = Sampled(r.top + end - 1, rate, image.height);
        uint8_t *rows;
        if (!MapThroughWindow(window, what, (uint64_t)y0 * rowBytes + (uint64_t)c0 * image.channels,
                              (uint64_t)(yLast - y0) * rowBytes + spanBytes, &rows, error))
            return false;
        // The row pointers hold only for this batch, since the next one is mapped through the same
        // window.
        for (int32_t k = y; k < end; ++k)
            visit(k, rows + (uint64_t)(Sampled(r.top + k, rate, image.height) - y0) * rowBytes);
        y = end;
    }
    return true;
}

bool CopyTile(ImageWindow *window, const char *what, Tile *tile, std::string *error) {
    const MappedImage &image = *window->image;
    const Rect16 &r = tile->rect;
    const int32_t planes = tile->last - tile->first + 1, cols = r.right - r.left;
    const uint64_t bytes = (uint64_t)(r.bottom - r.top) * (uint64_t)cols * planes;
    tile->rowBytes = cols * planes;
    try {
        // A size beyond this limit might not fit size_t, and the cast would then cut it short.
        // Throwing here sends it through the same message as a failed allocation.
        if (bytes > SIZE_MAX / 2)
            throw std::bad_alloc();
        tile->copy.resize((size_t)bytes);
    } catch (const std::bad_alloc &) {
        *error = "cannot hold a copy of the " + Megabytes(bytes) + " MB of " + what +
                 " pixels the filter asked for";
        return false;
    }
    tile->pixels = tile->copy.data();
    const int32_t c0 = FirstColumn(image, r, tile->rate), n = image.channels;
    return ForEachRow(window, what, r, tile->rate, [&](int32_t y, const uint8_t *row) {
        uint8_t *dst = tile->pixels + (size_t)y * tile->rowBytes;
        for (int32_t x = 0; x < cols; ++x) {
            // The row pointer already stands at column c0, so offsets count from there. With 3
            // channels, rate 2, left 3 and first plane 1, c0 is 6; x = 1 reads column 8, at offset
            // 2 * 3 + 1 = 7.
            const int32_t sx = Sampled(r.left + x, tile->rate, image.width);
            memcpy(dst + x * planes, row + (size_t)(sx - c0) * n + tile->first, planes);
        }
    }, error);
}

}  // namespace

bool RectEmpty(const Rect16 &r) { return r.bottom <= r.top || r.right <= r.left; }

// Needs a rate of at least 1, because it divides by it; WholeRate provides that. The sampled size
// is rounded up, so 10 columns at rate 4 count as 3. An empty rectangle inside the edges is not
// refused here.
bool CheckRequest(const char *what, const Rect16 &r, int32_t first, int32_t last, int32_t rate,
                  const MappedImage &image, std::string *error) {
    const int32_t h = (image.height + rate - 1) / rate, w = (image.width + rate - 1) / rate;
    if (r.top < 0 || r.left < 0 || r.bottom > h || r.right > w) {
        *error = std::string("the filter asked for ") + what + " rows " + std::to_string(r.top) +
                 " to " + std::to_string(r.bottom) + ", columns " + std::to_string(r.left) +
                 " to " + std::to_string(r.right) + " of an image of " + std::to_string(w) +
                 " x " + std::to_string(h);
        return false;
    }
    if (first < 0 || first > last || last >= image.channels) {
        *error = std::string("the filter asked for ") + what + " planes " +
                 std::to_string(first) + " to " + std::to_string(last) + " of an image with " +
                 std::to_string(image.channels);
        return false;
    }
    return true;
}

bool Deliver(ImageWindow *window, const char *what, const Rect16 &r, int32_t first, int32_t last,
             int32_t rate, Tile *tile, std::string *error) {
    const MappedImage &image = *window->image;
    // The old copy is freed before the new one is allocated, so the two do not need memory at the
    // same time.
    ReleaseTile(tile);
    tile->rect = r;
    tile->first = first;
    tile->last = last;
    tile->rate = rate;
    // Only full-size requests for all planes can use the image's own layout. On a 3-channel image,
    // planes 0 to 2 at rate 1 are direct, while plane 0 alone is copied.
    tile->direct = rate == 1 && first == 0 && last == image.channels - 1;
    bool ok;
    if (tile->direct) {
        ok = MapRectThroughWindow(window, what, r, &tile->pixels, error);
        tile->rowBytes = image.RowBytes();
    } else {
        ok = CopyTile(window, what, tile, error);
    }
    if (!ok)
        ReleaseTile(tile);
    return ok;
}

void ReleaseTile(Tile *tile) {
    // Swapping with an empty vector gives the memory back, where clear() would keep its capacity.
    std::vector<uint8_t>().swap(tile->copy);
    tile->pixels = nullptr;
    tile->rowBytes = 0;
    tile->direct = false;
}

bool TakeBack(ImageWindow *window, const Tile &tile, std::string *error) {
    // Writes to a direct tile went into the window itself, so nothing is left to copy.
    if (tile.direct || tile.rate != 1 || !tile.pixels)
        return true;
    const int32_t planes = tile.last - tile.first + 1, n = window->image->channels;
    const int32_t cols = tile.rect.right - tile.rect.left;
    // Only the tile's planes are written; the others keep their values. On a failure, rows from
    // earlier batches are already in the image.
    return ForEachRow(window, "destination", tile.rect, 1, [&](int32_t y, uint8_t *row) {
        const uint8_t *src = tile.pixels + (size_t)y * tile.rowBytes;
        for (int32_t x = 0; x < cols; ++x)
            memcpy(row + (size_t)x * n + tile.first, src + x * planes, planes);
    }, error);
}

// Reads the filtered samples from the destination, so a copied tile must have been taken back
// first. Each tile may be blended only once, because a second pass would mix the result with the
// source again.
bool BlendWithMask(ImageWindow *dest, ImageWindow *source, ImageWindow *mask, const Tile &tile,
                   std::string *error) {
    if (tile.rate != 1)
        return true;
    const Rect16 &t = tile.rect;
    const int32_t n = dest->image->channels, cols = t.right - t.left;
    // A row at a time: each window holds its own, wherever it lies.
    for (int32_t y = t.top; y < t.bottom; ++y) {
        const Rect16 row = {(int16_t)y, t.left, (int16_t)(y + 1), t.right};
        uint8_t *out, *in, *k;
        if (!MapRectThroughWindow(dest, "destination", row, &out, error) ||
            !MapRectThroughWindow(source, "source", row, &in, error) ||
            !MapRectThroughWindow(mask, "mask", row, &k, error))
            return false;
        for (int32_t x = 0; x < cols; ++x) {
            // Full mask keeps the filtered sample, which is already in place.
            if (k[x] == 255)
                continue;
            for (int32_t p = tile.first; p <= tile.last; ++p) {
                const size_t i = (size_t)x * n + p;
                // Adding 127 rounds to the nearest value. Source 100, filtered 200 and mask 128
                // give (12700 + 25600 + 127) / 255 = 150; mask 0 gives back the source exactly.
                out[i] = (uint8_t)((in[i] * (255 - k[x]) + out[i] * k[x] + 127) / 255);
            }
        }
    }
    return true;
}

// 0x20000 is 2.0 in 16.16, so anything lower, zero and negative rates included, becomes 1. A rate
// of 2.5 becomes 2.
int32_t WholeRate(Fixed rate) { return rate >= 0x20000 ? FixedWhole(rate) : 1; }
