// Script files: the schema read and written, and every kind of bad script
// refused with a message that names the problem.
#include <gtest/gtest.h>

#include "Script.h"
#include "host/HostTypes.h"

namespace {

// WvrE 2 is valid here because the curve has three points, numbered from 0; the same value is
// refused below for a curve of two.
const char kGood[] = R"({
  "event": "Wvr ",
  "showDialog": false,
  "items": {"WvrP": [[0, 1], [20.5, 64], [-3, 128]], "UndA": "RptE", "WvrS": 0, "WvrE": 2}
})";

// Items are checked by position, which here is the order in which the text lists them.
TEST(Script, ReadsEveryItem) {
    Script s;
    std::string error;
    ASSERT_TRUE(ParseScript(kGood, "good.json", &s, &error)) << error;
    // The trailing space belongs to the code, which must have four characters; "Wvr" alone is
    // among the refused scripts.
    EXPECT_EQ(s.event, FourCC("Wvr "));
    EXPECT_FALSE(s.showDialog);
    ASSERT_EQ(s.items.items.size(), 4u);
    const DescriptorItem &p = s.items.items[0];
    EXPECT_EQ(p.key, FourCC("WvrP"));
    EXPECT_EQ(p.type, kItemList);
    // `count` is the number of points, while `floats` holds value and time in turn, so 3 points
    // give 6 numbers.
    EXPECT_EQ(p.count, 3u);
    EXPECT_EQ(p.floats, (std::vector<double>{0, 1, 20.5, 64, -3, 128}));
    EXPECT_EQ(s.items.items[1].type, kItemEnumerated);
    // The item's own key serves as its enumeration type as well.
    EXPECT_EQ(s.items.items[1].enumType, FourCC("UndA"));
    EXPECT_EQ(s.items.items[1].enumValue, FourCC("RptE"));
    EXPECT_EQ(s.items.items[3].key, FourCC("WvrE"));
    EXPECT_EQ(s.items.items[3].integer, 2);
}

// Parses, formats and parses again, then compares the two item lists field by field.
TEST(Script, FormatReadsBackTheSameItems) {
    Script s;
    std::string error;
    ASSERT_TRUE(ParseScript(kGood, "good.json", &s, &error)) << error;
    // A value that needs every digit of a double must survive the text form.
    s.items.items[0].floats[2] = 0.1 + 0.2;
    Script again;
    // Index 2 of the flat list is the second point's value; its text must be 0.30000000000000004,
    // since 0.3 would read back as a different double.
    const std::string text = FormatScript(s);
    ASSERT_TRUE(ParseScript(text, "formatted", &again, &error)) << error << "\n" << text;
    // Stops the test on a difference in length, because the loop indexes both lists with one
    // counter.
    ASSERT_EQ(again.items.items.size(), s.items.items.size());
    for (size_t i = 0; i < s.items.items.size(); ++i) {
        EXPECT_EQ(again.items.items[i].key, s.items.items[i].key);
        // The doubles are compared exactly, without a tolerance, so a single lost digit fails the
        // test.
        EXPECT_EQ(again.items.items[i].floats, s.items.items[i].floats);
        EXPECT_EQ(again.items.items[i].integer, s.items.items[i].integer);
        EXPECT_EQ(again.items.items[i].enumValue, s.items.items[i].enumValue);
    }
    // Whole numbers are written as such, for hand editing.
    EXPECT_NE(text.find("\"WvrP\": [[0, 1], [0.30000000000000004, 64], [-3, 128]]"),
              std::string::npos)
        << text;
}

// A script with one item yields just that item; nothing is filled in for the ones left out.
TEST(Script, ItemsMayBeLeftOut) {
    Script s;
    std::string error;
    ASSERT_TRUE(ParseScript(R"({"event":"Wvr ","items":{"UndA":"WrpA"}})", "x", &s, &error)) << error;
    ASSERT_EQ(s.items.items.size(), 1u);
    EXPECT_EQ(s.items.items[0].enumValue, FourCC("WrpA"));
}

// Shared by two tests: `text` is a whole script in the first and a list of points in the second.
struct BadScript {
    const char *text;
    const char *message;
};

