// The PNG writer's chunks: the framing of every chunk, the header and the
// metadata before the pixels, the IDAT chunks that carry the zlib stream,
// and the end.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "image/PngRowFilter.h"
#include "image/PngWriter.h"

namespace pngwrite {

const size_t kPiece = 1 << 30;  // zlib counts bytes in 32 bits

// Writes all n bytes; false with the system's reason.
bool WriteAll(int fd, const uint8_t *data, size_t n, std::string *error);

// Big-endian, as PNG stores numbers.
void PutU32(uint8_t *at, uint32_t v);

// Writes the zlib stream as IDAT chunks of up to kIdatBytes each.
class IdatWriter {
  public:
    explicit IdatWriter(int fd);
    bool Append(const uint8_t *data, size_t n, std::string *error);
    // Writes what is held as a chunk.
    bool Flush(std::string *error);

  private:
    int fd_;
    std::vector<uint8_t> chunk_;  // length, type, data, CRC
    size_t used_ = 0;
};

// The signature, the header and the metadata: everything before the pixels.
bool Head(const Layout &L, const PngMetadata &meta, std::vector<uint8_t> *out, std::string *error);

// The IEND chunk.
bool WriteEnd(int fd, std::string *error);

}  // namespace pngwrite
