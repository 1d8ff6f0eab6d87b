// Pixels a saver left running may still read stay readable after the run
// has let them go.
#include <gtest/gtest.h>

#include "base/Threads.h"
#include "host/PixelRoom.h"
#include "host/SharedImage.h"

namespace {

TEST(SharedImageTest, PixelsALeftThreadMayReadStayReadable) {
    std::string error;
    SharedImage image;
    ASSERT_TRUE(CreateSharedImage(1 << 20, "dest", &image, &error)) << error;
    memset(image.pixels, 7, (size_t)image.bytes);
    const volatile uint8_t *left = image.pixels;
    NoteThreadLeftRunning();
    ReleaseSharedImage(&image);
    EXPECT_EQ(image.pixels, nullptr);
    // What the thread reads now is empty pages, not a fault.
    unsigned sum = 0;
    for (size_t i = 0; i < (1u << 20); i += 4096)
        sum += left[i];
    EXPECT_EQ(sum, 0u);
}

}  // namespace

namespace {

// Room and needs are told in a unit that shows them: a small file is never
// "0 MB".
TEST(SharedImageTest, SizesTable) {
    const struct {
        uint64_t bytes;
        const char *text;
    } cases[] = {
        {1, "1 KB"},
        {48 * 64 * 3, "9 KB"},
        {(10u << 20) - 1, "10240 KB"},
        {10u << 20, "10 MB"},
        {(uint64_t)32767 * 32767 * 4, "4096 MB"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(SizeText(c.bytes), c.text);
    }
}

}  // namespace
