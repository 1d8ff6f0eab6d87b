// The records the front end and the Windows host exchange: the framing, the
// numbers, and the checks of a job, on well-formed and hostile streams.
#include <gtest/gtest.h>

#include <locale.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "Job.h"
#include "Records.h"

namespace {

// The rows separate streams that more bytes could still complete from those that no further byte
// can mend. A bad start has to be refused at once: 100 letters without a space are malformed, not
// incomplete, and a length of 8388609 is refused before any value byte has come, so a reader need
// not go on buffering.
TEST(RecordsTest, FramingTable) {
    struct Case {
        const char *what;
        std::string bytes;
        RecordParse expect;
        // Compared for complete records only. The binary row has no value here because a C string
        // would end at its zero byte; the FormatRecord comparison below covers those bytes.
        const char *key, *value;
    } cases[] = {
        {"simple", "note 5\nhello\n", kRecordComplete, "note", "hello"},
        {"empty value", "run 0\n\n", kRecordComplete, "run", ""},
        {"binary value", std::string("settings 3\n\0\n\xff\n", 15), kRecordComplete, "settings",
         nullptr},
        {"followed by more", "opened 0\n\nnote 1\nx\n", kRecordComplete, "opened", ""},
        {"only a key", "progress", kRecordIncomplete, nullptr, nullptr},
        {"no value yet", "note 5\nhel", kRecordIncomplete, nullptr, nullptr},
        {"no closing newline yet", "note 5\nhello", kRecordIncomplete, nullptr, nullptr},
        {"nothing", "", kRecordIncomplete, nullptr, nullptr},
        {"closing byte wrong", "note 5\nhelloX", kRecordMalformed, nullptr, nullptr},
        {"upper-case key", "Note 1\nx\n", kRecordMalformed, nullptr, nullptr},
        {"no key", " 1\nx\n", kRecordMalformed, nullptr, nullptr},
        {"key too long", std::string(30, 'a') + " 1\nx\n", kRecordMalformed, nullptr, nullptr},
        {"endless key", std::string(100, 'a'), kRecordMalformed, nullptr, nullptr},
        {"signed length", "note -1\nx\n", kRecordMalformed, nullptr, nullptr},
        {"leading zero", "note 01\nx\n", kRecordMalformed, nullptr, nullptr},
        {"length over the limit", "note 8388609\n", kRecordMalformed, nullptr, nullptr},
        {"endless length", "note 1111111111111111", kRecordMalformed, nullptr, nullptr},
        {"tab after key", "note\t1\nx\n", kRecordMalformed, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Record r;
        size_t used = 0;
        std::string error;
        ASSERT_EQ(ParseRecord(c.bytes.data(), c.bytes.size(), &r, &used, &error), c.expect) << error;
        if (c.expect == kRecordComplete) {
            EXPECT_EQ(r.key, c.key);
            if (c.value) {
                EXPECT_EQ(r.value, c.value);
            }
            // Formatting what was read must give back exactly the bytes consumed, which checks
            // used as well: in "followed by more" the first record takes 10 of the 19 bytes.
            EXPECT_EQ(FormatRecord(r.key, r.value), c.bytes.substr(0, used));
        }
        if (c.expect == kRecordMalformed) {
            EXPECT_FALSE(error.empty());
        }
    }
}

// The rows hold the format to one spelling per number and one space between numbers. The text must
// also hold exactly the count asked for: "1 2" fails for 3, "1 2 3" for 2.
TEST(RecordsTest, IntegersTable) {
    struct Case {
        const char *text;
        size_t count;
        bool ok;
        int64_t first, last;
    } cases[] = {
        {"0", 1, true, 0, 0},
        {"-7 12", 2, true, -7, 12},
        {"9223372036854775807", 1, true, INT64_MAX, INT64_MAX},
        {"9223372036854775808", 1, false, 0, 0},    // one past the largest
        {"99999999999999999999", 1, false, 0, 0},   // would wrap a 64-bit value
        {"4294967297", 1, true, 4294967297LL, 4294967297LL},
        {"-0", 1, false, 0, 0},
        {"007", 1, false, 0, 0},
        {"1  2", 2, false, 0, 0},
        {"1 2 ", 2, false, 0, 0},
        {"1 2", 3, false, 0, 0},
        {"1 2 3", 2, false, 0, 0},
        {"", 1, false, 0, 0},
        {"+1", 1, false, 0, 0},
        {"1e3", 1, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        int64_t v[3] = {};
        ASSERT_EQ(ParseIntegers(c.text, v, c.count), c.ok);
        if (c.ok) {
            EXPECT_EQ(v[0], c.first);
            EXPECT_EQ(v[c.count - 1], c.last);
        }
    }
}

// Feeds a job's records one by one, as the host does.
bool Receive(const std::string &stream, Job *job, bool *complete, std::string *error) {
    size_t at = 0;
    *complete = false;
    // The whole stream is in hand from the start, so a record that is merely incomplete is a
    // failure here: no more bytes will come.
    while (at < stream.size()) {
        Record r;
        size_t used = 0;
        if (ParseRecord(stream.data() + at, stream.size() - at, &r, &used, error) != kRecordComplete)
            return false;
        at += used;
        if (!AddJobRecord(r, job, complete, error))
            return false;
    }
    // Means only that each record was accepted. Whether the job is finished is in complete, which
    // an empty stream leaves false.
    return true;
}

// The selection ends exactly on the image's edges, 10 + 5990 = 6000 and 20 + 3980 = 4000, so a
// bounds check that is one too strict would refuse this job.
Job FullJob() {
    Job job;
    job.width = 6000;
    job.height = 4000;
    job.channels = 3;
    job.source = "Z:\\dev\\shm\\waver-1-2-source";
    job.dest = "Z:\\dev\\shm\\waver-1-2-dest";
    job.mask = "Z:\\dev\\shm\\waver-1-2-mask";
    job.hasSelection = true;
    job.selectX = 10;
    job.selectY = 20;
    job.selectWidth = 5990;
    job.selectHeight = 3980;
    job.hasScript = true;
    job.script = "{\"event\":\"Wvr \"}";
    job.scriptName = "wave.json";
    // Fractions that only many digits carry exactly, and one far below a
    // grid unit: the points travel as plain decimals and read back the same.
    job.curve.curve.hasPoints = job.curve.curve.hasStart = job.curve.curve.hasEnd = true;
    job.curve.curve.points = {{0.1, 1}, {-1.0 / 3.0, 64}, {1e-30, 100}, {5, 128}};
    job.curve.curve.end = 3;
    job.curve.hasEdge = true;
    job.curve.edge = kEdgeChoiceRepeat;
    job.hasSettings = true;
    // Zero bytes throughout: code that took the value for a C string would carry none of them.
    job.settings = std::string(416, '\0');
    job.settingsName = "/home/u/LastSettings.bin";
    job.dialog = job.record = job.progress = true;
    job.abortAfterBands = 2;
    return job;
}

// A field added to Job needs a value in FullJob and a check here, or its loss on the way would go
// unnoticed.
TEST(JobTest, EveryFieldCrossesTheBoundary) {
    const Job sent = FullJob();
    Job got;
    bool complete = false;
    std::string error;
    ASSERT_TRUE(Receive(FormatJob(sent), &got, &complete, &error)) << error;
    ASSERT_TRUE(complete);
    EXPECT_EQ(got.width, 6000);
    EXPECT_EQ(got.height, 4000);
    EXPECT_EQ(got.channels, 3);
    EXPECT_EQ(got.source, sent.source);
    EXPECT_EQ(got.dest, sent.dest);
    EXPECT_EQ(got.mask, sent.mask);
    EXPECT_TRUE(got.hasSelection);
    EXPECT_EQ(got.selectX + got.selectY + got.selectWidth + got.selectHeight, 10 + 20 + 5990 + 3980);
    EXPECT_EQ(got.script, sent.script);
    EXPECT_EQ(got.scriptName, sent.scriptName);
    // Fatal, because the loop below indexes the received points by the count that was sent.
    ASSERT_EQ(got.curve.curve.points.size(), sent.curve.curve.points.size());
    for (size_t i = 0; i < sent.curve.curve.points.size(); ++i) {
        // Compared without a tolerance: a double can need 17 significant digits to come back
        // unchanged, so a writer that rounded to six would fail here.
        EXPECT_EQ(got.curve.curve.points[i].value, sent.curve.curve.points[i].value) << i;
        EXPECT_EQ(got.curve.curve.points[i].time, sent.curve.curve.points[i].time) << i;
    }
    EXPECT_TRUE(got.curve.curve.hasPoints);
    EXPECT_EQ(got.curve.curve.end, 3);
    EXPECT_TRUE(got.curve.hasEdge);
    EXPECT_EQ(got.curve.edge, kEdgeChoiceRepeat);
    EXPECT_EQ(got.settings, sent.settings);
    EXPECT_EQ(got.settingsName, sent.settingsName);
    EXPECT_TRUE(got.dialog && got.record && got.progress);
    EXPECT_EQ(got.abortAfterBands, 2);
    // One byte per channel: 6000 * 4000 * 3 = 72000000. The mask has one byte per pixel, 6000 *
    // 4000 = 24000000.
    EXPECT_EQ(ImageBytes(got), 72000000u);
    EXPECT_EQ(MaskBytes(got), 24000000u);
}

// A locale whose decimal mark is a comma, as a GIMP plug-in runs in for a
// German user: made with localedef in a folder of the test's own, so the
// test needs no locale installed on the machine.  Empty when it cannot be
// made.
std::string MakeDecimalCommaLocale(std::string *folder) {
    // An array, not a pointer to a literal, because mkdtemp writes the folder's real name over the
    // X's.
    char dir[] = "/tmp/waver-locale-XXXXXX";
    if (!mkdtemp(dir))
        return "";
    *folder = dir;
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + *folder + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (system(command.c_str()) != 0)
        return "";
    // glibc looks for locales under LOCPATH, so this must come before the caller's setlocale. It
    // holds for the whole process until the caller removes it.
    setenv("LOCPATH", dir, 1);
    return "de_DE.UTF-8";
}

// The points were read with strtod and written with printf, both in the
// process's locale: in a decimal-comma locale "12.5" read as 12 and the job
// carried "12,5", which the host refused.
TEST(JobTest, PointsCrossTheBoundaryInADecimalCommaLocale) {
    std::string folder;
    const std::string name = MakeDecimalCommaLocale(&folder);
    ASSERT_FALSE(name.empty()) << "localedef could not make a de_DE locale";
    ASSERT_NE(setlocale(LC_ALL, name.c_str()), nullptr);
    // Without this check the test could pass in a locale with a decimal point and prove nothing.
    ASSERT_EQ(*localeconv()->decimal_point, ',');

    // From here until the clean-up is done, results are only stored, not asserted. A failed ASSERT
    // returns from the test at once and would leave the comma locale, LOCPATH and the folder
    // behind for later tests.
    const Job sent = FullJob();
    const std::string records = FormatJob(sent);
    Job got;
    bool complete = false;
    std::string error;
    const bool received = Receive(records, &got, &complete, &error);
    CurveItems typed;
    bool hasEdge = false;
    EdgeChoice edge = kEdgeChoiceWrap;
    std::string typedError;
    // The comma parts value from row and the dot is the decimal mark, whatever the locale. A
    // strtod bound to this locale would stop at the dot and read -12.
    const bool parsed = ParseCommandLineCurve("0,0 -12.25,40 0,128", "", &typed, &hasEdge, &edge,
                                              &typedError);
    setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    system(("rm -rf '" + folder + "'").c_str());

    ASSERT_TRUE(received) << error;
    ASSERT_EQ(got.curve.curve.points.size(), sent.curve.curve.points.size());
    for (size_t i = 0; i < sent.curve.curve.points.size(); ++i)
        EXPECT_EQ(got.curve.curve.points[i].value, sent.curve.curve.points[i].value) << i;
    ASSERT_TRUE(parsed) << typedError;
    ASSERT_EQ(typed.points.size(), 3u);
    EXPECT_EQ(typed.points[1].value, -12.25);
}

TEST(JobTest, InvalidJobsAreRefused) {
    // The selection rows depend on this size: "5 5 6 1" ends at column 5 + 6 = 11, one past the
    // width. 4294967297 cut to 32 bits would be 1, and "1 0 1 1" would fit, so the check must come
    // before any narrowing.
    const std::string image = FormatRecord("image", "10 10 3");
    const std::string files = FormatRecord("source", "Z:\\s") + FormatRecord("dest", "Z:\\d");
    const std::string run = FormatRecord("run", "");
    struct Case {
        const char *what;
        std::string stream;
    } cases[] = {
        {"no image", files + run},
        {"no files", image + run},
        {"image too wide", FormatRecord("image", "32768 1 1") + files + run},
        {"five channels", FormatRecord("image", "1 1 5") + files + run},
        {"zero height", FormatRecord("image", "1 0 1") + files + run},
        {"image twice", image + image + files + run},
        {"unknown key", image + files + FormatRecord("colour", "red") + run},
        {"selection outside", image + files + FormatRecord("select", "5 5 6 1") + run},
        {"selection of 2^32 + 1", image + files + FormatRecord("select", "4294967297 0 1 1") + run},
        {"empty selection", image + files + FormatRecord("select", "0 0 0 1") + run},
        {"path with a newline", image + FormatRecord("source", "Z:\\a\nb") + FormatRecord("dest", "Z:\\d") + run},
        {"empty path", image + FormatRecord("source", "") + FormatRecord("dest", "Z:\\d") + run},
        {"path too long", image + FormatRecord("source", std::string(2000, 'a')) + FormatRecord("dest", "Z:\\d") + run},
        {"switch with a value", image + files + FormatRecord("dialog", "yes") + run},
        {"negative abort count", image + files + FormatRecord("abort-after-bands", "-1") + run},
        {"run with a value", image + files + FormatRecord("run", "now")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new job for each row, as AddJobRecord builds on what earlier records left: a second
        // image is refused because the first is already there.
        Job job;
        bool complete = false;
        std::string error;
        EXPECT_FALSE(Receive(c.stream, &job, &complete, &error));
        EXPECT_FALSE(error.empty());
    }
}

TEST(JobTest, HostAnswers) {
    int64_t done = 0, total = 0;
    EXPECT_TRUE(ParseProgress("180 4000", &done, &total));
    EXPECT_EQ(done, 180);
    // 1 lies well within 40000, so it is the size of the total itself that is refused.
    EXPECT_FALSE(ParseProgress("1 40000", &done, &total));
    EXPECT_FALSE(ParseProgress("-1 4", &done, &total));
    int code = 0;
    std::string message;
    // The code ends at the first space; the rest, with its own spaces, is the message.
    EXPECT_TRUE(ParseFailed("3 the settings dialog was cancelled", &code, &message));
    EXPECT_EQ(code, 3);
    EXPECT_EQ(message, "the settings dialog was cancelled");
    EXPECT_FALSE(ParseFailed("0 fine", &code, &message));  // success is "done", never "failed"
    EXPECT_FALSE(ParseFailed("2", &code, &message));
}

// "finished" carries one row of the image, 0 to its height inclusive: the
// rows above it, so H itself means the whole image.
TEST(JobTest, FinishedRowTable) {
    const struct {
        const char *value;
        bool ok;
        int32_t row;
    } cases[] = {
        {"0", true, 0},        {"1", true, 1},      {"300", true, 300},
        {"301", false, 0},     {"-1", false, 0},    {"", false, 0},
        {"12 40", false, 0},   {"012", false, 0},   {"7 ", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // A value that no row expects, so a parser that returned true without storing a row would
        // be caught.
        int32_t row = -5;
        EXPECT_EQ(ParseFinished(c.value, 300, &row), c.ok);
        if (c.ok) {
            EXPECT_EQ(row, c.row);
            EXPECT_EQ(FormatFinished(row), c.value);
        }
    }
}

// "need" carries the rows asked for and, where the filter writes some of
// them whole, those rows: within the rows asked for, never empty.
TEST(JobTest, NeedTable) {
    // The height is 300 and both ranges exclude their end: "0 300" is the whole image, while "10
    // 10" is empty and refused. In "4 20 10 21" the whole rows run one past the rows asked for.
    const struct {
        const char *value;
        bool ok;
        // Two numbers leave the whole rows at 0, 0. Spelling those zeros out, as in "0 10 0 0", is
        // refused as an empty range.
        RowsNeeded rows;
    } cases[] = {
        {"0 10", true, {0, 10, 0, 0}},          {"4 20 10 20", true, {4, 20, 10, 20}},
        {"0 300 0 300", true, {0, 300, 0, 300}}, {"0 10 0 0", false, {}},
        {"4 20 2 12", false, {}},               {"4 20 10 21", false, {}},
        {"4 20 12 10", false, {}},              {"0 301", false, {}},
        {"10 10", false, {}},                   {"0 10 5", false, {}},
        {"0 10 0 5 ", false, {}},               {"0 10 00 5", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        RowsNeeded rows;
        // Shows up a parser that stores the first number before it has checked the whole text.
        rows.top = -5;
        EXPECT_EQ(ParseNeed(c.value, 300, &rows), c.ok);
        if (!c.ok) {
            EXPECT_EQ(rows.top, -5);  // left as it was
            continue;
        }
        EXPECT_EQ(rows.top, c.rows.top);
        EXPECT_EQ(rows.bottom, c.rows.bottom);
        EXPECT_EQ(rows.wholeTop, c.rows.wholeTop);
        EXPECT_EQ(rows.wholeBottom, c.rows.wholeBottom);
        // Without whole rows the second pair must be left out: {0, 10, 0, 0} gives "0 10".
        EXPECT_EQ(FormatNeed(rows), c.value);
    }
}

}  // namespace
