// The command line is judged whole before any file is opened or the Windows
// host starts: a mistake in any option's value exits with 2 and names the
// option.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

TEST(OptionsTest, MistakesExitWithTwoBeforeAnythingStarts) {
    struct Case {
        const char *what;
        std::vector<std::string> options;
        const char *message;  // the start of the message after "waver: "
    } cases[] = {
        {"points without a comma", {"--points", "0 1"}, "--points: expected \"value,row\""},
        {"points without a row", {"--points", "0,1 5,"}, "--points: expected a row"},
        {"one point", {"--points", "0,1"}, "--points: the curve has 1 point;"},
        {"a value past the grid", {"--points", "70,0 0,128"}, "--points: point 1 has the value 70"},
        {"rows that fall", {"--points", "0,64 0,10"}, "--points: the rows must rise"},
        {"an unknown edge", {"--edge", "mirror"}, "--edge must be wrap or repeat"},
        {"an edge with a bad curve", {"--edge", "wrap", "--points", "0,1"}, "--points: the curve"},
        {"a script with points", {"--script", "s.json", "--points", "0,1 0,128"},
         "--script cannot be combined"},
        {"a selection past the limit", {"--select", "0,0,32768,1"}, "--select wants X,Y,W,H"},
        {"a quality of 0", {"--quality", "0"}, "--quality wants a whole number"},
        {"an option without its value", {"--mask"}, "--mask needs a value"},
        {"an unknown option", {"--wave"}, "unknown option --wave"},
        {"an unknown compression", {"--compression", "zip"}, "--compression wants none, lzw"},
        // Was silently taken as row 0.
        {"a fraction of a row", {"--points", "0,0.6 0,128"},
         "--points: point 1 lies at row 0.6: rows are whole numbers"},
        {"a hexadecimal value", {"--points", "0x10,0 0,128"}, "--points: expected \"value,row\""},
        {"an exponent", {"--points", "1e1,0 0,128"}, "--points: expected \"value,row\""},
        // The last of two values used to win without a word.
        {"an option given twice", {"--edge", "wrap", "--edge", "repeat"}, "--edge is given twice"},
        {"a switch given twice", {"--quiet", "--quiet"}, "--quiet is given twice"},
    };
    TempDir dir;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Neither the input nor Wine exists: the run may open nothing.
        std::vector<std::string> args = {"apply", dir.File("missing.png"), dir.File("out.png")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunControl control;
        control.environment = {"WAVER_WINE=" + dir.File("no-wine"),
                               "WAVER_SETTINGS_FILE=" + dir.File("settings.bin")};
        const RunResult r = RunWaver(args, &control);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.err.rfind(std::string("waver: ") + c.message, 0), 0u) << r.err;
        // One line pointing at the usage, not the whole of it after every mistake.
        EXPECT_NE(r.err.find("\nrun 'waver apply --help' for its options\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;
        EXPECT_EQ(FolderEntries(dir.path), std::vector<std::string>{});
    }
}

// The command line's conventions: --version, --help and -h answer with exit
// code 0 on standard output; "--" ends the options; the file names and an
// output that is a folder are refused with a message that says what to do.
TEST(OptionsTest, TheCommandLinesConventions) {
    TempDir dir;
    mkdir(dir.File("folder").c_str(), 0700);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int exitCode;
        const char *out, *err;  // the start of each (null: anything)
    } cases[] = {
        {"the version", {"--version"}, 0, "waver " WAVER_TEST_VERSION "\n", ""},
        {"apply's help", {"apply", "--help"}, 0, "usage: waver apply IN OUT [options]\n", ""},
        {"apply's help, short", {"apply", "IN", "-h"}, 0, "usage: waver apply IN OUT [options]\n", ""},
        // A name after "--" is a file even when it starts with '-': the
        // command line is taken (not "unknown option -dash.png"), and the
        // run goes on to start the host, which this test has none of.
        {"a file after --", {"apply", "--", "-dash.png", dir.File("out.png")}, 1, "",
         "waver: cannot start the Windows host"},
        {"three files", {"apply", "a.png", "b.png", "c.png"}, 2, "",
         "waver: apply takes one input and one output file (several inputs go with --out-dir "
         "DIR); 3 were given: a.png, b.png, c.png\n"},
        {"one file", {"apply", "a.png"}, 2, "", "waver: apply takes one input and one output file"},
        {"a folder as the output", {"apply", "a.png", dir.File("folder")}, 2, "",
         "is a folder: to write into it, give it as --out-dir"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RunControl control;
        control.environment = {"WAVER_WINE=" + dir.File("no-wine"),
                               "WAVER_SETTINGS_FILE=" + dir.File("settings.bin")};
        const RunResult r = RunWaver(c.args, &control);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        if (*c.err && std::string(c.err).rfind("waver: ", 0) == 0) {
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
        if (c.exitCode == 0) {
            EXPECT_EQ(r.err, "");
        }
    }
}

}  // namespace
