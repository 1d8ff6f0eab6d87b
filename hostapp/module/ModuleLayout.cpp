// Offsets of the module headers (all little-endian):
//
//   0     DOS header, 64 bytes: "MZ" at 0, the offset of the PE header at 60
//   pe    "PE\0\0"
//   pe+4  file header, 20 bytes: section count at +2, optional header size at +16
//   ...   optional header, then the section table: 40 bytes per section, its
//         raw data size at +16 and the data's file offset at +20
#include "module/ModuleLayout.h"

#include <string.h>

namespace {

const size_t kDosHeaderSize = 64;
const size_t kPeOffsetField = 60;
const size_t kFileHeaderSize = 20;
const size_t kSectionHeaderSize = 40;

uint32_t ReadU16(const uint8_t *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }
uint32_t ReadU32(const uint8_t *p) { return ReadU16(p) | (ReadU16(p + 2) << 16); }

// A section's name for a message: up to 8 bytes, ended by a NUL; bytes
// other than printable ASCII as \xNN.
std::string SectionName(const uint8_t *section) {
    static const char hex[] = "0123456789ABCDEF";
    std::string name;
    for (int i = 0; i < 8 && section[i] != 0; ++i) {
        const uint8_t c = section[i];
        if (c >= 0x20 && c < 0x7f) {
            name += (char)c;
        } else {
            name += "\\x";
            name += hex[c >> 4];
            name += hex[c & 15];
        }
    }
    return name;
}

}  // namespace

bool CheckModuleLayout(const uint8_t *bytes, size_t size, std::string *error) {
    if (size < kDosHeaderSize) {
        *error = "not a Windows module: the file has only " + std::to_string(size) + " bytes";
        return false;
    }
    const size_t pe = ReadU32(bytes + kPeOffsetField);
    if (bytes[0] != 'M' || bytes[1] != 'Z' || pe > size || size - pe < 4 + kFileHeaderSize ||
        memcmp(bytes + pe, "PE\0\0", 4) != 0) {
        *error = "not a Windows module (no valid module headers)";
        return false;
    }
    const uint8_t *header = bytes + pe + 4;
    const size_t sectionCount = ReadU16(header + 2);
    const size_t sections = pe + 4 + kFileHeaderSize + ReadU16(header + 16);
    const size_t tableSize = sectionCount * kSectionHeaderSize;
    if (sections > size || size - sections < tableSize) {
        *error = "the file is truncated inside its section table";
        return false;
    }
    for (size_t i = 0; i < sectionCount; ++i) {
        const uint8_t *section = bytes + sections + i * kSectionHeaderSize;
        const uint32_t rawSize = ReadU32(section + 16);
        const uint64_t end = (uint64_t)ReadU32(section + 20) + rawSize;
        if (rawSize && end > size) {
            *error = "the file is truncated: its section " + SectionName(section) +
                     " needs bytes up to " + std::to_string(end) + ", the file has " +
                     std::to_string(size);
            return false;
        }
    }
    return true;
}
