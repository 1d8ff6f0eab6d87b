/*
 * Frames PNG chunks in memory and sends bytes to a file descriptor. Head only fills a buffer with
 * the signature, IHDR and metadata chunks, so its caller has to get those bytes out before the
 * first IDAT chunk. The zlib stream comes to IdatWriter in pieces of any size and leaves as a
 * chunk whenever its one buffer fills. Nothing flushes a partly filled buffer on destruction, so
 * Flush must be called before WriteEnd. Failures return false, with the reason in *error.
 */
#include "image/PngChunks.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>

#include "TextRules.h"

namespace pngwrite {

namespace {

const size_t kIdatBytes = 1 << 20;      // the largest IDAT chunk written
const uint32_t kChunkMax = 0x7fffffff;  // a PNG chunk's largest length

void AppendU32(std::vector<uint8_t> &out, uint32_t v) {
    uint8_t b[4];
    PutU32(b, v);
    out.insert(out.end(), b, b + 4);
}

// The CRC of a chunk covers its type and data; `typeAndData` starts with the type.
uint32_t ChunkCrc(const uint8_t *typeAndData, size_t n) {
    uLong crc = crc32(0, nullptr, 0);
    for (size_t at = 0; at < n; at += kPiece)
        crc = crc32(crc, typeAndData + at, (uInt)std::min(kPiece, n - at));
    return (uint32_t)crc;
}

// Reads exactly four bytes from `type`. The length field counts the data alone, not the type or
// CRC. Data that is too large leaves `out` untouched.
bool AppendChunk(std::vector<uint8_t> &out, const char *type, const std::vector<uint8_t> &data,
                 const char *what, std::string *error) {
    if (data.size() > kChunkMax) {
        *error = std::string(what) + " is too large for a PNG chunk";
        return false;
    }
    AppendU32(out, (uint32_t)data.size());
    // An index, not a pointer: the inserts below may move the buffer. It skips the length, which
    // the CRC leaves out.
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    AppendU32(out, ChunkCrc(out.data() + start, out.size() - start));
    return true;
}

std::vector<uint8_t> Bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

bool IsAscii(const std::string &s) {
    // Without the cast, a signed char of 0x80 or more would be negative and pass the test.
    return std::all_of(s.begin(), s.end(), [](char c) { return (uint8_t)c < 0x80; });
}

// An iTXt chunk's data: keyword, uncompressed, no language, no translation.
std::vector<uint8_t> InternationalText(const std::string &key, const std::string &text) {
    std::vector<uint8_t> data = Bytes(key);
    const uint8_t fields[] = {0, 0, 0, 0, 0};  // NUL, flag, method, language NUL, translation NUL
    data.insert(data.end(), fields, fields + 5);
    data.insert(data.end(), text.begin(), text.end());
    return data;
}

bool AppendText(std::vector<uint8_t> &out, const std::string &key, const std::string &given,
                std::string *error) {
    if (!IsPngKeyword(key)) {
        *error = "the text key \"" + key + "\" is not a PNG keyword (1 to 79 printable Latin-1 characters)";
        return false;
    }
    // A NUL may not appear in the text, so the value ends at the first one; with none, find gives
    // npos and substr keeps it all.
    const std::string value = given.substr(0, given.find('\0'));
    // ASCII reads the same in Latin-1 and UTF-8, so it takes the simpler tEXt. The bytes C3 A9 go
    // out as iTXt, while a lone E9 is not UTF-8 and goes unchanged into tEXt, which readers take
    // as Latin-1.
    if (!IsAscii(value) && IsUtf8(value))
        return AppendChunk(out, "iTXt", InternationalText(key, value), "a text value", error);
    std::vector<uint8_t> data = Bytes(key);
    data.push_back(0);
    data.insert(data.end(), value.begin(), value.end());
    return AppendChunk(out, "tEXt", data, "a text value", error);
}

bool AppendIcc(std::vector<uint8_t> &out, const std::vector<uint8_t> &icc, std::string *error) {
    // The worst-case size, so compress2 has room enough; it then sets `size` to the length really
    // used, and the second resize trims to that.
    uLongf size = compressBound((uLong)icc.size());
    std::vector<uint8_t> data = {'i', 'c', 'c', 0, 0};  // name, NUL, method 0 (deflate)
    data.resize(5 + size);
    if (compress2(data.data() + 5, &size, icc.data(), (uLong)icc.size(), 9) != Z_OK) {
        *error = "could not compress the ICC profile";
        return false;
    }
    data.resize(5 + size);
    return AppendChunk(out, "iCCP", data, "the ICC profile", error);
}

uint32_t PerMetre(double perMillimetre) {
    // Clamped before the cast, since converting a double out of range is undefined. 11.811 per
    // millimetre gives 11811; 0.0001 rounds to 0 and is raised to 1.
    return (uint32_t)std::min<double>(kChunkMax, std::max(1.0, std::round(perMillimetre * 1000)));
}

void AppendPhys(std::vector<uint8_t> &out, uint32_t x, uint32_t y, uint8_t unit) {
    std::vector<uint8_t> data;
    AppendU32(data, x);
    AppendU32(data, y);
    data.push_back(unit);
    std::string unused;
    // Nine bytes of data cannot exceed the chunk limit, so the result is ignored.
    AppendChunk(out, "pHYs", data, "", &unused);
}

bool IsAncillaryType(const std::string &type) {
    // A lower-case first letter marks a chunk as ancillary, and the third must be upper case.
    // Comparing with 'Z' is enough there because all four are known to be letters by then: "prVt"
    // passes, "IDAT" does not.
    return type.size() == 4 && std::all_of(type.begin(), type.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
           }) && type[0] >= 'a' && type[2] <= 'Z';
}

bool AppendGiven(std::vector<uint8_t> &out, const PngMetadata &meta, std::string *error) {
    for (const auto &chunk : meta.chunks) {
        if (!IsAncillaryType(chunk.first)) {
            *error = "\"" + chunk.first + "\" is not an ancillary PNG chunk type";
            return false;
        }
        if (!AppendChunk(out, chunk.first.c_str(), chunk.second, "a chunk", error))
            return false;
    }
    return true;
}

bool AppendMetadata(std::vector<uint8_t> &out, const PngMetadata &meta, std::string *error) {
    if (!meta.icc.empty() && !AppendIcc(out, meta.icc, error))
        return false;
    // Given values go out unchanged and win over xres and yres, which count only when both are
    // positive.
    if (meta.physAsGiven)
        AppendPhys(out, meta.physX, meta.physY, meta.physUnit);
    else if (meta.xres > 0 && meta.yres > 0)
        AppendPhys(out, PerMetre(meta.xres), PerMetre(meta.yres), 1);  // the unit is the metre
    static const uint8_t kExifHeader[6] = {'E', 'x', 'i', 'f', 0, 0};
    // PNG's eXIf data starts at the TIFF header, so the prefix JPEG files put before it is
    // dropped. Six bytes of prefix alone leave nothing, and no chunk is written.
    const bool headed = meta.exif.size() >= 6 && std::equal(kExifHeader, kExifHeader + 6, meta.exif.begin());
    const std::vector<uint8_t> exif(meta.exif.begin() + (headed ? 6 : 0), meta.exif.end());
    if (!exif.empty() && !AppendChunk(out, "eXIf", exif, "the EXIF data", error))
        return false;
    if (!meta.xmp.empty() &&
        !AppendChunk(out, "iTXt", InternationalText("XML:com.adobe.xmp", meta.xmp), "the XMP packet", error))
        return false;
    for (const auto &kv : meta.text)
        if (!AppendText(out, kv.first, kv.second, error))
            return false;
    return AppendGiven(out, meta, error);
}

}  // namespace

