// Ctrl-C and SIGTERM at any moment of a run: exit code 3 within the stop's bound,
// and nothing written, neither the output nor any file of the run's own.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestSupport.h"
#include "host/HostClient.h"

namespace {

// A stopped run asks its host to stop, gives it kStopGraceMs, then waits up
// to kStopExitMs for it to be gone; what is left over is the run's own
// clean-up.  The margin is for a loaded machine (a 2-core CI runner with
// other tests beside), where a process's exit alone can take a few tenths.
const double kStopBoundSeconds = (kStopGraceMs + kStopExitMs) / 1000.0 + 0.5;

TEST(StopTest, ASignalAtAnyStageLeavesNothing) {
    TempDir dir;
    const std::string shm = dir.File("shm");
    mkdir(shm.c_str(), 0700);
    // Large enough that decoding and encoding each take a good part of a
    // second: the signal lands inside the stage named.
    const std::string in = dir.File("big.png");
    MakeTestImage(3000, 2000, 3, 4).write_to_file(in.c_str());
    // A single file streams: its decoder, filter and encoder run at once
    // once the bar moves.
    const std::string jpeg = dir.File("big.jpg");
    MakeTestImage(3000, 2000, 3, 4).write_to_file(jpeg.c_str());
    // Seconds inside one call of librsvg, which nothing interrupts.
    const std::string svg = dir.File("blur.svg");
    const std::string text =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"3000\" height=\"3000\">"
        "<filter id=\"b\"><feGaussianBlur stdDeviation=\"300\"/></filter>"
        "<rect width=\"3000\" height=\"3000\" fill=\"#c33\" filter=\"url(#b)\"/></svg>";
    WriteFileBytes(svg, std::vector<uint8_t>(text.begin(), text.end()));
    // Wine that takes a while to start the host: a signal "while starting"
    // lands while the host starts however fast the machine runs the rest
    // (a whole run takes about 0.15 s on a fast one with Wine's server up).
    const std::string slowWine = dir.File("slow-wine.sh");
    const std::string wrapper = "#!/bin/sh\nsleep 0.6\nexec wine \"$@\"\n";
    WriteFileBytes(slowWine, std::vector<uint8_t>(wrapper.begin(), wrapper.end()));
    chmod(slowWine.c_str(), 0755);
    struct Case {
        const char *what;
        int signal;
        bool terminal;
        int atPercent;       // where the progress bar stands; -1: after `after` seconds
        double after;
        const char *out;     // WebP takes the library a good second to encode
        const std::string *input = nullptr;  // the PNG when null
        bool slowStart = false;              // the host's start takes 0.6 s more
    } cases[] = {
        {"SIGTERM while starting", SIGTERM, false, -1, 0.15, "out.png", nullptr, true},
        {"SIGINT while starting", SIGINT, false, -1, 0.1, "out.png", nullptr, true},
        {"Ctrl-C while decoding", SIGINT, true, 10, 0, "out.png"},
        {"Ctrl-C while encoding", SIGINT, true, 50, 0, "out.webp"},
        {"SIGTERM while encoding", SIGTERM, true, 55, 0, "out.webp"},
        {"Ctrl-C while decoding a blurred SVG", SIGINT, true, -1, 1.0, "out.png", &svg},
        {"Ctrl-C while encoding AVIF", SIGINT, true, 55, 0, "out.avif"},
        {"Ctrl-C while every stage runs", SIGINT, true, 40, 0, "out.jpg", &jpeg},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir.File(c.out);
        RunControl control;
        control.environment = {"WAVER_SETTINGS_FILE=" + dir.File("settings.bin"),
                               "WAVER_SHM_DIR=" + shm, "WINEDEBUG=-all"};
        if (c.slowStart)
            control.environment.push_back("WAVER_WINE=" + slowWine);
        control.signal = c.signal;
        control.terminal = c.terminal;
        control.signalAfter = c.after;
        control.signalAtPercent = c.atPercent;
        const RunResult r = RunWaver({"apply", c.input ? *c.input : in, out, "--points", "0,1 20,64 0,128"}, &control);
        ASSERT_GE(control.signalSeconds, 0) << "the run ended before the signal: " << r.err;
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_LT(r.seconds - control.signalSeconds, kStopBoundSeconds);
        EXPECT_NE(r.err.find("stopped"), std::string::npos) << r.err;
        EXPECT_EQ(access(out.c_str(), F_OK), -1);
        EXPECT_EQ(FolderEntries(shm), std::vector<std::string>{});
        EXPECT_EQ(access(dir.File("settings.bin").c_str(), F_OK), -1);
        for (const std::string &name : FolderEntries(dir.path))
            EXPECT_EQ(name.find(".waver-"), std::string::npos) << name;
    }
}

}  // namespace
