// The settings file's format: the header and the block, checked and written
// from bytes.  Reads and writes no files (SettingsFileIo.cpp does), so the
// same code serves the host and the native checks of the format.
#include "waver/SettingsFile.h"

#include <string.h>

#include "curve/CurveParams.h"

namespace {

const char kMagic[4] = {'W', 'V', 'R', 'S'};
const uint16_t kVersion = 1;
const size_t kHeaderSize = 8;
const size_t kBlockSize = sizeof(CurveParams);  // the filter's settings block, 408 bytes
static_assert(kHeaderSize + kBlockSize == kSettingsFileSize, "header and block");

}  // namespace

SettingsLoad ParseSettingsFile(const std::vector<uint8_t> &bytes, const std::string &source,
                               std::vector<uint8_t> *block, std::string *error) {
    block->clear();
    if (bytes.size() != kSettingsFileSize || memcmp(bytes.data(), kMagic, 4) != 0 ||
        (bytes[4] | (bytes[5] << 8)) != kVersion || (size_t)(bytes[6] | (bytes[7] << 8)) != kBlockSize) {
        *error = source + ": not a settings file of this version; it is ignored";
        return kSettingsDamaged;
    }
    block->assign(bytes.begin() + kHeaderSize, bytes.end());
    return kSettingsLoaded;
}

bool FormatSettingsFile(const std::vector<uint8_t> &block, std::vector<uint8_t> *bytes,
                        std::string *error) {
    if (block.size() != kBlockSize) {
        *error = "the settings block has " + std::to_string(block.size()) + " bytes, not " +
                 std::to_string(kBlockSize);
        return false;
    }
    bytes->assign(kMagic, kMagic + 4);
    bytes->push_back(kVersion & 0xff);
    bytes->push_back(kVersion >> 8);
    bytes->push_back(kBlockSize & 0xff);
    bytes->push_back(kBlockSize >> 8);
    bytes->insert(bytes->end(), block.begin(), block.end());
    return true;
}
