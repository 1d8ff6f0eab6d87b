// The host's descriptor store, driven through its callback tables the way
// the utility library's descriptor functions drive it.
#include <gtest/gtest.h>

#include "host/HostTypes.h"
#include "run/DescriptorStore.h"

namespace {

// Builds the three items that both reading tests play back: a point list with the pairs (0, 1) and
// (20.5, 128), an enumerated item and an integer. Their order matters, since the tests step
// through them with readNextKey and expect a certain type at each step.
Descriptor Sample() {
    Descriptor d;
    d.items.push_back(PointListItem(FourCC("WvrP"), {0, 20.5}, {1, 128}));
    d.items.push_back(EnumeratedItem(FourCC("UndA"), FourCC("UndA"), FourCC("RptE")));
    d.items.push_back(IntegerItem(FourCC("WvrS"), -3));
    return d;
}

TEST(DescriptorStore, ReadsItemsInOrder) {
    const Descriptor d = Sample();
    DescriptorContext context;
    context.playback = &d;
    ReadCallbacks *r = HostReadCallbacks();
    int16_t error = 0;
    const DescriptorToken token = r->openReader((uintptr_t)&context, &error);
    ASSERT_NE(token, 0u);

    uint32_t key = 0, count = 0, code = 0;
    double v = 0;
    int32_t integer = 0;
    ASSERT_TRUE(r->readNextKey(token, &key, 0, 0));
    EXPECT_EQ(key, FourCC("WvrP"));
    EXPECT_EQ(r->readCount(token, &count), 0);
    // The count is in pairs, not doubles: the list holds four doubles but reports 2.
    EXPECT_EQ(count, 2u);
    // Only the first pair is read; the next key moves on regardless.
    EXPECT_EQ(r->readFloat(token, &v), 0);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(r->readFloat(token, &v), 0);
    // Doubles come interleaved, value before time, so the second read gives the first pair's time,
    // 1, and not the second pair's value, 20.5.
    EXPECT_EQ(v, 1.0);
    ASSERT_TRUE(r->readNextKey(token, &key, 0, 0));
    EXPECT_EQ(key, FourCC("UndA"));
    EXPECT_EQ(r->readEnumerated(token, &code), 0);
    EXPECT_EQ(code, FourCC("RptE"));
    ASSERT_TRUE(r->readNextKey(token, &key, 0, 0));
    EXPECT_EQ(r->readInteger(token, &integer), 0);
    EXPECT_EQ(integer, -3);
    // Running out of items is the normal end of a reading loop: the call returns false and the
    // opener's error stays 0.
    EXPECT_FALSE(r->readNextKey(token, &key, 0, 0));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(r->closeReader(token), 0);
}

TEST(DescriptorStore, FailingReadsReportThroughTheOpenersError) {
    const Descriptor d = Sample();
    DescriptorContext context;
    context.playback = &d;
    ReadCallbacks *r = HostReadCallbacks();
    int16_t error = 0;
    const DescriptorToken token = r->openReader((uintptr_t)&context, &error);
    // Starts nonzero, so that the check for 0 below shows that a failing read clears its output.
    int32_t integer = 7;
    uint32_t key;
    double v = 5;
    // Before the first item there is nothing to read.
    EXPECT_EQ(r->readInteger(token, &integer), kDescriptorNoItem);
    EXPECT_EQ(integer, 0);
    EXPECT_EQ(error, kDescriptorNoItem);
    ASSERT_TRUE(r->readNextKey(token, &key, 0, 0));
    // A later failure does not overwrite the first error.
    EXPECT_EQ(r->readInteger(token, &integer), kDescriptorWrongType);
    EXPECT_EQ(error, kDescriptorNoItem);
    // The error variable keeps its first nonzero code, so it must be cleared before the list-end
    // code can show up in it.
    error = 0;
    // Two pairs make four doubles, and the failed integer read above used up none of them; the
    // fifth read is the first past the end.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(r->readFloat(token, &v), 0);
    EXPECT_EQ(r->readFloat(token, &v), kDescriptorListEnd);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(error, kDescriptorListEnd);
    r->closeReader(token);
    // Zero is also the token that a refused open returns, so using it unchecked yields an error
    // code.
    EXPECT_EQ(r->readInteger(0, &integer), kDescriptorBadToken);
}

TEST(DescriptorStore, NoPlaybackAndNoRecordingOpenNothing) {
    DescriptorContext context;
    int16_t error = 0;
    // A refused open leaves the error at 0, so callers have to test the token to notice it.
    EXPECT_EQ(HostReadCallbacks()->openReader((uintptr_t)&context, &error), 0u);
    EXPECT_EQ(HostWriteCallbacks()->openWriter((uintptr_t)&context, &error), 0u);
    EXPECT_EQ(error, 0);
}

TEST(DescriptorStore, WritesItemsAndChecksListLengths) {
    Descriptor recorded;
    // This item must be gone afterwards: the size of 3 checked below shows that a new recording
    // replaces the old one.
    recorded.items.push_back(IntegerItem(FourCC("xxxx"), 1));  // an earlier recording
    DescriptorContext context;
    context.recording = &recorded;
    WriteCallbacks *w = HostWriteCallbacks();
    int16_t error = 0;
    DescriptorToken token = w->openWriter((uintptr_t)&context, &error);
    ASSERT_NE(token, 0u);
    // One announced pair calls for two doubles under the same key, here 2.5 and 64.
    EXPECT_EQ(w->writeCount(token, FourCC("WvrP"), 1), 0);
    EXPECT_EQ(w->writeFloat(token, FourCC("WvrP"), 2.5), 0);
    EXPECT_EQ(w->writeFloat(token, FourCC("WvrP"), 64), 0);
    EXPECT_EQ(w->writeEnumerated(token, FourCC("UndA"), FourCC("UndA"), FourCC("WrpA")), 0);
    EXPECT_EQ(w->writeInteger(token, FourCC("WvrE"), 1), 0);
    EXPECT_EQ(w->closeWriter(token), 0);
    EXPECT_EQ(error, 0);
    ASSERT_EQ(recorded.items.size(), 3u);
    EXPECT_EQ(recorded.items[0].floats, (std::vector<double>{2.5, 64}));
    EXPECT_EQ(recorded.items[1].enumValue, FourCC("WrpA"));
    EXPECT_EQ(recorded.items[2].integer, 1);

    // More doubles than announced, a double for another key, a short list.
    token = w->openWriter((uintptr_t)&context, &error);
    w->writeCount(token, FourCC("WvrP"), 1);
    // The key differs from the announced one only in the case of its last letter, which is enough
    // for the double to be refused.
    EXPECT_EQ(w->writeFloat(token, FourCC("Wvrp"), 1), kDescriptorListFull);
    EXPECT_EQ(error, kDescriptorListFull);
    error = 0;
    w->writeFloat(token, FourCC("WvrP"), 1);
    w->writeFloat(token, FourCC("WvrP"), 2);
    EXPECT_EQ(w->writeFloat(token, FourCC("WvrP"), 3), kDescriptorListFull);
    error = 0;
    // Two pairs need four doubles but one follows; the shortfall is reported when the writer
    // closes.
    w->writeCount(token, FourCC("WvrQ"), 2);
    w->writeFloat(token, FourCC("WvrQ"), 1);
    EXPECT_EQ(w->closeWriter(token), kDescriptorListShort);
    EXPECT_EQ(error, kDescriptorListShort);
}

}  // namespace
