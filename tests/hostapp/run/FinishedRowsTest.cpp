// Telling the front end which rows are finished: the records a run with
// rows on request sends between the filter's calls, what they promise about
// the destination file at that moment, and the refusal of a filter that
// reaches back above them.
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Job.h"
#include "host/HostTypes.h"
#include "host/PluginLib.h"
#include "run/FilterRun.h"
#include "TestSupport.h"
#include "waver/Script.h"
#include "waver/WaverFilter.h"

namespace {

// What a run told the front end, in order: "need TOP BOTTOM" (followed by
// the rows the filter writes whole, where it does) and "finished ROW", the
// latter marked when the destination's rows above ROW
// did not all hold their final values at that moment.
struct RowLog {
    const TestMapping *dest = nullptr;
    Image expected;  // the destination after the run; empty: not compared
    std::vector<std::string> events;
};

bool LogNeed(void *context, int32_t top, int32_t bottom, int32_t wholeTop, int32_t wholeBottom) {
    RowLog *log = (RowLog *)context;
    RowsNeeded rows;
    rows.top = top;
    rows.bottom = bottom;
    rows.wholeTop = wholeTop;
    rows.wholeBottom = wholeBottom;
    log->events.push_back("need " + FormatNeed(rows));
    return true;
}

void LogFinished(void *context, int32_t row) {
    RowLog *log = (RowLog *)context;
    std::string event = "finished " + FormatFinished(row);
    if (!log->expected.pixels.empty()) {
        const Image above = log->dest->ReadRows(0, row);
        if (!std::equal(above.pixels.begin(), above.pixels.end(), log->expected.pixels.begin()))
            event += " (rows above not final)";
    }
    log->events.push_back(event);
}

std::string Joined(const std::vector<std::string> &events) {
    std::string s;
    for (const std::string &e : events)
        s += e + "\n";
    return s;
}

// A stand-in filter that asks for a fixed list of bands, one per call, and
// writes its band's destination rows as 200 + the band's index.  Its
// requests are whatever the case says, in or out of order.
struct Band {
    int16_t inTop, inBottom, outTop, outBottom;
};
const Band *gBands = nullptr;
int gBandCount = 0, gNextBand = 0, gFilledBands = 0;

void Request(HostParamBlock *b, int index) {
    const Rect16 none = {0, 0, 0, 0};
    if (index >= gBandCount) {
        b->inTileRect = b->outTileRect = none;
        return;
    }
    const Band &band = gBands[index];
    b->inTileRect = Rect16{band.inTop, 0, band.inBottom, b->areaRect.right};
    b->outTileRect = Rect16{band.outTop, 0, band.outBottom, b->areaRect.right};
}

void PI_CALL ListedBandsEntry(int16_t selector, void *block, intptr_t *, int16_t *result) {
    HostParamBlock *b = (HostParamBlock *)block;
    *result = 0;
    if (selector == kSelStart) {
        b->inFirstPlane = b->outFirstPlane = 0;
        b->inLastPlane = b->outLastPlane = (int16_t)(b->planeCount - 1);
        gNextBand = 0;
        Request(b, gNextBand);
    } else if (selector == kSelContinue) {
        if (!b->outPixels)
            return;
        for (int32_t y = 0; y < RectHeight(b->outTileRect); ++y)
            memset(b->outPixels + (size_t)y * b->outRowBytes, 200 + gNextBand,
                   (size_t)RectWidth(b->outTileRect));
        ++gFilledBands;
        Request(b, ++gNextBand);
    }
}

struct ListedCase {
    const char *what;
    bool rowsInOrder, wholeTiles;   // the stand-in's traits
    std::vector<Band> bands;
    std::vector<std::string> events;
    const char *failure;            // part of the run's message; null: it succeeds
    int filled;                     // bands the stand-in was handed pixels for
};

// The filter's traits decide whether rows are told finished at all; with
// them, a row is finished at each request whose top is below the last, and
// a request above it is refused before its rows are even asked for.
TEST(FinishedRows, ListedBandsTable) {
    const ListedCase cases[] = {
        {"down the image", true, false, {{0, 10, 0, 10}, {10, 20, 10, 20}, {20, 40, 20, 40}},
         {"need 0 10", "finished 10", "need 10 20", "finished 20", "need 20 40"}, nullptr, 3},
        {"below the top of the image first", true, false, {{6, 20, 6, 20}, {20, 40, 20, 40}},
         {"finished 6", "need 6 20", "finished 20", "need 20 40"}, nullptr, 2},
        {"a band asked for again", true, false,
         {{0, 10, 0, 10}, {10, 20, 10, 20}, {10, 20, 10, 20}},
         {"need 0 10", "finished 10", "need 10 20", "need 10 20"}, nullptr, 3},
        // The top is that of both requests together.
        {"source reaching above its destination", true, false,
         {{0, 10, 0, 10}, {4, 20, 10, 20}, {18, 40, 20, 40}},
         {"need 0 10", "finished 4", "need 4 20", "finished 18", "need 18 40"}, nullptr, 3},
        {"destination back above a finished row", true, false,
         {{0, 10, 0, 10}, {10, 20, 10, 20}, {20, 30, 5, 15}},
         {"need 0 10", "finished 10", "need 10 20"},
         "the filter asked for rows from 5 on after it had finished with the rows above 10", 2},
        {"source back above a finished row", true, false,
         {{0, 10, 0, 10}, {10, 20, 10, 20}, {20, 30, 20, 30}, {19, 40, 30, 40}},
         {"need 0 10", "finished 10", "need 10 20", "finished 20", "need 20 30"},
         "the filter asked for rows from 19 on after it had finished with the rows above 20", 3},
        {"without the traits' promise", false, false,
         {{0, 10, 0, 10}, {10, 20, 10, 20}, {20, 30, 5, 15}},
         {"need 0 10", "need 10 20", "need 5 30"}, nullptr, 3},
        // Tiles written whole: each request says which of its destination
        // rows are (those of its destination tile, which spans the image).
        {"tiles written whole", true, true, {{0, 10, 0, 10}, {4, 20, 10, 20}},
         {"need 0 10 0 10", "finished 4", "need 4 20 10 20"}, nullptr, 2},
    };
    for (const ListedCase &c : cases) {
        SCOPED_TRACE(c.what);
        HostSession session;
        session.traits.settingsBytes = 16;
        session.traits.rowsInOrder = c.rowsInOrder;
        session.traits.writesWholeTiles = c.wholeTiles;
        session.module.entry = ListedBandsEntry;
        gBands = c.bands.data();
        gBandCount = (int)c.bands.size();
        gFilledBands = 0;
        const Image source = MakeImage(12, 40, 1, 3);
        TestMapping in(source, false), out(source, true);
        RowLog log;
        RunRequest request;
        request.source = &in.Mapped();
        request.dest = &out.Mapped();
        request.supplyRows = LogNeed;
        request.rowsFinished = LogFinished;
        request.supplyContext = &log;
        RunResult result;
        const bool ok = RunFilter(&session, request, &result);
        EXPECT_EQ(Joined(log.events), Joined(c.events));
        EXPECT_EQ(gFilledBands, c.filled);
        if (c.failure) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(result.code, kHostBadRequest);
            EXPECT_NE(result.message.find(c.failure), std::string::npos) << result.message;
        } else {
            EXPECT_TRUE(ok) << result.message;
        }
        EndSession(&session);
    }
}

