// Script files: the schema read and written, and every kind of bad script
// refused with a message that names the problem.
#include <gtest/gtest.h>

#include "host/HostTypes.h"
#include "waver/Script.h"

namespace {

// The blank in "Wvr " is the fourth character of the code and has to stay. One value has a
// fraction, which values may have and rows may not.
const char kGood[] = R"({
  "event": "Wvr ",
  "showDialog": false,
  "items": {"WvrP": [[0, 1], [20.5, 64], [-3, 128]], "UndA": "RptE", "WvrS": 0, "WvrE": 2}
})";

// Checks each kind of item once: a list, an enumeration and whole numbers, in the order the script
// gives them.
TEST(Script, ReadsEveryItem) {
    Script s;
    std::string error;
    ASSERT_TRUE(ParseScript(kGood, "good.json", &s, &error)) << error;
    EXPECT_EQ(s.event, FourCC("Wvr "));
    EXPECT_FALSE(s.showDialog);
    // An ASSERT, not an EXPECT, because the lines below index into the list and would read past
    // its end if items were missing.
    ASSERT_EQ(s.items.items.size(), 4u);
    const DescriptorItem &p = s.items.items[0];
    EXPECT_EQ(p.key, FourCC("WvrP"));
    EXPECT_EQ(p.type, kItemList);
    // The count is in points, while the numbers lie flat as value, row, value, row: 3 points give
    // 6 numbers.
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(p.floats, (std::vector<double>{0, 1, 20.5, 64, -3, 128}));
    EXPECT_EQ(s.items.items[1].type, kItemEnumerated);
    // The item's own key serves as the type of the enumeration, next to the code of the chosen
    // value.
    EXPECT_EQ(s.items.items[1].enumType, FourCC("UndA"));
    EXPECT_EQ(s.items.items[1].enumValue, FourCC("RptE"));
    EXPECT_EQ(s.items.items[3].key, FourCC("WvrE"));
    EXPECT_EQ(s.items.items[3].integer, 2);
}

// Parses a script, changes one value, writes it out and parses that text again. The comparison is
// exact, without a tolerance, so a shortened number would show up as a different item.
TEST(Script, FormatReadsBackTheSameItems) {
    Script s;
    std::string error;
    ASSERT_TRUE(ParseScript(kGood, "good.json", &s, &error)) << error;
    // A value that needs every digit of a double must survive the text form.
    s.items.items[0].floats[2] = 0.1 + 0.2;
    Script again;
    const std::string text = FormatScript(s);
    ASSERT_TRUE(ParseScript(text, "formatted", &again, &error)) << error << "\n" << text;
    // Equal sizes come first because the loop uses one index for both lists.
    ASSERT_EQ(again.items.items.size(), s.items.items.size());
    for (size_t i = 0; i < s.items.items.size(); ++i) {
        EXPECT_EQ(again.items.items[i].key, s.items.items[i].key);
        EXPECT_EQ(again.items.items[i].floats, s.items.items[i].floats);
        EXPECT_EQ(again.items.items[i].integer, s.items.items[i].integer);
        EXPECT_EQ(again.items.items[i].enumValue, s.items.items[i].enumValue);
    }
    // Whole numbers are written as such, for hand editing.
    EXPECT_NE(text.find("\"WvrP\": [[0, 1], [0.30000000000000004, 64], [-3, 128]]"),
              std::string::npos)
        << text;
}

// Without points nothing is filled in: the edge mode stays the one item, and no indices are added
// that could alter the curve kept from the last run.
TEST(Script, ItemsMayBeLeftOut) {
    Script s;
    std::string error;
    ASSERT_TRUE(ParseScript(R"({"event":"Wvr ","items":{"UndA":"WrpA"}})", "x", &s, &error)) << error;
    ASSERT_EQ(s.items.items.size(), 1u);
    EXPECT_EQ(s.items.items[0].enumValue, FourCC("WrpA"));
}

