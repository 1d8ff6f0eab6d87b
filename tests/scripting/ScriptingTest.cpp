// The descriptor callbacks together with the library's descriptor functions,
// against an in-memory host store.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include "FakeDescriptorHost.h"
#include "curve/CurveParams.h"
#include "scripting/ScriptingParams.h"

namespace {

using fake::Item;
using fake::Kind;

// One plug-in instance with its settings block and a host store.
struct Instance {
    // The block and the data below point into this same object, so an Instance must stay where it
    // was built; the store's deleted copy constructor rules out copying it.
    fake::DescriptorHost host;
    HostParamBlock block{};
    PluginData data{};

    Instance() {
        block.paramsHandle = NewHandle((int32_t)sizeof(CurveParams));
        // Tests start from the defaults: two points (0, 1) and (0, 128), wrap mode 0, start index
        // 0 and end index 1. Many expected values below are these, left unchanged.
        WriteDefaultCurveParams(Params());
        block.descriptorRecord = &host.record;
        block.descriptorContext = 0xC0DE;
        // Must equal the context in the block, or the store counts a bad context at each open.
        host.expectedContext = 0xC0DE;
        data.host = &block;
    }
    ~Instance() { DisposeHandle(block.paramsHandle); }

    // Goes through the handle at each call, so the settings must not be asked for after the
    // destructor has disposed of it.
    CurveParams *Params() { return (CurveParams *)*block.paramsHandle; }

