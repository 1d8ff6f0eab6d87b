// Pixel delivery from mapped images, also for requests the Waver filter
// itself does not make (a part of the planes, a sampled preview), which
// other filters and the settings dialog's preview rely on.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "run/TileDelivery.h"
#include "TestSupport.h"

namespace {

uint8_t At(const Image &image, int32_t x, int32_t y, int32_t c) {
    return image.Row(y)[x * image.channels + c];
}

ImageWindow WindowOf(const TestMapping &mapping) {
    ImageWindow window;
    window.image = &mapping.Mapped();
    return window;
}

// All planes at full size: the filter works in a view of the file itself.
// Its writes reach a writable image (the destination) and never a read-only
// one (the source), which it may still scribble on without a fault.
TEST(TileDelivery, AllPlanesAtFullSizeAreAViewOfTheFile) {
    const Image image = MakeImage(20, 10, 4, 1);
    for (bool writable : {true, false}) {
        SCOPED_TRACE(writable ? "writable" : "read-only");
        TestMapping mapping(image, writable);
        ImageWindow window = WindowOf(mapping);
        const Rect16 r = {3, 5, 8, 12};
        Tile tile;
        std::string error;
        ASSERT_TRUE(Deliver(&window, "source", r, 0, 3, 1, &tile, &error)) << error;
        EXPECT_TRUE(tile.direct);
        EXPECT_EQ(tile.rowBytes, image.RowBytes());
        for (int32_t y = 0; y < 5; ++y) {
            EXPECT_EQ(0, memcmp(tile.pixels + y * tile.rowBytes, image.Row(3 + y) + 5 * 4, 7 * 4));
            memset(tile.pixels + y * tile.rowBytes, 9, 7 * 4);
        }
        ReleaseTile(&tile);
        CloseWindow(&window);
        EXPECT_EQ(tile.pixels, nullptr);
        Image expected = image;
        for (int32_t y = 3; writable && y < 8; ++y)
            memset(expected.Row(y) + 5 * 4, 9, 7 * 4);
        EXPECT_EQ(mapping.Read().pixels, expected.pixels);
    }
}

struct DeliveryCase {
    const char *what;
    int32_t width, height;
    Rect16 rect;
    int32_t first, last, rate;
};

TEST(TileDelivery, CopiesThePlanesAndSamplesAskedFor) {
    const DeliveryCase cases[] = {
        {"colour planes only", 21, 13, {2, 3, 9, 17}, 0, 2, 1},
        {"alpha only", 21, 13, {0, 0, 13, 21}, 3, 3, 1},
        {"middle planes", 21, 13, {5, 1, 6, 2}, 1, 2, 1},
        // Every second row and column; the last sampled row and column
        // stand for the image's last ones.
        {"half size", 21, 13, {0, 0, 7, 11}, 0, 3, 2},
        {"third size, part", 21, 13, {1, 2, 5, 7}, 0, 1, 3},
        // Rows spanning 88 MB: the copy goes through more than one window,
        // and must not lose or repeat the rows where one window ends.
        {"planes of many rows", 5500, 4000, {0, 7, 4000, 9}, 1, 2, 1},
        {"samples of many rows", 5500, 4000, {0, 1, 1334, 4}, 2, 3, 3},
    };
    Image image;
    std::unique_ptr<TestMapping> mapping;
    for (const DeliveryCase &c : cases) {
        SCOPED_TRACE(c.what);
        if (image.width != c.width || image.height != c.height) {
            image = MakeImage(c.width, c.height, 4, 2);
            mapping.reset(new TestMapping(image, false));
        }
        ImageWindow window = WindowOf(*mapping);
        std::string error;
        ASSERT_TRUE(CheckRequest("source", c.rect, c.first, c.last, c.rate, mapping->Mapped(), &error))
            << error;
        Tile tile;
        ASSERT_TRUE(Deliver(&window, "source", c.rect, c.first, c.last, c.rate, &tile, &error))
            << error;
        EXPECT_FALSE(tile.direct);
        const int32_t planes = c.last - c.first + 1;
        EXPECT_EQ(tile.rowBytes, RectWidth(c.rect) * planes);
        for (int32_t y = 0; y < RectHeight(c.rect); ++y)
            for (int32_t x = 0; x < RectWidth(c.rect); ++x)
                for (int32_t p = 0; p < planes; ++p) {
                    const int32_t sx = std::min((c.rect.left + x) * c.rate, image.width - 1);
                    const int32_t sy = std::min((c.rect.top + y) * c.rate, image.height - 1);
                    ASSERT_EQ(tile.pixels[y * tile.rowBytes + x * planes + p], At(image, sx, sy, c.first + p))
                        << x << ", " << y << ", plane " << p;
                }
        ReleaseTile(&tile);
        CloseWindow(&window);
    }
}

TEST(TileDelivery, CopiedDestinationGoesBackIntoItsPlanesOnly) {
    const Image original = MakeImage(9, 6, 4, 3);
    TestMapping image(original, true);
    ImageWindow window = WindowOf(image);
    Tile tile;
    std::string error;
    ASSERT_TRUE(Deliver(&window, "destination", Rect16{1, 2, 4, 7}, 1, 2, 1, &tile, &error))
        << error;
    for (uint8_t &v : tile.copy)
        v = 200;
    ASSERT_TRUE(TakeBack(&window, tile, &error)) << error;
    CloseWindow(&window);
    const Image after = image.Read();
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 9; ++x)
            for (int32_t c = 0; c < 4; ++c) {
                const bool written = y >= 1 && y < 4 && x >= 2 && x < 7 && (c == 1 || c == 2);
                ASSERT_EQ(At(after, x, y, c), written ? 200 : At(original, x, y, c)) << x << ", " << y << ", " << c;
            }
    // A sampled destination is a preview: it never reaches the image.
    TestMapping again(original, true);
    ImageWindow other = WindowOf(again);
    ASSERT_TRUE(Deliver(&other, "destination", Rect16{0, 0, 3, 5}, 0, 3, 2, &tile, &error))
        << error;
    for (uint8_t &v : tile.copy)
        v = 7;
    ASSERT_TRUE(TakeBack(&other, tile, &error)) << error;
    CloseWindow(&other);
    EXPECT_EQ(again.Read().pixels, original.pixels);
}

