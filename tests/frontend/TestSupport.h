// Shared helpers of the front end's tests: a temporary folder, generated
// images, and reading files back.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <vips/vips8>

struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;
    std::string File(const std::string &name) const { return path + "/" + name; }
};

// A deterministic image of smooth content and noise, 8-bit.
vips::VImage MakeTestImage(int width, int height, int bands, uint32_t seed);
// Its packed pixels.
std::vector<uint8_t> PixelsOf(const vips::VImage &image);

std::vector<uint8_t> ReadFileBytes(const std::string &path);
void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes);
// The names in a folder, "." and ".." left out.
std::vector<std::string> FolderEntries(const std::string &path);