bool WriteAll(int fd, const uint8_t *data, size_t n, std::string *error) {
    while (n > 0) {
        const ssize_t wrote = write(fd, data, std::min(n, kPiece));
        if (wrote < 0) {
            // Interrupted before any byte was taken, so the same piece is tried again.
            if (errno == EINTR)
                continue;
            *error = strerror(errno);
            return false;
        }
        // Without this, a write that takes nothing would loop forever.
        if (wrote == 0) {
            *error = "the output takes no more bytes";
            return false;
        }
        data += wrote;
        n -= (size_t)wrote;
    }
    return true;
}

void PutU32(uint8_t *at, uint32_t v) {
    at[0] = (uint8_t)(v >> 24);
    at[1] = (uint8_t)(v >> 16);
    at[2] = (uint8_t)(v >> 8);
    at[3] = (uint8_t)v;
}

IdatWriter::IdatWriter(int fd) : fd_(fd), chunk_(8 + kIdatBytes + 4) {
    // Set once: Flush rewrites only the length before it and the CRC after the data.
    memcpy(chunk_.data() + 4, "IDAT", 4);
}

bool IdatWriter::Append(const uint8_t *data, size_t n, std::string *error) {
    while (n > 0) {
        // Never zero, as a full buffer is flushed at once. With 1048570 bytes held, 10 more split
        // into 6 that complete the chunk and 4 that start the next.
        const size_t take = std::min(n, kIdatBytes - used_);
        memcpy(chunk_.data() + 8 + used_, data, take);
        used_ += take;
        data += take;
        n -= take;
        if (used_ == kIdatBytes && !Flush(error))
            return false;
    }
    return true;
}

bool IdatWriter::Flush(std::string *error) {
    // After an exact fill nothing is held, and no empty chunk is written.
    if (used_ == 0)
        return true;
    PutU32(chunk_.data(), (uint32_t)used_);
    PutU32(chunk_.data() + 8 + used_, ChunkCrc(chunk_.data() + 4, 4 + used_));
    const size_t size = 8 + used_ + 4;
    // Cleared before the write, so `size` is worked out first; data whose write fails is not kept
    // for another try.
    used_ = 0;
    return WriteAll(fd_, chunk_.data(), size, error);
}

bool Head(const Layout &L, const PngMetadata &meta, std::vector<uint8_t> *out, std::string *error) {
    static const uint8_t kSignature[8] = {137, 'P', 'N', 'G', '\r', '\n', 26, '\n'};
    static const uint8_t kColourType[5] = {0, 0, 4, 2, 6};  // by channels: grey, grey+alpha, RGB, RGBA
    out->assign(kSignature, kSignature + 8);
    std::vector<uint8_t> header;
    AppendU32(header, (uint32_t)L.width);
    AppendU32(header, (uint32_t)L.height);
    const uint8_t rest[5] = {8, kColourType[L.channels], 0, 0, 0};  // depth, type, deflate, filters, no interlace
    header.insert(header.end(), rest, rest + 5);
    // IHDR has to be the first chunk. On failure `out` holds whatever was appended so far.
    return AppendChunk(*out, "IHDR", header, "", error) && AppendMetadata(*out, meta, error);
}


bool WriteEnd(int fd, std::string *error) {
    // IEND has no data, so its length and CRC are constants.
    static const uint8_t kEnd[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    return WriteAll(fd, kEnd, sizeof kEnd, error);
}

}  // namespace pngwrite