    // Runs the read callback through the library, which opens and closes the store around it, and
    // returns the error left at the end. The callback's own answer is not visible this way.
    int16_t Read() {
        int16_t error = 99;  // the library must clear it
        UtilReadDescriptors(&data, &host.record, block.descriptorContext, ReadScriptingParams,
                            &error);
        return error;
    }
    int16_t Write() {
        int16_t error = 99;
        UtilWriteDescriptors(&data, &host.record, block.descriptorContext, WriteScriptingParams,
                             &error);
        return error;
    }
};

// A curve as the editor makes it, for round trips.
struct Curve {
    const char *name;
    int16_t edgeMode;
    std::vector<std::pair<int32_t, int32_t>> points;  // (whole grid units, row)
    int16_t startIndex, endIndex;
};

// Fills the settings directly, with values scaled to 16.16: -17 becomes -17 * 65536 = -1114112.
// The number of points is not checked, so a curve must have at most kMaxPoints.
void StoreCurveParams(CurveParams *p, const Curve &c) {
    p->edgeMode = c.edgeMode;
    p->pointCount = (int16_t)c.points.size();
    p->startIndex = c.startIndex;
    p->endIndex = c.endIndex;
    for (size_t i = 0; i < c.points.size(); ++i) {
        p->pointValue[i] = c.points[i].first * 65536;
        p->pointTime[i] = c.points[i].second;
    }
}

// The settings as the store holds them after a default write.
TEST(ScriptingWrite, DefaultsAreRecordedAsFourItemsInOrder) {
    Instance in;
    // Any nonzero start would do: it makes the write's reset to 0 visible.
    in.host.record.recordMode = 5;
    EXPECT_EQ(in.Write(), 0);
    EXPECT_EQ(in.host.record.recordMode, 0);
    ASSERT_EQ(in.host.recorded.size(), 4u);
    const Item &points = in.host.recorded[0];
    EXPECT_EQ(points.kind, Kind::Count);
    EXPECT_EQ(points.key, FourCC("WvrP"));
    EXPECT_EQ(points.count, 2u);
    // Each point gives two doubles, value first and then time, so two points make four.
    EXPECT_EQ(points.list, (std::vector<double>{0.0, 1.0, 0.0, 128.0}));
    const Item &edge = in.host.recorded[1];
    EXPECT_EQ(edge.kind, Kind::Enumerated);
    EXPECT_EQ(edge.key, FourCC("UndA"));
    EXPECT_EQ(edge.type, FourCC("UndA"));
    EXPECT_EQ(edge.code, FourCC("WrpA"));
    EXPECT_EQ(in.host.recorded[2].kind, Kind::Integer);
    EXPECT_EQ(in.host.recorded[2].key, FourCC("WvrS"));
    EXPECT_EQ(in.host.recorded[2].integer, 0);
    EXPECT_EQ(in.host.recorded[3].key, FourCC("WvrE"));
    EXPECT_EQ(in.host.recorded[3].integer, 1);
    EXPECT_EQ(in.host.opens, 1);
    EXPECT_EQ(in.host.closes, 1);
    EXPECT_EQ(in.host.badTokens, 0);
    EXPECT_EQ(in.host.badContexts, 0);
}

TEST(ScriptingWrite, ValuesAndEdgeModesAsRecorded) {
    Instance in;
    CurveParams *p = in.Params();
    p->pointCount = 3;
    p->pointValue[0] = 0x108000;  // 16.5
    p->pointTime[0] = 0;
    p->pointValue[1] = -0x400000;  // -64
    p->pointTime[1] = 70;
    p->pointValue[2] = 1;  // the smallest fraction
    p->pointTime[2] = 128;
    p->edgeMode = 7;  // any nonzero mode is repeat
    p->startIndex = -2;
    p->endIndex = 300;
    EXPECT_EQ(in.Write(), 0);
    ASSERT_EQ(in.host.recorded.size(), 4u);
    EXPECT_EQ(in.host.recorded[0].count, 3u);
    // Values are divided by 65536 and times are written as they are: 0x108000 / 65536 is 16.5, and
    // a raw 1 is 1/65536. These are exact in a double, so plain equality holds.
    EXPECT_EQ(in.host.recorded[0].list,
              (std::vector<double>{16.5, 0.0, -64.0, 70.0, 1.0 / 65536, 128.0}));
    EXPECT_EQ(in.host.recorded[1].code, FourCC("RptE"));
    EXPECT_EQ(in.host.recorded[2].integer, -2);  // widened with its sign
    EXPECT_EQ(in.host.recorded[3].integer, 300);
}

// A block that claims more points than it has entries is not read past them.
TEST(ScriptingWrite, CountOutsideTheArraysIsBounded) {
    const struct {
        int16_t stored;
        uint32_t recorded;
    } cases[] = {{60, 50}, {50, 50}, {-3, 0}, {0, 0}};
    // A stored 60 is recorded as 50 and a stored -3 as 0. The item is still written with a count
    // of 0, so four items are expected in each case.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        Instance in;
        in.Params()->pointCount = c.stored;
        for (int i = 0; i < kMaxPoints; ++i) {
            in.Params()->pointValue[i] = i * 65536;
            in.Params()->pointTime[i] = i;
        }
        EXPECT_EQ(in.Write(), 0);
        ASSERT_EQ(in.host.recorded.size(), 4u);
        EXPECT_EQ(in.host.recorded[0].count, c.recorded);
        ASSERT_EQ(in.host.recorded[0].list.size(), 2 * c.recorded);
        if (c.recorded) {
            // The last double is the time of the last point, and times equal their index here:
            // with 50 points, entry 99 holds 49.
            EXPECT_EQ(in.host.recorded[0].list[2 * c.recorded - 1], c.recorded - 1.0);
        }
    }
}

// The store answers the open with token 0 and no error. That must end the write quietly, without a
// close, since nothing was opened.
TEST(ScriptingWrite, HostThatDoesNotRecordIsNotCalled) {
    Instance in;
    in.host.records = false;
    EXPECT_EQ(in.Write(), 0);
    EXPECT_TRUE(in.host.log.empty());
    EXPECT_EQ(in.host.closes, 0);
}

