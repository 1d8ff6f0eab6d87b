// Pixels that are still being made, as an image the library's savers read
// (FedImage.cpp says how rows are handed out and given back).
#pragma once

#include <stdint.h>

#include "image/ImageIo.h"
#include "image/RowFeed.h"

struct FedPixels;

// The fed pixels as an image, and the part the encode cuts off when it
// returns (*fed; the image owns it).  `giveBack`: the saver writes strips
// from the top down, so rows behind it go back to the feed.
vips::VImage FedImage(const uint8_t *pixels, const InputImage &input, const RowFeed &feed,
                      bool giveBack, FedPixels **fed);

// Ends the save's use of the fed pixels; after it, nothing reads them.
void CutFeed(FedPixels *fed);
