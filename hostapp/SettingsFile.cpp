/*
 * Wraps a settings block in an 8-byte header and takes it off again. The header is four magic
 * bytes, then the version and the block size as 16-bit little-endian numbers. FormatSettingsFile
 * writes exactly the layout that ParseSettingsFile demands, so the two must change together.
 */
#include "SettingsFile.h"

#include <string.h>

#include "FilterRun.h"

namespace {

const char kMagic[4] = {'W', 'V', 'R', 'S'};
const uint16_t kVersion = 1;
const size_t kHeaderSize = 8;

}  // namespace

SettingsLoad ParseSettingsFile(const std::vector<uint8_t> &bytes, const std::string &source,
                               std::vector<uint8_t> *block, std::string *error) {
    block->clear();
    // The exact length is tested first, which makes the header reads below it valid and refuses
    // both short files and trailing bytes. On a mismatch block stays empty.
    if (bytes.size() != kHeaderSize + kSettingsBlockSize || memcmp(bytes.data(), kMagic, 4) != 0 ||
        (bytes[4] | (bytes[5] << 8)) != kVersion ||
        (size_t)(bytes[6] | (bytes[7] << 8)) != (size_t)kSettingsBlockSize) {
        *error = source + ": not a settings file of this version; it is ignored";
        return kSettingsDamaged;
    }
    block->assign(bytes.begin() + kHeaderSize, bytes.end());
    return kSettingsLoaded;
}

bool FormatSettingsFile(const std::vector<uint8_t> &block, std::vector<uint8_t> *bytes,
                        std::string *error) {
    if (block.size() != (size_t)kSettingsBlockSize) {
        *error = "the settings block has " + std::to_string(block.size()) + " bytes, not 408";
        return false;
    }
    bytes->assign(kMagic, kMagic + 4);
    // Low byte first, so version 1 is stored as 01 00.
    bytes->push_back(kVersion & 0xff);
    bytes->push_back(kVersion >> 8);
    bytes->push_back(kSettingsBlockSize & 0xff);
    bytes->push_back(kSettingsBlockSize >> 8);
    bytes->insert(bytes->end(), block.begin(), block.end());
    return true;
}
