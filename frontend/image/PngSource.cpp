#include "image/PngSource.h"

#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "TextRules.h"

namespace {

const uint32_t kChunkMax = 0x7fffffff;         // a PNG chunk's largest length
const size_t kKeptBytes = 64u << 20;           // the most chunk data kept from one file
const size_t kMostChunks = 100000;             // chunks looked at, to bound the reads

uint32_t U32(const uint8_t *b) {
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

bool ReadAt(int fd, off_t at, size_t n, uint8_t *out) {
    while (n > 0) {
        const ssize_t got = pread(fd, out, n, at);
        if (got <= 0)
            return false;
        out += got;
        at += got;
        n -= (size_t)got;
    }
    return true;
}

// The chunks kept from the source, as they are or adapted to the output.
bool Kept(const std::string &type) {
    static const char *const kTypes[] = {"gAMA", "cHRM", "sRGB", "sBIT", "bKGD", "tIME",
                                         "tEXt", "zTXt", "iTXt"};
    for (const char *t : kTypes)
        if (type == t)
            return true;
    return false;
}

// A text chunk starts with a PNG keyword and its NUL; the XMP packet's
// chunk is left to the XMP the library read.
bool GoodText(const std::string &type, const std::vector<uint8_t> &data) {
    const auto nul = std::find(data.begin(), data.end(), 0);
    if (nul == data.end())
        return false;
    const std::string key(data.begin(), nul);
    if (!IsPngKeyword(key) || key == "XML:com.adobe.xmp")
        return false;
    if (type != "iTXt")
        return true;
    // iTXt: flag, method, language NUL, translated keyword NUL, text.
    const size_t fields = (size_t)(nul - data.begin()) + 1 + 2;
    return fields <= data.size() && std::count(data.begin() + (long)fields, data.end(), 0) >= 2;
}

void Keep(const std::string &type, std::vector<uint8_t> data, PngSource *source) {
    if (type == "IHDR" && data.size() == 13) {
        source->depth = data[8];
        source->colourType = data[9];
    } else if (type == "PLTE" && data.size() % 3 == 0) {
        source->palette = data;
    } else if (type == "pHYs" && data.size() == 9 && data[8] <= 1) {
        source->hasPhys = U32(&data[0]) > 0 && U32(&data[4]) > 0;
        source->physX = U32(&data[0]);
        source->physY = U32(&data[4]);
        source->physUnit = data[8];
    } else if (type == "acTL" && data.size() == 8) {
        source->frames = U32(&data[0]);
    } else if (type == "eXIf") {
        source->exif = std::move(data);
    } else if (Kept(type) && (type[1] != 'T' || GoodText(type, data))) {
        source->chunks.emplace_back(type, std::move(data));
    }
}

}  // namespace

bool ReadPngSource(int fd, off_t size, PngSource *source) {
    static const uint8_t kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    uint8_t head[8];
    if (size < 8 || !ReadAt(fd, 0, 8, head) || memcmp(head, kSignature, 8) != 0)
        return false;
    size_t kept = 0;
    off_t at = 8;
    bool seenData = false;
    for (size_t n = 0; n < kMostChunks && at + 12 <= size; ++n) {
        if (!ReadAt(fd, at, 8, head))
            break;
        const uint32_t length = U32(head);
        const std::string type((const char *)head + 4, 4);
        if (length > kChunkMax || (off_t)length > size - at - 12 || type == "IEND")
            break;
        if (type == "IDAT")
            seenData = true;
        if (type == "fcTL" && !seenData)
            source->stillIsFrame = true;
        const bool wanted = type == "IHDR" || type == "PLTE" || type == "pHYs" || type == "eXIf" ||
                            type == "acTL" || Kept(type);
        if (wanted && kept + length <= kKeptBytes) {
            // Type and data, as the CRC covers them.
            std::vector<uint8_t> typed(4 + (size_t)length + 4);
            if (!ReadAt(fd, at + 4, typed.size(), typed.data()))
                break;
            const uLong crc = crc32(0, typed.data(), (uInt)(4 + length));
            if (crc == U32(&typed[4 + length])) {
                kept += length;
                Keep(type, std::vector<uint8_t>(typed.begin() + 4, typed.begin() + 4 + length), source);
            }
        }
        at += 12 + (off_t)length;
    }
    return true;
}

namespace {

// A sample of the source's depth at 8 bits, as the decoder brought it.
uint8_t EightBits(uint32_t v, int depth) {
    if (depth == 16)
        return (uint8_t)(v >> 8);
    if (depth < 8)
        return (uint8_t)(v * 255 / ((1u << depth) - 1));
    return (uint8_t)v;
}

int ColourChannels(uint8_t colourType) { return colourType == 0 || colourType == 4 ? 1 : 3; }

// bKGD in the output's colour type and depth; empty when it cannot be.
std::vector<uint8_t> Background(const PngSource &s, const std::vector<uint8_t> &data, int colours) {
    std::vector<uint32_t> values;
    if (s.colourType == 3) {
        if (data.size() != 1 || (size_t)data[0] * 3 + 3 > s.palette.size())
            return {};
        for (int c = 0; c < 3; ++c)
            values.push_back(s.palette[(size_t)data[0] * 3 + c]);
    } else {
        if (data.size() != (size_t)(2 * ColourChannels(s.colourType)))
            return {};
        for (size_t i = 0; i < data.size(); i += 2)
            values.push_back(EightBits((uint32_t)data[i] << 8 | data[i + 1], s.depth));
    }
    if ((int)values.size() != colours)
        return {};
    std::vector<uint8_t> out;
    for (uint32_t v : values) {
        out.push_back(0);
        out.push_back((uint8_t)v);
    }
    return out;
}

// sBIT for the output's channels: colour from the source, alpha from its
// alpha channel or 8 where the decoder made one (from tRNS), none above 8.
std::vector<uint8_t> SignificantBits(const PngSource &s, const std::vector<uint8_t> &data,
                                     int channels) {
    const int colours = ColourChannels(s.colourType);
    const bool alpha = s.colourType == 4 || s.colourType == 6;
    if (data.size() != (size_t)(colours + (alpha ? 1 : 0)) || colours != (channels <= 2 ? 1 : 3))
        return {};
    std::vector<uint8_t> out(data.begin(), data.begin() + colours);
    if (channels == 2 || channels == 4)
        out.push_back(alpha ? data[(size_t)colours] : 8);
    for (uint8_t &b : out)
        b = std::min<uint8_t>(b, 8);
    return out;
}

}  // namespace

void AddPngSource(const PngSource &source, int channels, PngMetadata *meta) {
    meta->text.clear();
    const int colours = channels <= 2 ? 1 : 3;
    for (const auto &chunk : source.chunks) {
        std::vector<uint8_t> data = chunk.second;
        if (chunk.first == "bKGD")
            data = Background(source, data, colours);
        else if (chunk.first == "sBIT")
            data = SignificantBits(source, data, channels);
        if (!data.empty())
            meta->chunks.emplace_back(chunk.first, std::move(data));
    }
    meta->xres = meta->yres = 0;
    meta->physAsGiven = source.hasPhys;
    meta->physX = source.physX;
    meta->physY = source.physY;
    meta->physUnit = source.physUnit;
}
