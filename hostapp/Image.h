// Images as the host holds them: 8 bits per sample, the samples of a pixel
// interleaved (grey; grey, alpha; red, green, blue; red, green, blue, alpha),
// rows packed top to bottom.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

// An allocator that leaves new bytes uninitialised: an image buffer is
// filled right after it is sized, so zeroing it first would only add a pass
// over the whole image.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        typedef UninitializedAllocator<U> other;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U> &) {}
    template <class U>
    void construct(U *p) {
        ::new ((void *)p) U;
    }
    template <class U, class... Args>
    void construct(U *p, Args &&...args) {
        ::new ((void *)p) U(std::forward<Args>(args)...);
    }
};
typedef std::vector<uint8_t, UninitializedAllocator<uint8_t>> PixelBuffer;

struct Image {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;           // 1 to 4; alpha is last when present (2 and 4)
    PixelBuffer pixels;             // height rows of width * channels bytes

    int32_t RowBytes() const { return width * channels; }
    uint8_t *Row(int32_t y) { return pixels.data() + (size_t)y * RowBytes(); }
    const uint8_t *Row(int32_t y) const { return pixels.data() + (size_t)y * RowBytes(); }
};

// The largest width and height the filter interface can address (its
// rectangles are 16-bit).
static const int32_t kMaxImageSide = 32767;

// Decodes an 8-bit PNG (grey, grey+alpha, RGB, RGBA; palettes are expanded).
// 16-bit PNGs, other formats, images over kMaxImageSide and damaged or
// truncated files are refused; `source` names the file in messages.
bool DecodePng(const std::vector<uint8_t> &bytes, const std::string &source, Image *image,
               std::string *error);
bool LoadPng(const std::string &path, Image *image, std::string *error);

// Loads a selection mask: the PNG's grey level (colour converted to grey),
// which must have the given size.
bool LoadMask(const std::string &path, int32_t width, int32_t height, Image *mask,
              std::string *error);

bool EncodePng(const Image &image, std::vector<uint8_t> *bytes);
