// Pixel delivery for requests the Waver filter itself does not make (a part
// of the planes, a sampled preview), which other filters and the settings
// dialog's preview rely on.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "TileDelivery.h"

namespace {

// Covers the path of pixels from an image to a filter and back: CheckRequest accepts or refuses a
// rectangle, plane range and sampling rate, Deliver turns an accepted request into a Tile,
// TakeBack returns a copied tile's pixels and BlendWithMask mixes the filtered result with the
// source. A Tile either points into the image or holds its own packed copy, and the tests pin down
// which of the two a request gives. Expected values are worked out sample by sample through At,
// not taken from the delivery code.
uint8_t At(const Image &image, int32_t x, int32_t y, int32_t c) {
    return image.Row(y)[x * image.channels + c];
}

TEST(TileDelivery, AllPlanesAtFullSizeAreTheImagesOwnRows) {
    Image image = MakeImage(20, 10, 4, 1);
    Tile tile;
    // Rect16 lists top, left, bottom, right with the last two exclusive: rows 3 to 7, columns 5 to
    // 11. A direct tile keeps the image's 80-byte row step, not the 28 bytes its 7 columns fill.
    Deliver(image, Rect16{3, 5, 8, 12}, 0, 3, 1, &tile);
    EXPECT_TRUE(tile.direct);
    EXPECT_EQ(tile.pixels, image.Row(3) + 5 * 4);
    EXPECT_EQ(tile.rowBytes, image.RowBytes());
}

struct DeliveryCase {
    const char *what;
    Rect16 rect;
    int32_t first, last, rate;
};

TEST(TileDelivery, CopiesThePlanesAndSamplesAskedFor) {
    const Image image = MakeImage(21, 13, 4, 2);
    const DeliveryCase cases[] = {
        {"colour planes only", {2, 3, 9, 17}, 0, 2, 1},
        {"alpha only", {0, 0, 13, 21}, 3, 3, 1},
        {"middle planes", {5, 1, 6, 2}, 1, 2, 1},
        // Every second row and column; the last sampled row and column
        // stand for the image's last ones.
        {"half size", {0, 0, 7, 11}, 0, 3, 2},
        {"third size, part", {1, 2, 5, 7}, 0, 1, 3},
    };
    for (const DeliveryCase &c : cases) {
        SCOPED_TRACE(c.what);
        Image copy = image;
        std::string error;
        ASSERT_TRUE(CheckRequest("source", c.rect, c.first, c.last, c.rate, copy, &error)) << error;
        Tile tile;
        Deliver(copy, c.rect, c.first, c.last, c.rate, &tile);
        // Each case leaves out a plane or samples, so none can be served by a pointer into the
        // image.
        EXPECT_FALSE(tile.direct);
        const int32_t planes = c.last - c.first + 1;
        // Copied rows are packed: 14 columns of 3 planes take 42 bytes, against 84 in an image
        // row.
        EXPECT_EQ(tile.rowBytes, RectWidth(c.rect) * planes);
        for (int32_t y = 0; y < RectHeight(c.rect); ++y)
            for (int32_t x = 0; x < RectWidth(c.rect); ++x)
                for (int32_t p = 0; p < planes; ++p) {
                    // The rectangle is in sampled coordinates, so the offset is added before
                    // multiplying: at rate 3 with left 2, x = 4 reads column 18.
                    const int32_t sx = std::min((c.rect.left + x) * c.rate, image.width - 1);
                    const int32_t sy = std::min((c.rect.top + y) * c.rate, image.height - 1);
                    ASSERT_EQ(tile.pixels[y * tile.rowBytes + x * planes + p], At(image, sx, sy, c.first + p))
                        << x << ", " << y << ", plane " << p;
                }
    }
}

TEST(TileDelivery, CopiedDestinationGoesBackIntoItsPlanesOnly) {
    const Image original = MakeImage(9, 6, 4, 3);
    Image image = original;
    Tile tile;
    Deliver(image, Rect16{1, 2, 4, 7}, 1, 2, 1, &tile);
    for (uint8_t &v : tile.copy)
        v = 200;
    // TakeBack is given no rectangle or planes, so the tile itself has to carry where its samples
    // belong.
    TakeBack(image, tile);
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 9; ++x)
            for (int32_t c = 0; c < 4; ++c) {
                const bool written = y >= 1 && y < 4 && x >= 2 && x < 7 && (c == 1 || c == 2);
                ASSERT_EQ(At(image, x, y, c), written ? 200 : At(original, x, y, c)) << x << ", " << y << ", " << c;
            }
    // A sampled destination is a preview: it never reaches the image.
    Image again = original;
    // The tile of the first half is reused, so Deliver must replace everything it held. At rate 2
    // the 9 by 6 image gives 5 columns and 3 rows.
    Deliver(again, Rect16{0, 0, 3, 5}, 0, 3, 2, &tile);
    for (uint8_t &v : tile.copy)
        v = 7;
    TakeBack(again, tile);
    EXPECT_EQ(again.pixels, original.pixels);
}

TEST(TileDelivery, RefusesRequestsOutsideTheImage) {
    const Image image = MakeImage(20, 10, 3, 4);
    // Each case breaks one limit of the 20 by 10 image with planes 0 to 2; at rate 2 only 10
    // columns exist, so a right edge of 11 is one too many.
    const DeliveryCase cases[] = {
        {"below the bottom", {5, 0, 11, 20}, 0, 2, 1},
        {"left of column 0", {0, -1, 5, 5}, 0, 2, 1},
        {"beyond the sampled width", {0, 0, 5, 11}, 0, 2, 2},
        {"a fourth plane", {0, 0, 5, 5}, 0, 3, 1},
        {"planes reversed", {0, 0, 5, 5}, 2, 1, 1},
    };
    for (const DeliveryCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(CheckRequest("source", c.rect, c.first, c.last, c.rate, image, &error));
        EXPECT_NE(error.find("the filter asked for source"), std::string::npos) << error;
    }
    std::string error;
    // The largest rectangle at rate 2 is still accepted, since right and bottom are exclusive.
    EXPECT_TRUE(CheckRequest("source", Rect16{0, 0, 5, 10}, 0, 2, 2, image, &error)) << error;
}

TEST(TileDelivery, MaskBlendsEachSample) {
    Image source = MakeImage(3, 1, 2, 5), output = source, mask;
    mask.width = 3;
    mask.height = 1;
    mask.channels = 1;
    mask.pixels = {0, 51, 255};
    // 255 - v differs from v for every byte, so a sample blended the wrong way cannot pass by
    // chance.
    for (uint8_t &v : output.pixels)
        v = 255 - v;
    Tile tile;
    Deliver(output, Rect16{0, 0, 1, 3}, 0, 1, 1, &tile);
    // The blend overwrites output in place, so the filtered values are kept first.
    const Image filtered = output;
    BlendWithMask(output, source, mask, tile);
    for (int32_t x = 0; x < 3; ++x)
        for (int32_t c = 0; c < 2; ++c) {
            const int k = mask.pixels[x], s = At(source, x, 0, c), f = At(filtered, x, 0, c);
            // Mask 0 keeps the source, 255 the filtered value; adding 127 rounds to nearest. With
            // k = 51, s = 100 and f = 155 the result is 28432 / 255 = 111.
            EXPECT_EQ(At(output, x, 0, c), (s * (255 - k) + f * k + 127) / 255) << x << ", " << c;
        }
}

}  // namespace