TEST(Script, RefusesBadScripts) {
    // The rows go from broken JSON over wrong keys and types to curves that parse but break a
    // rule. Points are numbered from 0 in the messages, so the second pair is "point 1". A time of
    // 64.5 after 64 is refused, so half a row does not count as an increase. 4294967296 is 2 to
    // the power 32, one more than 32 bits can hold.
    const BadScript cases[] = {
        {"{\"event\": \"Wvr \", ", "not valid JSON"},
        {"[1, 2]", "is a JSON object"},
        {R"({"items":{}})", "lacks \"event\""},
        {R"({"event":"Wvr "})", "lacks \"items\""},
        {R"({"event":"Wvr","items":{}})", "four-character code"},
        {R"({"event":"Wvr ","items":{},"colour":1})", "unknown key \"colour\""},
        {R"({"event":"Wvr ","showDialog":"no","items":{}})", "true or false"},
        {R"({"event":"Wvr ","items":[]})", "must be an object"},
        {R"({"event":"Wvr ","items":{"Wvrp":1}})", "unknown item \"Wvrp\""},
        {R"({"event":"Wvr ","items":{"WvrP":"0,1 0,128"}})", "list of [value, time] pairs"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],[0]]}})", "point 1 must be a pair"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],["a",128]]}})", "point 1 must be a pair"},
        {R"({"event":"Wvr ","items":{"UndA":"Wrap"}})", "\"WrpA\" (wrap around) or"},
        {R"({"event":"Wvr ","items":{"UndA":0}})", "\"UndA\" must be"},
        {R"({"event":"Wvr ","items":{"WvrS":0.5}})", "whole number"},
        {R"({"event":"Wvr ","items":{"WvrE":"2"}})", "whole number"},
        {R"({"event":"Wvr ","items":{"WvrE":4294967296}})", "out of range"},
        // Curves the filter cannot compute.
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1]]}})", "1 points; it needs 2 to 50"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],[0,64],[0,64.5]]}})", "times must increase"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,64],[0,1]]}})", "times must increase"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],[0,200]]}})", "outside the grid rows"},
        {R"({"event":"Wvr ","items":{"WvrP":[[1e9,1],[0,128]]}})", "outside -32767 to 32767"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],[0,128]],"WvrE":2}})", "WvrE = 2 is outside"},
        {R"({"event":"Wvr ","items":{"WvrP":[[0,1],[0,128]],"WvrS":-1}})", "WvrS = -1 is outside"},
        {R"({"event":"Wvr ","items":{"WvrS":1,"WvrE":1}})", "must lie below the last"},
    };
    for (const BadScript &c : cases) {
        SCOPED_TRACE(c.text);
        // Fresh for each row, so a message left from the row before cannot satisfy the checks.
        Script s;
        std::string error;
        EXPECT_FALSE(ParseScript(c.text, "bad.json", &s, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << "message: " << error;
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // test for the prefix.
        EXPECT_EQ(error.rfind("bad.json: ", 0), 0u) << "message names the file: " << error;
    }
}

// Covers the short form of a script, built from a point list and an edge word instead of JSON.
TEST(Script, PointsOption) {
    Script s;
    std::string error;
    // The two spaces after the first point are deliberate input: a run of spaces separates points
    // just as one does.
    ASSERT_TRUE(ScriptFromPoints("0,1  20,64 -1.5,128", "repeat", FourCC("Wvr "), &s, &error))
        << error;
    // The option fills in all four items, in the order of the sample script; the last two become 0
    // and 2, the first and last index of three points.
    ASSERT_EQ(s.items.items.size(), 4u);
    EXPECT_EQ(s.items.items[0].floats, (std::vector<double>{0, 1, 20, 64, -1.5, 128}));
    EXPECT_EQ(s.items.items[1].enumValue, FourCC("RptE"));
    EXPECT_EQ(s.items.items[2].integer, 0);
    EXPECT_EQ(s.items.items[3].integer, 2);

    // The edge mode alone keeps the last run's curve.
    ASSERT_TRUE(ScriptFromPoints("", "wrap", FourCC("Wvr "), &s, &error)) << error;
    // `s` still held four items from the call above, so a size of 1 shows that they are replaced,
    // not added to.
    ASSERT_EQ(s.items.items.size(), 1u);
    EXPECT_EQ(s.items.items[0].enumValue, FourCC("WrpA"));

    // In the last row the time falls from 128 back to 64.
    const BadScript bad[] = {
        {"0,1 20", "expected \"value,time\""},
        {"0,1 20,x", "expected a time"},
        {"0;1 0;128", "expected \"value,time\""},
        {"0,1", "1 points"},
        {"0,1 0,128 0,64", "times must increase"},
    };
    for (const BadScript &c : bad) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(ScriptFromPoints(c.text, "", FourCC("Wvr "), &s, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << "message: " << error;
    }
    // The points are valid here, so the edge word must be what is refused.
    EXPECT_FALSE(ScriptFromPoints("0,1 0,128", "mirror", FourCC("Wvr "), &s, &error));
    EXPECT_NE(error.find("wrap or repeat"), std::string::npos) << error;
}

}  // namespace
