#include "TestSupport.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

TempDir::TempDir() {
    char name[] = "/tmp/waver-frontend-test-XXXXXX";
    path = mkdtemp(name);
}

TempDir::~TempDir() {
    const std::string command = "rm -rf '" + path + "'";
    if (system(command.c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", path.c_str());
}

vips::VImage MakeTestImage(int width, int height, int bands, uint32_t seed) {
    std::vector<uint8_t> pixels((size_t)width * height * bands);
    uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int b = 0; b < bands; ++b) {
                state = state * 1664525u + 1013904223u;
                const int smooth = (x * 255 / (width > 1 ? width - 1 : 1) + y * 3 + b * 60) & 255;
                pixels[((size_t)y * width + x) * bands + b] =
                    (uint8_t)((smooth + (int)(state >> 29)) & 255);
            }
    vips::VImage image = vips::VImage::new_from_memory(pixels.data(), pixels.size(), width, height,
                                                      bands, VIPS_FORMAT_UCHAR);
    return image
        .copy(vips::VImage::option()->set(
            "interpretation", bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB))
        .copy_memory();
}

std::vector<uint8_t> PixelsOf(const vips::VImage &image) {
    size_t size = 0;
    void *data = image.write_to_memory(&size);
    std::vector<uint8_t> pixels((uint8_t *)data, (uint8_t *)data + size);
    g_free(data);
    return pixels;
}

std::vector<uint8_t> ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

std::vector<std::string> FolderEntries(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *dir = opendir(path.c_str())) {
        while (struct dirent *e = readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(dir);
    }
    return names;
}
