// The settings a run starts from, judged before the filter runs: each curve
// the filter would refuse with its bare -50 gets the rule it breaks and the
// place of the fault (the kept settings, the played-back items, the area).
#include <windows.h>

#include <gtest/gtest.h>

#include <string.h>

#include <sstream>

#include "commands/Commands.h"
#include "curve/CurveParams.h"
#include "TestSupport.h"
#include "waver/RunSettings.h"
#include "waver/Script.h"
#include "win32/FileIo.h"
#include "win32/Text.h"

namespace {

// The helper Curve turns these whole numbers into the block's form, so the tables below can state
// points in the units the messages speak of.
struct Point {
    int value;  // grid units
    int time;   // grid row
};

// A settings block as the filter lays it out; indices -1 mean the last point.
CurveParams Curve(std::initializer_list<Point> points, int16_t start = 0, int16_t end = -1,
                  int16_t count = -1) {
    // Zeroing first gives the entries past the last point a known value of 0, which matters when
    // the count claims more points than were written.
    CurveParams c;
    memset(&c, 0, sizeof c);
    int16_t n = 0;
    for (const Point &p : points) {
        // Values are stored as 16.16 fixed point: 24 grid units become 24 * 65536 = 1572864. Rows
        // are stored as plain whole numbers.
        c.pointValue[n] = p.value * 65536;
        c.pointTime[n] = p.time;
        ++n;
    }
    // The count may disagree with the points on purpose, so a damaged block can be built; end
    // falls back to n - 1, the last point really written, not to the claimed count.
    c.pointCount = count < 0 ? n : count;
    c.startIndex = start;
    c.endIndex = end < 0 ? (int16_t)(n - 1) : end;
    return c;
}

const CurveParams kWave = Curve({{0, 1}, {24, 32}, {-24, 96}, {0, 128}});
// Claims 70 points but writes two. Both indices are sound, which leaves the count as the rule that
// breaks.
const CurveParams kSeventy = Curve({{0, 1}, {0, 128}}, 0, 1, 70);

// One row of the table: the inputs of ExplainRunSettings and the verdict expected. The message is
// a part of the full text, and is empty where the settings are usable. A height of 0 stands for an
// area not yet known.
struct SettingsCase {
    const char *what;
    const CurveParams *kept;  // null: no settings kept
    const char *script;       // the items of a script, or null
    int32_t height;
    RunSettingsCause cause;
    const char *message;
};

TEST(RunSettings, SaysWhichRuleTheCurveBreaksAndWhere) {
    // Two points have the indices 0 and 1, so the end index 3 points past them.
    const CurveParams outside = Curve({{0, 1}, {0, 128}}, 0, 3);
    const CurveParams falling = Curve({{0, 1}, {0, 60}, {0, 40}, {0, 128}});
    const CurveParams offGrid = Curve({{0, 1}, {0, 200}});
    // Index 1 is allowed for the start (0 to 1) and for the end (1 to 2) of three points, so just
    // the order of the two is wrong.
    const CurveParams sameIndex = Curve({{0, 1}, {5, 64}, {0, 128}}, 1, 1);
    const char *crowded = R"({"WvrP":[[0,0],[5,1],[0,128]]})";
    // The curve starts at the second point. Rows 1 and 0 fall, but that pair lies before the start
    // index and the case with 32766 rows is still usable. Grid row 128 lands on image row height +
    // 1: 32768 for 32767 rows, 32767 for 32766.
    const CurveParams fromRowZero = Curve({{0, 1}, {9, 0}, {0, 128}}, 1, 2);
    const SettingsCase cases[] = {
        {"the defaults", nullptr, nullptr, 300, kRunSettingsUsable, ""},
        {"the last run's curve", &kWave, nullptr, 300, kRunSettingsUsable, ""},
        {"70 points kept", &kSeventy, nullptr, 300, kRunSettingsSaved,
         "the curve has 70 points; a curve has 2 to 50"},
        {"a kept index outside the list", &outside, nullptr, 300, kRunSettingsSaved,
         "the last curve point index WvrE = 3 is outside the list of 2 points: it must be 1 to 1"},
        {"kept rows that fall", &falling, nullptr, 300, kRunSettingsSaved,
         "the rows must rise from point to point: point 3 lies at row 40, point 2 at row 60"},
        {"a kept row off the grid", &offGrid, nullptr, 60, kRunSettingsSaved,
         "point 2 lies at row 200, outside the grid rows 0 to 128"},
        {"kept indices in the wrong order", &sameIndex, nullptr, 300, kRunSettingsSaved,
         "the first curve point index WvrS = 1 must lie below the last, WvrE = 1"},
        {"an edge mode leaves a damaged curve in place", &kSeventy, R"({"UndA":"RptE"})", 300,
         kRunSettingsSaved, "the curve has 70 points"},
        {"a whole curve replaces a damaged one", &kSeventy, R"({"WvrP":[[0,1],[3,64],[0,128]]})",
         300, kRunSettingsUsable, ""},
        {"an index beyond the last run's points", &kWave, R"({"WvrE":5})", 300,
         kRunSettingsPlayback,
         "WvrE = 5 is outside the list of 4 points of the last run's curve: it must be 1 to 3"},
        {"an index beyond the default points", nullptr, R"({"WvrS":1})", 300, kRunSettingsPlayback,
         "WvrS = 1 is outside the list of 2 points of the filter's default curve: it must be 0 to 0"},
        // Grid rows 0 and 1 would both become image row 1 below 256 rows;
        // the first point takes row 0 there, so the curve filters.
        {"points at grid rows 0 and 1 on a tall area", nullptr, crowded, 200, kRunSettingsUsable, ""},
        {"the same points on a short area", nullptr, crowded, 100, kRunSettingsUsable, ""},
        {"the same points before the dialog", nullptr, crowded, 0, kRunSettingsUsable, ""},
        // From row 0 to the pinned last row of the tallest area: one row
        // more than a span may have.
        {"a span of 32768 rows", &fromRowZero, nullptr, 32767, kRunSettingsSaved,
         "point 2 (grid row 0) and point 3 land on image rows 0 and 32768, 32768 rows apart; "
         "the filter takes at most 32767 between two points"},
        {"the same span on a shorter area", &fromRowZero, nullptr, 32766, kRunSettingsUsable, ""},
        {"an area too tall", nullptr, nullptr, 40000, kRunSettingsArea,
         "the area to filter is 40000 rows high; the filter takes at most 32767"},
    };
    for (const SettingsCase &c : cases) {
        SCOPED_TRACE(c.what);
        Script script;
        std::string error;
        if (c.script) {
            // The table holds just the items object; the event is wrapped around it here.
            // ParseScript also adds indices and an edge to points given alone, which lets a whole
            // curve replace a damaged one.
            ASSERT_TRUE(ParseScript(std::string(R"({"event":"Wvr ","items":)") + c.script + "}",
                                    "s.json", &script, &error))
                << error;
        }
        // Both start values are chosen to show a missing write: a refusal has to change the cause,
        // and a usable result has to empty the text.
        RunSettingsCause cause = kRunSettingsUsable;
        std::string why = "not cleared";
        const bool usable = ExplainRunSettings((const uint8_t *)c.kept, c.script ? &script.items : nullptr,
                                               c.height, &why, &cause);
        EXPECT_EQ(usable, c.cause == kRunSettingsUsable);
        EXPECT_EQ(cause, c.cause);
        if (c.cause == kRunSettingsUsable) {
            EXPECT_EQ(why, "");
        } else {
            // A part is enough, so a case may quote just the start of a long message.
            EXPECT_NE(why.find(c.message), std::string::npos) << "message: " << why;
        }
    }
}

TEST(RunSettings, MessagesNameTheSourceAndTheWayBack) {
    // A fault in the kept settings names their file twice, as the place of the damage and as the
    // file to delete. The script's name stays out of it.
    EXPECT_EQ(RefusedSettingsMessage("the curve has 70 points", kRunSettingsSaved, "C:\\s.bin", "x.json"),
              "the settings kept from the last run in C:\\s.bin are damaged: the curve has 70 "
              "points; delete C:\\s.bin to go back to the filter's defaults");
    // A fault in the played-back items names the script alone. Deleting the kept settings is not
    // offered, since the index to correct stands in the script.
    EXPECT_EQ(RefusedSettingsMessage("WvrE = 5 is outside", kRunSettingsPlayback, "C:\\s.bin", "x.json"),
              "x.json: WvrE = 5 is outside");
}

}  // namespace
