// The command line is judged whole before any file is opened or the Windows
// host starts: a mistake in any option's value exits with 2 and names the
// option.
#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

TEST(OptionsTest, MistakesExitWithTwoBeforeAnythingStarts) {
    struct Case {
        const char *what;
        std::vector<std::string> options;
        const char *message;  // the start of the message after "waver: "
    } cases[] = {
        {"points without a comma", {"--points", "0 1"}, "--points: expected \"value,time\""},
        {"points without a time", {"--points", "0,1 5,"}, "--points: expected a time"},
        {"one point", {"--points", "0,1"}, "--points: the curve has 1 points"},
        {"a value past the grid", {"--points", "70,0 0,128"}, "--points: point 0 has the value 70"},
        {"rows that fall", {"--points", "0,64 0,10"}, "--points: the times must increase"},
        {"an unknown edge", {"--edge", "mirror"}, "--edge must be wrap or repeat"},
        {"an edge with a bad curve", {"--edge", "wrap", "--points", "0,1"}, "--points: the curve"},
        {"a script with points", {"--script", "s.json", "--points", "0,1 0,128"},
         "--script cannot be combined"},
        {"a selection past the limit", {"--select", "0,0,32768,1"}, "--select wants X,Y,W,H"},
        {"a quality of 0", {"--quality", "0"}, "--quality wants a whole number"},
        {"an option without its value", {"--mask"}, "--mask needs a value"},
        {"an unknown option", {"--wave"}, "unknown option --wave"},
        {"an unknown compression", {"--compression", "zip"}, "--compression wants none, lzw"},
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
        EXPECT_NE(r.err.find("usage: waver apply"), std::string::npos) << r.err;
        EXPECT_EQ(FolderEntries(dir.path), std::vector<std::string>{});
    }
}

}  // namespace