// Points given without indices get a start of 0 and an end of count - 1, here 2 for three points,
// so indices left from an earlier curve cannot cut the new one short.
TEST(Script, PointsWithoutIndicesMeanTheWholeCurve) {
    Script s;
    std::string error;
    ASSERT_TRUE(ParseScript(R"({"event":"Wvr ","items":{"WvrP":[[0,1],[9,40],[0,128]]}})", "x", &s,
                            &error))
        << error;
    // Three items are the points and the two indices; the fourth is the edge mode, which points
    // without "UndA" also receive.
    ASSERT_EQ(s.items.items.size(), 4u);
    EXPECT_EQ(s.items.items[1].key, FourCC("WvrS"));
    EXPECT_EQ(s.items.items[1].integer, 0);
    EXPECT_EQ(s.items.items[2].key, FourCC("WvrE"));
    EXPECT_EQ(s.items.items[2].integer, 2);
    // An index given is kept; only the missing one is added.
    ASSERT_TRUE(ParseScript(R"({"event":"Wvr ","items":{"WvrP":[[0,1],[9,40],[0,128]],"WvrS":1}})",
                            "x", &s, &error))
        << error;
    // The same Script is parsed into twice. Four items, not eight, show that a parse replaces the
    // earlier contents.
    ASSERT_EQ(s.items.items.size(), 4u);
    EXPECT_EQ(s.items.items[1].integer, 1);
    EXPECT_EQ(s.items.items[2].key, FourCC("WvrE"));
    EXPECT_EQ(s.items.items[2].integer, 2);
}

// An input and a part of the refusal it must cause. Both the script table and the table for the
// points option use it.
struct BadScript {
    const char *text;
    const char *message;
};

TEST(Script, RefusesBadScripts) {
    // The cases go from the JSON text through the top-level keys and the item types to the rules
    // of the curve. The start index may run from 0 to count - 2 and the end index from 1 to count
    // - 1; without points, the limit of 50 takes the place of the count. Cut to 16 bits, 65537
    // would become 1 and pass as an end index, so the check has to see the full number.
    const BadScript cases[] = {
        {"{\"event\": \"Wvr \", ", "not valid JSON"},
        {"[1, 2]", "is a JSON object"},
        {R"({"items":{}})", "lacks \"event\""},
        {R"({"event":"Wvr "})", "lacks \"items\""},
        {R"({"event":"Wvr","items":{}})", "a code of four characters"},
        // Only a printable code reads back from the text a recording writes.
        {R"({"event":"Wv\u0001 ","items":{}})", "a code of four characters"},
        {R"({"event":"Wvr ","items":{},"colour":1})", "unknown key \"colour\""},
        // A repeated key would let its last value win unseen, at either level.
        {R"({"event":"Wvr ","showDialog":true,"items":{},"showDialog":false})",
         "the key \"showDialog\" appears twice"},
        {R"({"event":"Wvr ","items":{"UndA":"WrpA","UndA":"RptE"}})", "the key \"UndA\" appears twice"},
        {R"({"event":"Wvr ","showDialog":"no","items":{}})", "true or false"},
        {R"({"event":"Wvr ","items":[]})", "must be an object"},
        {R"({"event":"Wvr ","items":{"Wvrp":1}})", "unknown item \"Wvrp\""},
        {R"({"event":"Wvr ","items":{"WvrP":"0,1 0,128"}})", "list of [value, row] pairs"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],[0]]}})", "point 2 must be a pair"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],["a",128]]}})", "point 2 must be a pair"},
        {R"({"event":"Wvr ","items":{"UndA":"Wrap"}})", "\"WrpA\" (wrap around) or"},
        {R"({"event":"Wvr ","items":{"UndA":0}})", "\"UndA\" must be"},
        {R"({"event":"Wvr ","items":{"WvrS":0.5}})", "whole number"},
        {R"({"event":"Wvr ","items":{"WvrE":"2"}})", "whole number"},
        {R"({"event":"Wvr ","items":{"WvrE":4294967296}})", "WvrE\" = 4294967296 is outside the point list"},
        // Curves the filter cannot compute.
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1]]}})", "1 point; it needs 2 to 50"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],[0,64],[0,64.5]]}})", "point 3 lies at row 64.5: rows are whole numbers"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,64],[0,1]]}})", "the rows must rise from point to point: point 2 lies at row 1, point 1 at row 64"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],[0,200]]}})", "outside the grid rows"},
        {R"({"event":"Wvr ","items":{"WvrP":[[1e9,1],[0,128]]}})", "value 1000000000, outside -64 to 64"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],[64.5,128]]}})", "point 2 has the value 64.5, outside -64"},
        // Rows the filter would cut to rows 0 and 128 are still outside the grid.
        {R"({"event":"Wvr ","items":{"WvrP":[[0,-0.5],[0,128]]}})", "point 1 lies at row -0.5, outside"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],[0,128.9]]}})", "point 2 lies at row 128.9, outside"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],[0,128]],"WvrE":2}})",
         "WvrE = 2 is outside the point list: with the 2 points given it is 1 to 1"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],[0,128]],"WvrS":-1}})", "WvrS = -1 is outside"},
        // Indices are never cut to 16 bits: 65536 is not 0.
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],[0,64],[0,128]],"WvrS":65536}})",
         "WvrS = 65536 is outside the point list: with the 3 points given it is 0 to 1"},
        {R"({"event":"Wvr ","items":{"WvrE":65537}})",
         "WvrE = 65537 is outside the point list: with a curve of at most 50 points it is 1 to 49"},
        {R"({"event":"Wvr ","items":{"WvrS":1,"WvrE":1}})", "must lie below the last"},
    };
    for (const BadScript &c : cases) {
        SCOPED_TRACE(c.text);
        Script s;
        std::string error;
        EXPECT_FALSE(ParseScript(c.text, "bad.json", &s, &error));
        // Looking for the text of the rule itself keeps a script that is refused for some other
        // reason from passing.
        EXPECT_NE(error.find(c.message), std::string::npos) << "message: " << error;
        // A search backwards from position 0 can match just at the start, so this asks whether the
        // message begins with the file name.
        EXPECT_EQ(error.rfind("bad.json: ", 0), 0u) << "message names the file: " << error;
    }
}