// Every item is written whatever the error says; the point list stops at its
// own failure.
TEST(ScriptingWrite, EveryItemIsWrittenAfterAHostError) {
    const struct {
        const char *name;
        // Counts host calls from 1 after the open. The default curve takes 8: call 1 is the count,
        // 2 to 5 the doubles, 6 the edge mode, 7 and 8 the two indices.
        int failAt;
        std::vector<std::string> log;
    } cases[] = {
        // The store refuses doubles without a count; the first error stays.
        {"count fails", 1,
         {"writeCount", "writeFloat", "writeEnumerated", "writeInteger", "writeInteger"}},
        {"second double fails", 3,
         {"writeCount", "writeFloat", "writeFloat", "writeEnumerated", "writeInteger",
          "writeInteger"}},
        {"edge mode fails", 6,
         {"writeCount", "writeFloat", "writeFloat", "writeFloat", "writeFloat",
          "writeEnumerated", "writeInteger", "writeInteger"}},
        {"end index fails", 8,
         {"writeCount", "writeFloat", "writeFloat", "writeFloat", "writeFloat",
          "writeEnumerated", "writeInteger", "writeInteger"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Instance in;
        in.host.failAtCall = c.failAt;
        in.host.failCode = -1702;
        // When the count fails, the double after it is refused with -1715, yet -1702 must be what
        // comes back, because the store keeps the first error.
        EXPECT_EQ(in.Write(), -1702);
        EXPECT_EQ(in.host.log, c.log);
        EXPECT_EQ(in.host.closes, 1);
    }
}

TEST(ScriptingWrite, CallbackAnswersFailureOnErrorOrFailedPointList) {
    // Called directly: the answer is not visible through the library function.
    {
        Instance in;
        DescriptorToken token;
        int16_t error = 0;
        // Takes the place of the library's open: it sets the token and tells the store where
        // errors go.
        in.host.OpenDirectly(&token, &error);
        EXPECT_EQ(WriteScriptingParams(&in.data, &in.host.record, &token, &error), 1);
    }
    {
        Instance in;  // the point list fails: its error is reported
        DescriptorToken token;
        int16_t error = 0;
        in.host.OpenDirectly(&token, &error);
        // Call 2 is the first double, so the count has already been recorded when the list breaks
        // off.
        in.host.failAtCall = 2;
        EXPECT_EQ(WriteScriptingParams(&in.data, &in.host.record, &token, &error), 0);
        EXPECT_EQ(error, in.host.failCode);
    }
    {
        Instance in;  // the point list refuses a count above 50 without an error
        DescriptorToken token;
        int16_t error = 0;
        in.host.OpenDirectly(&token, &error);
        // One more than the limit, with arrays that really hold 51 entries. The empty log shows
        // that the refusal comes before any host call, so no count is left without its doubles.
        uint32_t count = 51;
        double values[51] = {}, times[51] = {};
        EXPECT_EQ(UtilWritePointListDescriptor(&in.host.record, &in.host.writeTable, &token,
                                               FourCC("WvrP"), &count, values, times, &error),
                  0);
        EXPECT_TRUE(in.host.log.empty());
    }
}

TEST(ScriptingRoundTrip, EditorCurvesComeBackUnchanged) {
    // A full list that covers the range: the values jump about within -64 to 64, and the times
    // rise strictly as 0, 4, 7, 9 and so on up to 122, then 128.
    std::vector<std::pair<int32_t, int32_t>> fifty;
    for (int i = 0; i < kMaxPoints; ++i)
        fifty.push_back({(i * 37) % 129 - 64, i == 0 ? 0 : (i == 49 ? 128 : 2 + i * 5 / 2)});
    const Curve curves[] = {
        {"defaults", 0, {{0, 1}, {0, 128}}, 0, 1},
        {"three points, repeat", 1, {{0, 0}, {-17, 64}, {0, 128}}, 0, 2},
        {"extremes", 0, {{-64, 0}, {64, 5}, {-64, 123}, {64, 128}}, 0, 3},
        {"fifty points", 1, fifty, 0, 49},
    };
    for (const Curve &c : curves) {
        SCOPED_TRACE(c.name);
        // The recorder must finish writing before the player is built, because the player's store
        // takes over the host calls when it is constructed.
        Instance recorder;
        StoreCurveParams(recorder.Params(), c);
        ASSERT_EQ(recorder.Write(), 0);

        Instance player;
        CurveParams *p = player.Params();
        // Overwrites the defaults with a pattern. Otherwise the "defaults" curve would pass even
        // if nothing were read.
        memset(p, 0x5a, sizeof *p);
        player.host.playback = recorder.host.recorded;
        ASSERT_EQ(player.Read(), 0);
        EXPECT_EQ(p->edgeMode, c.edgeMode);
        EXPECT_EQ(p->pointCount, (int16_t)c.points.size());
        EXPECT_EQ(p->startIndex, c.startIndex);
        EXPECT_EQ(p->endIndex, c.endIndex);
        for (size_t i = 0; i < c.points.size(); ++i) {
            EXPECT_EQ(p->pointValue[i], c.points[i].first * 65536) << i;
            EXPECT_EQ(p->pointTime[i], c.points[i].second) << i;
        }
        EXPECT_EQ(player.host.closes, 1);
    }
}

// All the cases go through one point list, so each row is also a point index. Values are rounded:
// 0.1 * 65536 is 6553.6 and gives 6554, while -0.00001 gives -0.655 and so -1. Times drop their
// fraction instead, so -1.9 gives -1.
TEST(ScriptingRead, PointValuesAndTimesConvert) {
    const struct {
        double value;
        Fixed fixed;
        double time;
        int32_t row;
    } cases[] = {
        {16.5, 0x108000, 64.9, 64},           // times truncate toward zero
        {-64.0, -0x400000, -0.5, 0},
        {0.1, 6554, -1.9, -1},                // values go to the nearest 16.16
        {-0.00001, -1, 128.0, 128},
        {1e9, INT32_MAX, 1e12, INT32_MAX},    // out of range: pinned, not undefined
        {NAN, 0, NAN, 0},
    };
    // Has to stay within the 50-point limit, or the later rows would not be read.
    const int n = (int)(sizeof cases / sizeof cases[0]);
    std::vector<double> list;
    for (const auto &c : cases) {
        list.push_back(c.value);
        list.push_back(c.time);
    }
    Instance in;
    in.host.playback = {fake::Points(FourCC("WvrP"), n, list)};
    ASSERT_EQ(in.Read(), 0);
    ASSERT_EQ(in.Params()->pointCount, n);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(in.Params()->pointValue[i], cases[i].fixed);
        EXPECT_EQ(in.Params()->pointTime[i], cases[i].row);
    }
}

// Makes points whose value is the index plus a half and whose time is the index, so a point stored
// in the wrong place shows up in both. Point 2 is (2.5, 2).
std::vector<double> PairList(uint32_t pairs) {
    std::vector<double> list;
    for (uint32_t i = 0; i < pairs; ++i) {
        list.push_back(i + 0.5);
        list.push_back(i);
    }
    return list;
}

TEST(ScriptingRead, CountIsBoundedAt50Unsigned) {
    const struct {
        const char *name;
        // The announced count and the pairs really supplied are set apart, so that a count can be
        // larger than its list.
        uint32_t count, pairs;
        int16_t pointCount;
        // Doubles delivered, two to a point: a count of 60 stops after 100 and leaves the other 20
        // unread. In the list cut short, the seventh request fails and is not counted.
        int floatsRead;
        int16_t error;
    } cases[] = {
        {"60 asks for 50", 60, 60, 50, 100, 0},
        {"50", 50, 50, 50, 100, 0},
        {"sign bit set is huge, not negative", 0x80000000u, 50, 50, 100, 0},
        {"three", 3, 3, 3, 6, 0},
        {"zero", 0, 0, 0, 0, 0},
        // A list shorter than its count: the points delivered are kept.
        {"list cut short", 5, 3, 3, 6, fake::kListEnd},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Instance in;
        in.host.playback = {fake::Points(FourCC("WvrP"), c.count, PairList(c.pairs))};
        EXPECT_EQ(in.Read(), c.error);
        EXPECT_EQ(in.host.floatsRead, c.floatsRead);
        EXPECT_EQ(in.Params()->pointCount, c.pointCount);
        if (c.pointCount > 0) {
            const int last = c.pointCount - 1;
            // The half in each value is 0x8000 in 16.16, so point 49 holds 49 * 65536 + 0x8000.
            EXPECT_EQ(in.Params()->pointValue[last], last * 65536 + 0x8000);
            EXPECT_EQ(in.Params()->pointTime[last], last);
        }
    }
}

// Each case plays back one item, so the two settings it does not name must keep their start
// values. Codes are matched exactly: "Wrpa" differs from "WrpA" in one letter's case and so means
// repeat. Indices keep their low 16 bits as a signed number, so 0x12345 becomes 0x2345 and 0x8000
// becomes -32768.
TEST(ScriptingRead, EdgeModeAndIndices) {
    const struct {
        const char *name;
        Item item;
        int16_t edgeMode, startIndex, endIndex;  // after reading, from (1, 0, 1)
    } cases[] = {
        {"WrpA is wrap", fake::Enumerated(FourCC("UndA"), FourCC("UndA"), FourCC("WrpA")), 0,
         0, 1},
        {"RptE is repeat", fake::Enumerated(FourCC("UndA"), FourCC("UndA"), FourCC("RptE")),
         1, 0, 1},
        {"unknown code is repeat", fake::Enumerated(FourCC("UndA"), 0, FourCC("Wrpa")), 1, 0,
         1},
        {"start index low 16 bits", fake::Integer(FourCC("WvrS"), 0x12345), 1, 0x2345, 1},
        {"negative start index", fake::Integer(FourCC("WvrS"), -1), 1, -1, 1},
        {"end index low 16 bits", fake::Integer(FourCC("WvrE"), 0x10003), 1, 0, 3},
        {"end index 0x8000", fake::Integer(FourCC("WvrE"), 0x8000), 1, 0, -32768},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Instance in;
        // The default is wrap, so starting from repeat is what makes the change to 0 visible.
        in.Params()->edgeMode = 1;
        in.host.playback = {c.item};
        EXPECT_EQ(in.Read(), 0);
        EXPECT_EQ(in.Params()->edgeMode, c.edgeMode);
        EXPECT_EQ(in.Params()->startIndex, c.startIndex);
        EXPECT_EQ(in.Params()->endIndex, c.endIndex);
    }
    {
        SCOPED_TRACE("WrpA turns repeat back to wrap");
        Instance in;
        in.Params()->edgeMode = 1;
        in.host.playback = {fake::Enumerated(FourCC("UndA"), FourCC("UndA"), FourCC("WrpA"))};
        EXPECT_EQ(in.Read(), 0);
        EXPECT_EQ(in.Params()->edgeMode, 0);
    }
}

// Items come in any order and more than once; unknown keys are passed over;
// what is absent keeps its old value.
TEST(ScriptingRead, PartialRepeatedAndUnknownItems) {
    // The list alternates value and time: the points are (1, 0), (2, 60) and (3, 128). Reading it
    // therefore gives a first value of 65536 and a second time of 60.
    const Item points = fake::Points(FourCC("WvrP"), 3, {1, 0, 2, 60, 3, 128});
    const Item laterPoints = fake::Points(FourCC("WvrP"), 2, {-4, 2, -5, 127});
    const struct {
        const char *name;
        std::vector<Item> items;
        int16_t edgeMode, pointCount, startIndex, endIndex;
        // The first value and the second time are enough to tell the defaults (0, 128), the first
        // list (65536, 60) and the later list (-4 * 65536, 127) apart.
        Fixed value0;
        int32_t time1;
    } cases[] = {
        {"empty descriptor", {}, 0, 2, 0, 1, 0, 128},
        {"indices only", {fake::Integer(FourCC("WvrS"), 1), fake::Integer(FourCC("WvrE"), 2)},
         0, 2, 1, 2, 0, 128},
        {"points only", {points}, 0, 3, 0, 1, 65536, 60},
        {"any order",
         {fake::Integer(FourCC("WvrE"), 2), fake::Enumerated(FourCC("UndA"), 0, FourCC("RptE")),
          points, fake::Integer(FourCC("WvrS"), 0)},
         1, 3, 0, 2, 65536, 60},
        {"later overwrites earlier",
         {points, fake::Integer(FourCC("WvrE"), 2), laterPoints,
          fake::Integer(FourCC("WvrE"), 1)},
         0, 2, 0, 1, -4 * 65536, 127},
        {"unknown keys passed over",
         {fake::Integer(FourCC("Junk"), 9), points, fake::Points(FourCC("WvrX"), 1, {7, 7})},
         0, 3, 0, 1, 65536, 60},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Instance in;
        in.host.playback = c.items;
        EXPECT_EQ(in.Read(), 0);
        const CurveParams *p = in.Params();
        EXPECT_EQ(p->edgeMode, c.edgeMode);
        EXPECT_EQ(p->pointCount, c.pointCount);
        EXPECT_EQ(p->startIndex, c.startIndex);
        EXPECT_EQ(p->endIndex, c.endIndex);
        EXPECT_EQ(p->pointValue[0], c.value0);
        EXPECT_EQ(p->pointTime[1], c.time1);
        EXPECT_EQ(in.host.badTokens, 0);
    }
}

// The mode takes effect once a descriptor is open, before any item has been read well: the failing
// first announcement still leaves the flag set. With no descriptor the flag keeps its old value,
// which the last two rows check from both sides.
TEST(ScriptingRead, PlayModeDecidesTheDialog) {
    const struct {
        const char *name;
        int16_t playMode;
        bool hasPlayback;
        int failAt;  // 0: no error
        // In the rows with a descriptor these differ, so a flag that was never written would fail
        // the test.
        uint8_t before, after;
    } cases[] = {
        {"play mode 1 shows the dialog", 1, true, 0, 0, 1},
        {"play mode 0 runs without it", 0, true, 0, 1, 0},
        {"any other mode runs without it", 2, true, 0, 1, 0},
        {"set even when the first item fails", 1, true, 1, 0, 1},
        {"no played-back descriptor leaves it", 1, false, 0, 1, 1},
        {"no played-back descriptor leaves it clear", 1, false, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Instance in;
        in.data.dialogPending = c.before;
        in.host.record.playMode = c.playMode;
        in.host.hasPlayback = c.hasPlayback;
        in.host.failAtCall = c.failAt;
        in.host.playback = {fake::Integer(FourCC("WvrS"), 1)};
        EXPECT_EQ(in.Read(), c.failAt ? in.host.failCode : 0);
        EXPECT_EQ(in.data.dialogPending, c.after);
        // No descriptor means token 0, and then there is nothing to close. A failed item still
        // needs its close.
        EXPECT_EQ(in.host.closes, c.hasPlayback ? 1 : 0);
    }
}

// Host errors stop the reading before the next item; what was stored stays.
TEST(ScriptingRead, HostErrorStopsTheLoop) {
    // Calls: 1 readNextKey, 2 readInteger (WvrS), 3 readNextKey, 4 readInteger
    // (WvrE), 5 readNextKey, 6 readEnumerated, 7 readNextKey, 8 readCount,
    // 9.. readFloat.
    const std::vector<Item> items = {
        fake::Integer(FourCC("WvrS"), 2), fake::Integer(FourCC("WvrE"), 5),
        fake::Enumerated(FourCC("UndA"), FourCC("UndA"), FourCC("RptE")),
        fake::Points(FourCC("WvrP"), 3, {1, 0, 2, 64, 3, 128})};
    // A failing read is followed by one more announcement before the loop ends: with call 2
    // failing, 3 calls are made. A failing announcement ends it at once, although the store has
    // named an item, so failing at call 3 also makes 3 calls.
    const struct {
        const char *name;
        int failAt;
        int16_t startIndex, endIndex, edgeMode, pointCount;
        // Without an error these are 8 calls up to the count, 6 doubles and a last readNextKey
        // that finds the end, 15 in all.
        int lastCall;  // calls made in all
    } cases[] = {
        {"no error", 0, 2, 5, 1, 3, 15},
        {"first announcement fails", 1, 0, 1, 0, 2, 1},
        {"first integer fails", 2, 0, 1, 0, 2, 3},
        {"second announcement fails", 3, 2, 1, 0, 2, 3},
        {"second integer fails", 4, 2, 1, 0, 2, 5},
        {"enumerated fails", 6, 2, 5, 0, 2, 7},
        // The count fails: nothing is read and an empty list is stored.
        {"count fails", 8, 2, 5, 1, 0, 9},
        // The fourth double fails: one whole point was read and is stored.
        {"point list fails", 12, 2, 5, 1, 1, 13},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Instance in;
        in.host.playback = items;
        in.host.failAtCall = c.failAt;
        EXPECT_EQ(in.Read(), c.failAt ? in.host.failCode : 0);
        const CurveParams *p = in.Params();
        EXPECT_EQ(p->startIndex, c.startIndex);
        EXPECT_EQ(p->endIndex, c.endIndex);
        EXPECT_EQ(p->edgeMode, c.edgeMode);
        EXPECT_EQ(p->pointCount, c.pointCount);
        // Pins down where the loop stopped, which the settings alone cannot: failing at call 2 or
        // at call 1 leaves the same values.
        EXPECT_EQ(in.host.calls, c.lastCall);
        EXPECT_EQ(in.host.closes, 1);
    }
}

TEST(ScriptingRead, OpenAndCloseErrors) {
    {
        SCOPED_TRACE("open fails");
        Instance in;
        in.host.failOpen = true;
        in.host.playback = {fake::Integer(FourCC("WvrS"), 1)};
        EXPECT_EQ(in.Read(), in.host.failCode);
        // A failed open gives no token, so neither an item call nor a close may follow.
        EXPECT_TRUE(in.host.log.empty());
        EXPECT_EQ(in.Params()->startIndex, 0);
        EXPECT_EQ(in.host.closes, 0);
    }
    {
        SCOPED_TRACE("close fails");
        Instance in;
        in.host.closeCode = -1719;
        in.host.playback = {fake::Integer(FourCC("WvrS"), 1)};
        // The error comes after all items were read, so it is reported while the start index of 1
        // stays stored.
        EXPECT_EQ(in.Read(), -1719);
        EXPECT_EQ(in.Params()->startIndex, 1);
    }
    {
        SCOPED_TRACE("no descriptor record");
        Instance in;
        int16_t error = 99;
        // Without a record there is no host to ask. That counts as success, so the 99 must be
        // replaced by 0.
        UtilReadDescriptors(&in.data, nullptr, 0, ReadScriptingParams, &error);
        EXPECT_EQ(error, 0);
        UtilWriteDescriptors(&in.data, nullptr, 0, WriteScriptingParams, &error);
        EXPECT_EQ(error, 0);
    }
}

// The host may give the open descriptor a new token after any call; every
// call, including those of the point-list functions, must use the token as
// it stands then.
TEST(ScriptingToken, ReadAfreshBeforeEveryHostCall) {
    {
        SCOPED_TRACE("read");
        Instance in;
        // Works only together with OpenDirectly, which gives the store the test's own token
        // variable to update. That is why the callbacks are called here without the library.
        in.host.moveToken = true;
        in.host.playback = {fake::Points(FourCC("WvrP"), 2, {1, 0, 2, 128}),
                            fake::Integer(FourCC("WvrS"), 0),
                            fake::Enumerated(FourCC("UndA"), 0, FourCC("RptE"))};
        DescriptorToken token;
        int16_t error = 0;
        in.host.OpenDirectly(&token, &error);
        EXPECT_EQ(ReadScriptingParams(&in.data, &in.host.record, &token, &error), 1);
        EXPECT_EQ(in.host.badTokens, 0);
        // The points take 6 calls (key, count, four doubles), the two other items 2 each, and the
        // closing readNextKey 1. The exact total shows that the moving token did not cut the
        // reading short.
        EXPECT_EQ(in.host.calls, 11);
        EXPECT_EQ(in.Params()->edgeMode, 1);
    }
    {
        SCOPED_TRACE("write");
        Instance in;
        in.host.moveToken = true;
        DescriptorToken token;
        int16_t error = 0;
        in.host.OpenDirectly(&token, &error);
        EXPECT_EQ(WriteScriptingParams(&in.data, &in.host.record, &token, &error), 1);
        EXPECT_EQ(in.host.badTokens, 0);
        // One count, four doubles, the edge mode and two indices. A token kept from before any of
        // these calls would have raised badTokens.
        EXPECT_EQ(in.host.calls, 8);
    }
}

}  // namespace
