// The curve a user writes on the command line: the syntax of --points and
// --edge and the rules every curve follows.
#include <gtest/gtest.h>

#include "CurveItems.h"

namespace {

// Syntax errors quote the text from where reading stopped to its end, so "0,0 1e1,128" is quoted
// from "1e1,128". Rule errors name the point, counted from 1. The row 0.6 gets past the syntax, so
// its message can say that rows are whole numbers.
TEST(CommandLineCurveTest, Table) {
    struct Case {
        const char *what;
        // An empty string stands for an option that was not given.
        const char *points, *edge;
        const char *error;  // null: accepted
    } cases[] = {
        {"a curve and an edge", "0,1 30,40 -20,90 0,128", "wrap", nullptr},
        {"tabs and spaces around", " \t0,0\t12.5,64   0,128 ", "", nullptr},
        {"an edge alone", "", "repeat", nullptr},
        {"a plain fraction of a value", "-.5,0 +1.25,128", "", nullptr},
        {"no comma", "0 1", "",
         "--points: expected \"value,row\" pairs of plain numbers separated by spaces, at \"0 1\""},
        {"no row", "0,1 5,", "", "--points: expected a row (a whole number) after the comma, at \"\""},
        {"text after a row", "0,1x 0,128", "",
         "--points: expected a row (a whole number) after the comma, at \"1x 0,128\""},
        // strtod takes these; a user writing a curve does not mean them.
        {"a hexadecimal value", "0x10,0 0,128", "",
         "--points: expected \"value,row\" pairs of plain numbers separated by spaces, at \"0x10,0 0,128\""},
        {"an exponent", "0,0 1e1,128", "",
         "--points: expected \"value,row\" pairs of plain numbers separated by spaces, at \"1e1,128\""},
        {"a row that is no number", "0,inf 0,128", "",
         "--points: expected a row (a whole number) after the comma, at \"inf 0,128\""},
        {"a value that is no number", "nan,0 0,128", "",
         "--points: expected \"value,row\" pairs of plain numbers separated by spaces, at \"nan,0 0,128\""},
        // Was truncated to row 0 without a word.
        {"a fraction of a row", "0,0.6 0,128", "",
         "--points: point 1 lies at row 0.6: rows are whole numbers, 0 to 128"},
        {"one point", "0,1", "", "--points: the curve has 1 point; it needs 2 to 50"},
        {"a value too large", "70,0 0,128", "",
         "--points: point 1 has the value 70, outside -64 to 64 grid units"},
        {"a row past the grid", "0,0 0,129", "",
         "--points: point 2 lies at row 129, outside the grid rows 0 to 128"},
        {"rows on one row", "0,3 1,3 0,128", "",
         "--points: the rows must rise from point to point: point 2 lies at row 3, point 1 at row 3"},
        {"an edge of another name", "", "mirror", "--edge must be wrap or repeat, not \"mirror\""},
        {"an edge in capitals", "", "Wrap", "--edge must be wrap or repeat, not \"Wrap\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CurveItems items;
        bool hasEdge = false;
        EdgeChoice mode = kEdgeChoiceWrap;
        std::string error;
        const bool ok = ParseCommandLineCurve(c.points, c.edge, &items, &hasEdge, &mode, &error);
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
            // After a refusal only the message is checked; nothing here settles what the outputs
            // then hold.
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(hasEdge, *c.edge != 0);
        EXPECT_EQ(items.hasPoints, *c.points != 0);
        if (items.hasPoints) {
            // The points given are the whole curve.
            EXPECT_EQ(items.start, 0);
            // Four points give 3. The size is unsigned, so it is cast before the subtraction.
            EXPECT_EQ(items.end, (int64_t)items.points.size() - 1);
        }
    }
}

TEST(CommandLineCurveTest, ReadsTheNumbersGiven) {
    CurveItems items;
    bool hasEdge = false;
    // Starts as the other choice, so the last check fails if the parser leaves the mode alone.
    EdgeChoice mode = kEdgeChoiceWrap;
    std::string error;
    ASSERT_TRUE(ParseCommandLineCurve("0,1 -12.25,40 0,128", "repeat", &items, &hasEdge, &mode, &error));
    ASSERT_EQ(items.points.size(), 3u);
    // -12.25 is exact in binary, so it can be compared without a tolerance.
    EXPECT_EQ(items.points[1].value, -12.25);
    EXPECT_EQ(items.points[1].time, 40);
    EXPECT_EQ(mode, kEdgeChoiceRepeat);
}

// The first index must leave a point after it and the last a point before it: with 3 points they
// lie in 0 to 1 and 1 to 2. Without points the limit of 50 takes the count's place, so 49 passes
// as the last index and 50 does not. In the last row both indices are in range for 5 points; only
// their order is wrong.
TEST(CurveItemsTest, IndicesTable) {
    struct Case {
        const char *what;
        int points;  // 0: none given
        bool hasStart, hasEnd;
        // Where the flag is false, the 0 in the table is only a filler.
        int64_t start, end;
        const char *error;
    } cases[] = {
        {"within three points", 3, true, true, 0, 2, nullptr},
        {"part of the curve", 5, true, true, 1, 3, nullptr},
        {"indices alone, within 50", 0, true, true, 10, 49, nullptr},
        {"the first index too high", 3, true, false, 2, 0,
         "the first curve point index WvrS = 2 is outside the point list: with the 3 points given it is 0 to 1"},
        {"the last index past 50", 0, false, true, 0, 50,
         "the last curve point index WvrE = 50 is outside the point list: with a curve of at most 50 points it is 1 to 49"},
        {"first not below last", 5, true, true, 2, 2,
         "the first curve point index (WvrS 2) must lie below the last (WvrE 2)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CurveItems items;
        items.hasPoints = c.points > 0;
        // The rows rise, 0, 10, 20 and so on to 40 at most, so only the indices can cause a
        // refusal.
        for (int i = 0; i < c.points; ++i)
            items.points.push_back({0.0, (double)(i * 10)});
        items.hasStart = c.hasStart;
        items.hasEnd = c.hasEnd;
        items.start = c.start;
        items.end = c.end;
        std::string error;
        EXPECT_EQ(CheckCurveItems(items, &error), c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(error, c.error);
        }
    }
}

}  // namespace
