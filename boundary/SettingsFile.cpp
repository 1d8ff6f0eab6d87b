/*
 * Wraps a settings block in an 8-byte header and takes it out again. FormatSettingsFile writes the
 * four mark bytes, the version, the block's length and the block; ParseSettingsFile accepts only
 * that layout.
 */
#include "SettingsFile.h"

#include <string.h>

namespace {

const char kMagic[4] = {'W', 'V', 'R', 'S'};
const uint16_t kVersion = 1;
const size_t kHeaderBytes = 8;

}  // namespace

bool HasSettingsMark(const std::vector<uint8_t> &bytes) {
    return bytes.size() >= 4 && memcmp(bytes.data(), kMagic, 4) == 0;
}

SettingsLoad ParseSettingsFile(const std::vector<uint8_t> &bytes, const std::string &source,
                               std::vector<uint8_t> *block, std::string *error) {
    block->clear();
    // The order matters: the size is settled before bytes 4 to 7 are read. Both numbers are stored
    // low byte first.
    if (!HasSettingsMark(bytes) || bytes.size() != kSettingsFileBytes ||
        (bytes[4] | (bytes[5] << 8)) != kVersion ||
        (size_t)(bytes[6] | (bytes[7] << 8)) != kSettingsBlockBytes) {
        *error = source + ": not a settings file of this version; it is ignored";
        return kSettingsDamaged;
    }
    block->assign(bytes.begin() + kHeaderBytes, bytes.end());
    return kSettingsLoaded;
}

bool FormatSettingsFile(const std::vector<uint8_t> &block, std::vector<uint8_t> *bytes,
                        std::string *error) {
    if (block.size() != kSettingsBlockBytes) {
        *error = "the settings block has " + std::to_string(block.size()) + " bytes, not " +
                 std::to_string(kSettingsBlockBytes);
        return false;
    }
    bytes->assign(kMagic, kMagic + 4);
    bytes->push_back(kVersion & 0xff);
    bytes->push_back(kVersion >> 8);
    // 408 is 0x198, so the bytes are 0x98 and 0x01, whatever the machine's byte order.
    bytes->push_back(kSettingsBlockBytes & 0xff);
    bytes->push_back(kSettingsBlockBytes >> 8);
    bytes->insert(bytes->end(), block.begin(), block.end());
    return true;
}