// The Waver filter keeps its rows in order: rows are finished band by band
// down its area, each just before the band below is asked for, and at that
// moment every row above holds its final value in the destination (the
// mask blend included).  Without rows on request nothing is told.
struct WaverCase {
    const char *what;
    int32_t width, height;
    Rect16 area;
    bool mask;
    bool whole;  // its bands span the image's width: the filter writes their rows whole
};

TEST(FinishedRows, WaverFinishesBandByBand) {
    const WaverCase cases[] = {
        {"whole image", 30, 500, {0, 0, 500, 30}, false, true},
        {"selection with a mask", 40, 620, {37, 5, 590, 33}, true, false},
    };
    Script curve;
    std::string error;
    ASSERT_TRUE(ScriptFromPoints("0,1 9,64 -5,128", "wrap", FourCC("Wvr "), &curve, &error))
        << error;
    for (const WaverCase &c : cases) {
        SCOPED_TRACE(c.what);
        HostSession session;
        ASSERT_TRUE(BeginSession(BuiltModulePath(), WaverTraits(), &session, &error)) << error;
        const Image source = MakeImage(c.width, c.height, 3, 5);
        Image grey = MakeImage(c.width, c.height, 1, 9);
        RunRequest request;
        request.playback = &curve.items;
        request.hasSelection = true;
        request.selection = c.area;
        RunResult result;
        Image expected;
        ASSERT_TRUE(RunOnImages(&session, request, source, c.mask ? &grey : nullptr, &expected,
                                &result))
            << result.message;

        // Rows the filter writes whole need not hold the source: where it
        // says it writes them all, the destination starts as other pixels.
        TestMapping in(source, false), out(c.whole ? MakeImage(c.width, c.height, 3, 77) : source,
                                               true),
            maskMapping(grey, false);
        RowLog log;
        log.dest = &out;
        log.expected = expected;
        request.source = &in.Mapped();
        request.dest = &out.Mapped();
        request.mask = c.mask ? &maskMapping.Mapped() : nullptr;
        request.supplyRows = LogNeed;
        request.rowsFinished = LogFinished;
        request.supplyContext = &log;
        ASSERT_TRUE(RunFilter(&session, request, &result)) << result.message;
        EXPECT_EQ(out.Read().pixels, expected.pixels);

        // finished A, need A B, finished B, need B C, ...: the bands follow
        // one another from the area's top, and each finished row is the top
        // of the need after it.
        std::string want;
        int32_t top = 0, bottom = c.area.top, needs = 0;
        for (const std::string &e : log.events) {
            if (e.compare(0, 5, "need ") != 0)
                continue;
            const int32_t above = bottom;
            RowsNeeded rows;
            ASSERT_TRUE(ParseNeed(e.substr(5), c.height, &rows)) << e;
            top = rows.top;
            bottom = rows.bottom;
            EXPECT_EQ(top, above) << e;
            EXPECT_EQ(rows.wholeTop, c.whole ? top : 0) << e;
            EXPECT_EQ(rows.wholeBottom, c.whole ? bottom : 0) << e;
            if (top > 0)
                want += "finished " + std::to_string(top) + "\n";
            want += e + "\n";
            ++needs;
        }
        EXPECT_EQ(Joined(log.events), want);
        EXPECT_GT(needs, 2);
        EXPECT_EQ(bottom, c.area.bottom);
        EndSession(&session);
    }
}

}  // namespace
