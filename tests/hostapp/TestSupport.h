// Shared helpers of the host application's tests: images in memory and in
// file mappings, in-process runs on them as the front end hands images
// over, a temporary folder per test, the built module and host program, and
// running the host program as a separate process.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "run/FilterRun.h"

// An image in memory, laid out as in the front end's files.
struct Image {
    int32_t width = 0, height = 0, channels = 0;
    std::vector<uint8_t> pixels;  // height rows of width * channels bytes

    int32_t RowBytes() const { return width * channels; }
    uint8_t *Row(int32_t y) { return pixels.data() + (size_t)y * RowBytes(); }
    const uint8_t *Row(int32_t y) const { return pixels.data() + (size_t)y * RowBytes(); }
};

Image MakeImage(int32_t width, int32_t height, int32_t channels, uint32_t seed);

// The title of the filter's settings dialog: 摆动设置.
extern const wchar_t kDialogTitle[];

// The settings dialog of the process `processId` once it is visible, or
// null after `ms`: other test programs show the same dialog on the same
// display meanwhile.
HWND WaitForProcessDialog(DWORD processId, int ms);

// A pagefile-backed file mapping holding an image, released with the object.
class TestMapping {
public:
    // Holds a copy of the image.
    TestMapping(const Image &image, bool writable);
    // Holds zeros, committed only where written: images far larger than the
    // address space cost nothing until their rows are used.
    TestMapping(int32_t width, int32_t height, int32_t channels, bool writable);
    ~TestMapping();
    TestMapping(const TestMapping &) = delete;
    TestMapping &operator=(const TestMapping &) = delete;

    const MappedImage &Mapped() const { return image_; }
    // Rows top .. bottom - 1 as an image of that many rows.
    Image ReadRows(int32_t top, int32_t bottom) const;
    Image Read() const { return ReadRows(0, image_.height); }
    void WriteRows(int32_t top, const Image &rows);

private:
    MappedImage image_;
};

// Runs the filter in-process as a job does: the source, a destination that
// starts as a copy of it and the mask in mappings.  *output is the
// destination afterwards (also after a failure: the area as the run left it).
bool RunOnImages(HostSession *session, RunRequest request, const Image &source, const Image *mask,
                 Image *output, RunResult *result);

// A fresh folder under the system's temporary folder, removed with its files
// when the object goes.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string &Path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

// The module the build made, and the host program.
std::string BuiltModulePath();
std::string HostProgramPath();

bool WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> ReadBytes(const std::string &path);

struct ProcessResult {
    int exitCode = -1;
    std::string out, err;
};
// Runs the host program with the arguments (UTF-8), waiting for it to end.
ProcessResult RunHost(const std::vector<std::string> &args);
