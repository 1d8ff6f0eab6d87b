// Where a JPEG's head ends, as the head target finds it in the bytes the
// library has written so far.
#include <gtest/gtest.h>

#include "image/JpegHeadTarget.h"

namespace {

TEST(JpegHeadTargetTest, TheHeadEndsAtTheFirstMarkerThatIsNoSegmentOfIt) {
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        long length;
    } cases[] = {
        {"nothing yet", {}, 0},
        {"the start marker alone", {0xff, 0xd8}, 0},
        {"tables straight after the start", {0xff, 0xd8, 0xff, 0xdb, 0x00, 0x43}, 2},
        {"an APP1 and a comment, then a table",
         {0xff, 0xd8, 0xff, 0xe1, 0x00, 0x04, 'E', 'x', 0xff, 0xfe, 0x00, 0x03, 'c', 0xff, 0xc4},
         13},
        // The segment's length says it goes on: its bytes are not all there.
        {"inside an APP1", {0xff, 0xd8, 0xff, 0xe1, 0x01, 0x00, 'E', 'x'}, 0},
        {"an APP1's length split", {0xff, 0xd8, 0xff, 0xe2, 0x01}, 0},
        // Bytes that a segment's length points into are never read as a
        // marker: an APP2 holding 0xff 0xdb is still the head.
        {"a table marker inside a segment", {0xff, 0xd8, 0xff, 0xe2, 0x00, 0x04, 0xff, 0xdb}, 0},
        {"no JPEG", {0x89, 'P', 'N', 'G'}, -1},
        {"no marker where one must be", {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x02, 0x00, 0x00}, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JpegHeadLength(c.bytes.data(), c.bytes.size()), c.length);
    }
}

}  // namespace
