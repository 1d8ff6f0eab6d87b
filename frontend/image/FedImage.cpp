#include "image/FedImage.h"

#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>

using vips::VImage;

// Pixels that a feed hands out while they are still being made, as an
// image of the library: its rows are copied out of the buffer as a saver
// asks for them, once the feed has them.  Rows go back to the feed behind
// the savers that write strips through the library's disc sink (JPEG,
// TIFF): it asks for strips from the top down on several threads, and
// holds at most two buffers of `lines` rows at once, so no strip it asks
// for lies further above the lowest one than that.  Other savers may ask
// in any order (into memory, or for tiles) and keep every row.  A request
// for rows that went fails the save rather than reading pages that were
// given back.
//
// The image owns this (it goes when the image closes); a save that was
// stopped may outlive the encode, so once the encode has returned
// (`cut`), nothing more is read from the buffer or the feed.
struct FedPixels {
    const uint8_t *pixels = nullptr;
    size_t rowBytes = 0;
    RowFeed feed;
    int margin = 0;      // rows kept behind the lowest strip asked for
    std::mutex use;      // held while the buffer or the feed is used
    bool cut = false;    // the encode has returned
    int lowest = 0;      // the top of the lowest strip asked for so far
    int givenBack = 0;   // rows above this one went back to the feed

    static void Close(VipsImage *, void *self) { delete (FedPixels *)self; }

    static int Generate(VipsRegion *out, void *, void *self, void *, gboolean *) {
        FedPixels *f = (FedPixels *)self;
        const VipsRect &r = out->valid;
        std::lock_guard<std::mutex> hold(f->use);
        std::string why;
        if (f->cut)
            why = "stopped";
        else if (r.top < f->givenBack)
            why = "the encoder asked again for rows it had already given back";
        else if (!f->feed.awaitRows(VIPS_RECT_BOTTOM(&r), &why) && why.empty())
            why = "the image's rows did not come";
        if (!why.empty()) {
            vips_error("waver", "%s", why.c_str());
            return -1;
        }
        const size_t pixel = f->rowBytes / (size_t)out->im->Xsize;
        for (int y = r.top; y < VIPS_RECT_BOTTOM(&r); ++y)
            memcpy(VIPS_REGION_ADDR(out, r.left, y),
                   f->pixels + (size_t)y * f->rowBytes + (size_t)r.left * pixel,
                   (size_t)r.width * pixel);
        f->lowest = std::max(f->lowest, r.top);
        if (f->feed.doneWithRows && f->lowest - f->margin > f->givenBack) {
            f->givenBack = f->lowest - f->margin;
            f->feed.doneWithRows(f->givenBack);
        }
        return 0;
    }
};

VImage FedImage(const uint8_t *pixels, const InputImage &input, const RowFeed &feed,
                bool giveBack, FedPixels **fed) {
    VipsImage *image = vips_image_new();
    vips_image_init_fields(image, input.width, input.height, input.bands, VIPS_FORMAT_UCHAR,
                           VIPS_CODING_NONE, VIPS_INTERPRETATION_MULTIBAND, 1.0, 1.0);
    vips_image_pipelinev(image, VIPS_DEMAND_STYLE_THINSTRIP, nullptr);
    FedPixels *f = new FedPixels();
    f->pixels = pixels;
    f->rowBytes = (size_t)input.width * input.bands;
    f->feed = feed;
    int tileWidth = 0, tileHeight = 0, lines = 0;
    vips_get_tile_size(image, &tileWidth, &tileHeight, &lines);
    f->margin = 2 * lines + tileHeight;
    if (!giveBack)
        f->feed.doneWithRows = nullptr;
    g_signal_connect(image, "close", G_CALLBACK(FedPixels::Close), f);
    vips_image_generate(image, nullptr, FedPixels::Generate, nullptr, f, nullptr);
    *fed = f;
    return VImage(image);
}

void CutFeed(FedPixels *fed) {
    if (!fed)
        return;
    std::lock_guard<std::mutex> hold(fed->use);
    fed->cut = true;
}
