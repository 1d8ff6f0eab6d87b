// Shared helpers of the front end's tests: a temporary folder, generated
// images, and reading files back.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <vips/vips8>

struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;
    std::string File(const std::string &name) const { return path + "/" + name; }
};

// A folder on a memory file system of its own, of the given size, where
// the machine lets the test mount one (it must run as root).
struct SmallDisk {
    SmallDisk(const std::string &path, const char *size);
    ~SmallDisk();
    std::string path;
    bool mounted = false;
};

// A deterministic image of smooth content and noise, 8-bit.
vips::VImage MakeTestImage(int width, int height, int bands, uint32_t seed);
// Its packed pixels.
std::vector<uint8_t> PixelsOf(const vips::VImage &image);

std::vector<uint8_t> ReadFileBytes(const std::string &path);
void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes);
// The names in a folder, "." and ".." left out.
std::vector<std::string> FolderEntries(const std::string &path);

struct RunResult {
    int exitCode = -1;  // 128 + signal when killed
    std::string out, err;
    double seconds = 0;  // from start to exit
};

struct RunControl {
    std::vector<std::string> environment;  // extra "NAME=value" entries
    double signalAfter = -1;               // seconds after it watches for signals; < 0: none
    int signal = 0;
    bool terminal = false;                 // run on a pseudo-terminal; the signal is typed as ^C
    int columns = 0;                       // the terminal's width (0: 80)
    int signalAtPercent = -1;              // send it once the progress bar reaches this instead
    std::string signalAtOutput;            // or once stdout shows this text
    // or once this holds of the output so far (r.out and r.err)
    std::function<bool(const RunResult &)> signalWhen;
    double signalSeconds = 0;              // out: when the signal was sent, -1 if never
    std::vector<int> closed;               // descriptors (0, 1, 2) the program starts without
    std::string runAs;                     // a user to run it as (runuser), empty: this one
    std::string program = WAVER_FRONTEND_PROGRAM;  // the program to run: the front end, or another (the `waver` script)
};

// The processes whose command line holds `name`, a process's environment
// as "NAME=value" lines and its command line with its arguments parted by
// spaces (each empty when it cannot be read).
std::vector<pid_t> ProcessesNamed(const std::string &name);
std::string EnvironmentOf(pid_t pid);
std::string CommandLineOf(pid_t pid);

// Runs the built `waver` front end with the arguments; ends it after two
// minutes if it has not exited by then.
RunResult RunWaver(const std::vector<std::string> &args, RunControl *control = nullptr);
