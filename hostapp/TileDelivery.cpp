/*
 * Answers a filter's pixel requests with buffers and carries what it wrote back into the image.
 * CheckRequest must pass first, since Deliver indexes image rows and planes without checks of its
 * own. Deliver then fills a Tile that either points into the image or owns a sampled copy, and its
 * direct and rate fields decide what later steps do. After the filter has written, TakeBack stores
 * a copied tile, and BlendWithMask then weighs the output against the source; in the other order,
 * the mask would act on stale pixels.
 */
#include "TileDelivery.h"

#include <string.h>

#include <algorithm>

bool RectEmpty(const Rect16 &r) { return r.bottom <= r.top || r.right <= r.left; }

// A request lies within the image (at its sampling rate) and its planes
// within the image's.
bool CheckRequest(const char *what, const Rect16 &r, int32_t first, int32_t last, int32_t rate,
                  const Image &image, std::string *error) {
    // Rounds up so that a partly filled last step still counts: a width of 5 at rate 2 gives 3
    // columns, taken from image columns 0, 2 and 4. The rate must be at least 1, which WholeRate
    // ensures.
    const int32_t h = (image.height + rate - 1) / rate, w = (image.width + rate - 1) / rate;
    if (r.top < 0 || r.left < 0 || r.bottom > h || r.right > w) {
        *error = std::string("the filter asked for ") + what + " rows " + std::to_string(r.top) +
                 " to " + std::to_string(r.bottom) + ", columns " + std::to_string(r.left) +
                 " to " + std::to_string(r.right) + " of an image of " + std::to_string(w) +
                 " x " + std::to_string(h);
        return false;
    }
    // Passing this leaves at least one plane, so the plane count Deliver computes is positive.
    if (first < 0 || first > last || last >= image.channels) {
        *error = std::string("the filter asked for ") + what + " planes " +
                 std::to_string(first) + " to " + std::to_string(last) + " of an image with " +
                 std::to_string(image.channels);
        return false;
    }
    return true;
}

void Deliver(Image &image, const Rect16 &r, int32_t first, int32_t last, int32_t rate,
             Tile *tile) {
    tile->rect = r;
    tile->first = first;
    tile->last = last;
    tile->rate = rate;
    const int32_t planes = last - first + 1;
    // Partial planes need a copy because the image interleaves its channels, while the tile packs
    // the requested planes side by side.
    tile->direct = rate == 1 && first == 0 && planes == image.channels;
    if (tile->direct) {
        // The tile borrows the image's memory here, so the image's buffer must stay in place while
        // the tile is in use, and writes to it change the image at once.
        tile->pixels = image.Row(r.top) + (size_t)r.left * image.channels;
        tile->rowBytes = image.RowBytes();
        return;
    }
    const int32_t rows = RectHeight(r), cols = RectWidth(r);
    tile->rowBytes = cols * planes;
    tile->copy.assign((size_t)rows * tile->rowBytes, 0);
    tile->pixels = tile->copy.data();
    for (int32_t y = 0; y < rows; ++y) {
        // For a checked request the clamp changes nothing: with height 5 and rate 2 the last row
        // is 2 * 2 = 4, already the image's last.
        const int32_t sy = std::min((r.top + y) * rate, image.height - 1);
        const uint8_t *src = image.Row(sy);
        uint8_t *dst = tile->pixels + (size_t)y * tile->rowBytes;
        for (int32_t x = 0; x < cols; ++x) {
            const int32_t sx = std::min((r.left + x) * rate, image.width - 1);
            memcpy(dst + x * planes, src + (size_t)sx * image.channels + first, planes);
        }
    }
}

// Puts a copied destination tile's planes back into the image.  A sampled
// tile is a preview and does not belong in the image.
void TakeBack(Image &image, const Tile &tile) {
    // A direct tile's changes are already in the image, and null pixels mark a tile that was never
    // delivered.
    if (tile.direct || tile.rate != 1 || !tile.pixels)
        return;
    const int32_t planes = tile.last - tile.first + 1;
    for (int32_t y = 0; y < RectHeight(tile.rect); ++y) {
        uint8_t *dst = image.Row(tile.rect.top + y) + (size_t)tile.rect.left * image.channels;
        const uint8_t *src = tile.pixels + (size_t)y * tile.rowBytes;
        for (int32_t x = 0; x < RectWidth(tile.rect); ++x)
            memcpy(dst + (size_t)x * image.channels + tile.first, src + x * planes, planes);
    }
}

// Limits the change to the selection mask as an editor does: each sample
// becomes original + (filtered - original) * mask / 255.
void BlendWithMask(Image &output, const Image &source, const Image &mask, const Tile &tile) {
    // A sampled tile's rectangle counts sampled rows and columns, so it can't index the full-size
    // images here.
    if (tile.rate != 1)
        return;
    for (int32_t y = tile.rect.top; y < tile.rect.bottom; ++y) {
        const uint8_t *m = mask.Row(y);
        const uint8_t *s = source.Row(y);
        uint8_t *o = output.Row(y);
        for (int32_t x = tile.rect.left; x < tile.rect.right; ++x) {
            const uint32_t k = m[x];
            // Full selection keeps the filtered sample as it stands in the output.
            if (k == 255)
                continue;
            for (int32_t p = tile.first; p <= tile.last; ++p) {
                const size_t i = (size_t)x * output.channels + p;
                // The weighted sum stays non-negative where filtered minus original could not, and
                // 127 rounds to nearest. Original 100, filtered 200 and mask 128 give (12700 +
                // 25600 + 127) / 255 = 150; mask 0 gives back the original.
                o[i] = (uint8_t)((s[i] * (255 - k) + o[i] * k + 127) / 255);
            }
        }
    }
}

// 0x20000 is 2.0 in 16.16, so anything below it, zero included, becomes 1 and can serve as a
// divisor.
int32_t WholeRate(Fixed rate) { return rate >= 0x20000 ? FixedWhole(rate) : 1; }
