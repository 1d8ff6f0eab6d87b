// Offsets of the module headers (all little-endian):
//
//   0     DOS header, 64 bytes: "MZ" at 0, the offset of the PE header at 60
//   pe    "PE\0\0"
//   pe+4  file header, 20 bytes: section count at +2, optional header size at +16
//   ...   optional header, then the section table: 40 bytes per section, its
//         raw data size at +16 and the data's file offset at +20
#include "ModuleLayout.h"

#include <string.h>

namespace {

const size_t kDosHeaderSize = 64;
const size_t kPeOffsetField = 60;
const size_t kFileHeaderSize = 20;
const size_t kSectionHeaderSize = 40;

uint32_t ReadU16(const uint8_t *p) { return (uint32_t)p[0] | ((uint32_t)p[1] << 8); }
uint32_t ReadU32(const uint8_t *p) { return ReadU16(p) | (ReadU16(p + 2) << 16); }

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
            char name[9] = {};
            memcpy(name, section, 8);
            *error = "the file is truncated: its section " + std::string(name) +
                     " needs bytes up to " + std::to_string(end) + ", the file has " +
                     std::to_string(size);
            return false;
        }
    }
    return true;
}
