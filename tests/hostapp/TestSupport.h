// Shared helpers of the host application's tests: a temporary folder per
// test, PNG fixtures, the built module and host program, and running the
// host program as a separate process.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "Image.h"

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

Image MakeImage(int32_t width, int32_t height, int32_t channels, uint32_t seed);
void SavePng(const Image &image, const std::string &path);

struct ProcessResult {
    int exitCode = -1;
    std::string out, err;
};
// Runs the host program with the arguments (UTF-8) and the extra environment
// entries ("NAME=value"), waiting for it to end.
ProcessResult RunHost(const std::vector<std::string> &args,
                      const std::vector<std::string> &environment = {});
