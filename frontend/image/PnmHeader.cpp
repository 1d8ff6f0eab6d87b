/*
 * Parses the start of a Netpbm file, kinds P1 to P6, checks that its raster holds the declared
 * rows, and rebuilds the file with a header free of comments. ReadPnmHeader comes first: the other
 * two functions rely on the kind, the sizes and the raster's offset it fills in, and PnmIsWhole
 * divides by a row size that is nonzero only because a zero width was refused. All reading goes
 * through pread, so the descriptor's own offset stays where it was.
 */
#include "image/PnmHeader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The header's bytes, read one by one from a buffer of its start.
struct HeaderBytes {
    // Only a reference: the buffer must outlive this reader.
    const std::vector<uint8_t> &data;
    size_t at = 2;
    bool comments = false;

    // Bytes are unsigned, so -1 can only mean the end of the buffer.
    int Peek() const { return at < data.size() ? data[at] : -1; }

    // Passes whitespace and comments, which run from '#' to the line's end.
    void SkipSpace() {
        for (;;) {
            const int c = Peek();
            if (c == '#') {
                comments = true;
                // Stops on the line's end, which the next turn of the outer loop passes as
                // whitespace.
                while (Peek() != -1 && Peek() != '\n' && Peek() != '\r')
                    ++at;
            } else if (c != -1 && IsSpace(c)) {
                ++at;
            } else {
                return;
            }
        }
    }

    // Leaves `at` on the byte right after the last digit, which the check of the header's end
    // depends on. No digits at all is a failure.
    bool Number(uint32_t *value) {
        SkipSpace();
        uint64_t v = 0;
        size_t digits = 0;
        for (int c; (c = Peek()) >= '0' && c <= '9'; ++at, ++digits) {
            v = v * 10 + (uint64_t)(c - '0');
            // Tested after each digit, so the 64-bit sum cannot wrap: 4294967295 passes,
            // 4294967296 fails.
            if (v > 0xffffffffu)
                return false;
        }
        *value = (uint32_t)v;
        return digits > 0;
    }
};

// The header of any Netpbm file fits in this much (comments and all).
const size_t kHeaderBytes = 64 * 1024;

// Returns fewer bytes than asked at the end of the file or on a read error, without telling the
// two apart; callers go by the size.
std::vector<uint8_t> ReadAt(int fd, off_t offset, size_t size) {
    std::vector<uint8_t> bytes(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = pread(fd, bytes.data() + got, size - got, offset + (off_t)got);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    bytes.resize(got);
    return bytes;
}

// The samples an ASCII raster holds: numbers, or for P1 single digits,
// which need no space between them.
uint64_t AsciiSamples(int fd, const PnmHeader &header) {
    uint64_t count = 0;
    // Both states live outside the chunk loop, so a number or comment split between two chunks is
    // still taken as one.
    bool inNumber = false, inComment = false;
    const size_t kChunk = 1 << 20;
    for (off_t offset = (off_t)header.rasterStart;; offset += (off_t)kChunk) {
        const std::vector<uint8_t> bytes = ReadAt(fd, offset, kChunk);
        for (uint8_t c : bytes) {
            if (inComment) {
                inComment = c != '\n' && c != '\r';
                continue;
            }
            if (c == '#') {
                inComment = true;
                inNumber = false;
            } else if (c >= '0' && c <= '9') {
                // "101" counts as three samples in a P1 file but as one in P2 or P3.
                if (header.kind == '1' || !inNumber)
                    ++count;
                inNumber = true;
            } else {
                inNumber = false;
            }
        }
        // A short chunk is the last; a raster of exactly one chunk ends on the empty read after
        // it.
        if (bytes.size() < kChunk)
            return count;
    }
}

}  // namespace

bool ReadPnmHeader(int fd, PnmHeader *header, std::string *reason) {
    const std::vector<uint8_t> data = ReadAt(fd, 0, kHeaderBytes);
    if (data.size() < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '6') {
        *reason = "not a PBM, PGM or PPM file";
        return false;
    }
    HeaderBytes bytes{data};
    header->kind = (char)data[1];
    header->channels = header->kind == '3' || header->kind == '6' ? 3 : 1;
    const bool bitmap = header->kind == '1' || header->kind == '4';
    // Bitmaps carry no maxval in their header, so this value stands for them.
    header->maxval = 1;
    if (!bytes.Number(&header->width) || !bytes.Number(&header->height) ||
        (!bitmap && !bytes.Number(&header->maxval))) {
        *reason = "its header does not give the image's size and depth";
        return false;
    }
    if (header->width == 0 || header->height == 0 || header->maxval == 0 || header->maxval > 65535) {
        *reason = "its header gives a size or depth out of range";
        return false;
    }
    // One whitespace character ends the header.
    if (bytes.Peek() == -1 || !IsSpace(bytes.Peek())) {
        *reason = "its header does not end where the format says";
        return false;
    }
    // For "P6\n3 2\n255\n" the last number ends at offset 10, so the raster starts at 11.
    header->rasterStart = bytes.at + 1;
    header->comments = bytes.comments;
    return true;
}

bool PnmIsWhole(int fd, const PnmHeader &header, std::string *reason) {
    const uint64_t rowSamples = (uint64_t)header.width * (uint64_t)header.channels;
    uint64_t rows = 0;
    if (header.kind <= '3') {
        rows = AsciiSamples(fd, header) / rowSamples;
    } else {
        struct stat st;
        // Without a size nothing shows that rows are missing, so the file passes.
        if (fstat(fd, &st) != 0)
            return true;
        const uint64_t raster =
            (uint64_t)st.st_size > header.rasterStart ? (uint64_t)st.st_size - header.rasterStart : 0;
        const uint64_t rowBytes = header.kind == '4' ? (header.width + 7) / 8
                                                     : rowSamples * (header.maxval > 255 ? 2 : 1);
        // Rounds down, so a partial row does not count: P6 of width 100 and maxval 65535 has
        // 600-byte rows, and 1500 bytes hold 2.
        rows = raster / rowBytes;
    }
    if (rows >= header.height)
        return true;
    *reason = "cut off: it holds " + std::to_string(rows) + " of the " +
              std::to_string(header.height) + " rows its header declares";
    return false;
}

std::vector<uint8_t> PlainPnm(int fd, const PnmHeader &header) {
    std::string plain = std::string("P") + header.kind + "\n" + std::to_string(header.width) + " " +
                        std::to_string(header.height) + "\n";
    if (header.kind != '1' && header.kind != '4')
        plain += std::to_string(header.maxval) + "\n";
    struct stat st;
    const size_t size = fstat(fd, &st) == 0 ? (size_t)st.st_size : 0;
    std::vector<uint8_t> bytes(plain.begin(), plain.end());
    // Keeps the unsigned subtraction below from wrapping; with no raster, or when fstat fails, the
    // result is the header alone.
    if (size > header.rasterStart) {
        const std::vector<uint8_t> raster =
            ReadAt(fd, (off_t)header.rasterStart, size - header.rasterStart);
        bytes.insert(bytes.end(), raster.begin(), raster.end());
    }
    return bytes;
}