TEST(TileDelivery, RefusesRequestsOutsideTheImage) {
    const MappedImage image = {20, 10, 3, nullptr, false};
    const DeliveryCase cases[] = {
        {"below the bottom", 20, 10, {5, 0, 11, 20}, 0, 2, 1},
        {"left of column 0", 20, 10, {0, -1, 5, 5}, 0, 2, 1},
        {"beyond the sampled width", 20, 10, {0, 0, 5, 11}, 0, 2, 2},
        {"a fourth plane", 20, 10, {0, 0, 5, 5}, 0, 3, 1},
        {"planes reversed", 20, 10, {0, 0, 5, 5}, 2, 1, 1},
    };
    for (const DeliveryCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(CheckRequest("source", c.rect, c.first, c.last, c.rate, image, &error));
        EXPECT_NE(error.find("the filter asked for source"), std::string::npos) << error;
    }
    std::string error;
    EXPECT_TRUE(CheckRequest("source", Rect16{0, 0, 5, 10}, 0, 2, 2, image, &error)) << error;
}

TEST(TileDelivery, MaskBlendsEachSample) {
    const Image source = MakeImage(3, 2, 2, 5);
    Image filtered = source, grey;
    for (uint8_t &v : filtered.pixels)
        v = 255 - v;
    grey.width = 3;
    grey.height = 2;
    grey.channels = 1;
    grey.pixels = {0, 51, 255, 255, 128, 1};
    TestMapping in(source, false), out(filtered, true), mask(grey, false);
    ImageWindow inWindow = WindowOf(in), outWindow = WindowOf(out), maskWindow = WindowOf(mask);
    Tile tile;
    tile.rect = Rect16{1, 0, 2, 3};  // the second row only
    tile.first = 0;
    tile.last = 1;
    std::string error;
    ASSERT_TRUE(BlendWithMask(&outWindow, &inWindow, &maskWindow, tile, &error)) << error;
    for (ImageWindow *window : {&inWindow, &outWindow, &maskWindow})
        CloseWindow(window);
    const Image blended = out.Read();
    for (int32_t x = 0; x < 3; ++x)
        for (int32_t c = 0; c < 2; ++c) {
            const int k = grey.pixels[3 + x], s = At(source, x, 1, c), f = At(filtered, x, 1, c);
            EXPECT_EQ(At(blended, x, 1, c), (s * (255 - k) + f * k + 127) / 255) << x << ", " << c;
            EXPECT_EQ(At(blended, x, 0, c), At(filtered, x, 0, c)) << "row 0 is not the tile's";
        }
}

// A window that reaches over its whole file maps it once, from its start,
// and serves every band down the file and a band back at the top from that
// one view; a window of the default reach moves down the file with the
// bands and back up.  The file's 88 MB hold 3050 rows per default window:
// the bands from row 0 share one view, the band across row 3050 moves it
// there (to the end), and the band back at the top moves it once more.
struct ReachCase {
    const char *what;
    bool whole;
    int32_t views;
};

TEST(TileDelivery, AWindowOverTheWholeFileIsMappedOnce) {
    const Image image = MakeImage(5500, 4000, 4, 6);
    TestMapping mapping(image, false);
    const ReachCase cases[] = {{"whole file", true, 1}, {"default windows", false, 3}};
    for (const ReachCase &c : cases) {
        SCOPED_TRACE(c.what);
        ImageWindow window = WindowOf(mapping);
        if (c.whole)
            window.reach = mapping.Mapped().Bytes();
        std::vector<int16_t> tops;
        for (int16_t top = 0; top < 4000; top += 180)
            tops.push_back(top);
        tops.push_back(0);
        for (int16_t top : tops) {
            const Rect16 r = {top, 0, (int16_t)std::min(4000, top + 180), 5500};
            Tile tile;
            std::string error;
            ASSERT_TRUE(Deliver(&window, "source", r, 0, 3, 1, &tile, &error)) << error;
            const int32_t last = RectHeight(r) - 1;
            ASSERT_EQ(0, memcmp(tile.pixels, image.Row(r.top), 16)) << "band at " << top;
            ASSERT_EQ(0, memcmp(tile.pixels + (size_t)last * tile.rowBytes, image.Row(r.top + last), 16))
                << "band at " << top;
            if (c.whole) {
                EXPECT_EQ(window.offset, 0u) << "band at " << top;
            }
            ReleaseTile(&tile);
        }
        EXPECT_EQ(window.views, c.views);
        CloseWindow(&window);
    }
}

}  // namespace