// Inputs that crashed the host (a stack overflow in the JSON library, an
// exception it threw) or would make a message of megabytes.  Each must be
// refused with a short message of printable text.
TEST(Script, HostileInputsGetAShortMessage) {
    // Left open after the key "WvrP": each case that uses it appends a value and the two closing
    // braces.
    const std::string points = R"({"event":"Wvr ","items":{"WvrP":)";
    std::string nestedObjects;
    for (int i = 0; i < 20000; ++i)
        nestedObjects += "{\"a\":";
    // The braces are balanced, so the text is well-formed JSON and its depth is what gets it
    // refused.
    nestedObjects += "1" + std::string(20000, '}');
    // Builds one point of 100001 numbers. It is well-formed and shallow, so it reaches the check
    // for pairs, where quoting the value whole would put over 200000 characters into the message.
    std::string longPair = "[[";
    for (int i = 0; i < 100000; ++i)
        longPair += "1,";
    longPair += "1]]";
    // The text is a std::string because several inputs are put together at run time. The short
    // label is there for the trace.
    struct Case {
        const char *what;
        std::string text;
        const char *message;
    };
    // The size case adds up as 1048576 + 1 blanks and 2 braces, which gives the 1048579 bytes in
    // its message. The limit counts blanks too, although the JSON in it is tiny.
    const Case cases[] = {
        {"20000 nested lists", points + std::string(20000, '[') + std::string(20000, ']') + "}}",
         "nested more than 32 deep"},
        {"20000 nested objects", nestedObjects, "nested more than 32 deep"},
        {"a number beyond a double", points + "[[0,1e400],[0,128]]}}",
         "a number is out of range: number overflow parsing '1e400'"},
        {"an index beyond a double", R"({"event":"Wvr ","items":{"WvrS":-1e400}})",
         "a number is out of range"},
        {"a script over 1 MiB", std::string(kMaxScriptBytes + 1, ' ') + "{}",
         "the script has 1048579 bytes; a script may have at most 1048576"},
        {"bytes that are not UTF-8", "{\"event\":\"\xff\xfe\x01\"}", "not valid JSON"},
        {"a long value in a message", points + longPair + "}}", "point 1 must be a pair"},
        // Brackets inside a string are text, not nesting.
        {"brackets in a key", "{\"" + std::string(20000, '[') + "\":1}", "unknown key \"[[[["},
        {"control characters in a key", "{\"\\u001b[31m\":1}", "unknown key \"\\x1b[31m\""},
    };
    for (const Case &c : cases) {
        // Traces the label and not the text, which can be over a megabyte long.
        SCOPED_TRACE(c.what);
        Script s;
        std::string error;
        EXPECT_FALSE(ParseScript(c.text, "bad.json", &s, &error));
        // Cut to 500 characters so that a message that did grow huge would not flood the test's
        // own output.
        EXPECT_NE(error.find(c.message), std::string::npos) << "message: " << error.substr(0, 500);
        // The bound covers the whole message with the file name, so a long key or value has to be
        // shortened before it is quoted.
        EXPECT_LT(error.size(), 300u);
        // Printable ASCII is 0x20 to 0x7e. Where char is signed, bytes from 0x80 up are negative
        // and fail the lower bound; the cast in the output shows them as 128 to 255. An escape
        // character therefore has to appear as the four characters \x1b.
        for (char ch : error)
            EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << "byte " << (int)(uint8_t)ch << " in " << error;
    }
}

// The command line's short form has to end in the same items as a script: points, edge and both
// indices. Pairs are parted by one blank or several, and values may be negative or have a
// fraction.
TEST(Script, PointsOption) {
    Script s;
    std::string error;
    ASSERT_TRUE(ScriptFromPoints("0,1  20,64 -1.5,128", "repeat", FourCC("Wvr "), &s, &error))
        << error;
    // The order differs from a script with points alone: the edge mode comes second here, before
    // the two indices.
    ASSERT_EQ(s.items.items.size(), 4u);
    EXPECT_EQ(s.items.items[0].floats, (std::vector<double>{0, 1, 20, 64, -1.5, 128}));
    EXPECT_EQ(s.items.items[1].enumValue, FourCC("RptE"));
    EXPECT_EQ(s.items.items[2].integer, 0);
    EXPECT_EQ(s.items.items[3].integer, 2);

    // The edge mode alone keeps the last run's curve.
    ASSERT_TRUE(ScriptFromPoints("", "wrap", FourCC("Wvr "), &s, &error)) << error;
    // Empty points are no error but mean that none were given. The four items of the call before
    // are gone, so the Script is filled anew.
    ASSERT_EQ(s.items.items.size(), 1u);
    EXPECT_EQ(s.items.items[0].enumValue, FourCC("WrpA"));

    // The first three break the form of the text. The last two are well formed and meet the same
    // curve rules as a script: at least two points, and rising rows.
    const BadScript bad[] = {
        {"0,1 20", "expected \"value,row\""},
        {"0,1 20,x", "expected a row"},
        {"0;1 0;128", "expected \"value,row\""},
        {"0,1", "1 point;"},
        {"0,1 0,128 0,64", "the rows must rise"},
    };
    for (const BadScript &c : bad) {
        SCOPED_TRACE(c.text);
        // The empty edge is allowed, as the test below shows, so the refusal has to come from the
        // points.
        EXPECT_FALSE(ScriptFromPoints(c.text, "", FourCC("Wvr "), &s, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << "message: " << error;
    }
    // The points are sound here, which leaves the unknown edge word as the reason; the message has
    // to offer the two words that are accepted.
    EXPECT_FALSE(ScriptFromPoints("0,1 0,128", "mirror", FourCC("Wvr "), &s, &error));
    EXPECT_NE(error.find("wrap or repeat"), std::string::npos) << error;
}

// Points given without an edge mode (--points alone, a script without
// "UndA", GIMP's procedure with an empty edge) wrap around: the edge used to
// come from the last run's settings, so the same command wrote other pixels
// after a run with repeat.  Without points the last run's settings stay.
TEST(Script, PointsWithoutAnEdgeWrapAround) {
    // 0 marks a missing edge item, which leaves the edge mode of the last run in force.
    const uint32_t wrap = FourCC("WrpA"), none = 0;
    // A case fills either script or points and leaves the other null; that choice decides which of
    // the two functions is called.
    struct Case {
        const char *name, *script, *points;
        uint32_t edge;  // the edge item the settings carry, 0 for none
    } cases[] = {
        {"--points alone", nullptr, "0,1 20,64 0,128", wrap},
        {"a script without UndA", R"({"event":"Wvr ","items":{"WvrP":[[0,1],[9,128]]}})", nullptr, wrap},
        {"a script that gives the edge", R"({"event":"Wvr ","items":{"WvrP":[[0,1],[9,128]],"UndA":"RptE"}})",
         nullptr, FourCC("RptE")},
        {"a script without points", R"({"event":"Wvr ","items":{"WvrS":0}})", nullptr, none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        std::string error;
        // Both ways in are held to the same rule, so a curve gives the same edge whether it comes
        // from a file or from the command line.
        ASSERT_TRUE(c.script ? ParseScript(c.script, "x", &s, &error)
                             : ScriptFromPoints(c.points, "", FourCC("Wvr "), &s, &error))
            << error;
        // Starting from none lets a list without the item compare as 0. The search goes by key
        // because the place of the edge item depends on how the settings were given.
        uint32_t edge = none;
        for (const DescriptorItem &item : s.items.items)
            if (item.key == FourCC("UndA")) edge = item.enumValue;
        EXPECT_EQ(edge, c.edge);
    }
}

}  // namespace
