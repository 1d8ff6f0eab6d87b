#include "SettingsFile.h"

#include <windows.h>
#include <string.h>

#include "FileIo.h"
#include "FilterRun.h"
#include "Text.h"

namespace {

const char kMagic[4] = {'W', 'V', 'R', 'S'};
const uint16_t kVersion = 1;
const size_t kHeaderSize = 8;

std::string EnvironmentValue(const wchar_t *name) {
    wchar_t buffer[1024];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    return n > 0 && n < 1024 ? WideToUtf8(std::wstring(buffer, n)) : std::string();
}

// Creates the folders above the file, as far as they are missing.
void CreateParentFolders(const std::string &path) {
    std::wstring w = Utf8ToWide(path);
    for (size_t i = 3; i < w.size(); ++i)
        if (w[i] == L'\\' || w[i] == L'/')
            CreateDirectoryW(w.substr(0, i).c_str(), nullptr);
}

}  // namespace

std::string SettingsFilePath() {
    const std::string chosen = EnvironmentValue(L"WAVER_SETTINGS_FILE");
    if (!chosen.empty())
        return chosen;
    std::string base = EnvironmentValue(L"APPDATA");
    if (base.empty())
        base = ".";
    return base + "\\Waver\\LastSettings.bin";
}

SettingsLoad LoadSettingsFile(const std::string &path, std::vector<uint8_t> *block,
                              std::string *error) {
    block->clear();
    if (!FileExists(path))
        return kSettingsMissing;
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, &bytes, error))
        return kSettingsDamaged;
    return ParseSettingsFile(bytes, path, block, error);
}

SettingsLoad ParseSettingsFile(const std::vector<uint8_t> &bytes, const std::string &source,
                               std::vector<uint8_t> *block, std::string *error) {
    block->clear();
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
    bytes->push_back(kVersion & 0xff);
    bytes->push_back(kVersion >> 8);
    bytes->push_back(kSettingsBlockSize & 0xff);
    bytes->push_back(kSettingsBlockSize >> 8);
    bytes->insert(bytes->end(), block.begin(), block.end());
    return true;
}

bool SaveSettingsFile(const std::string &path, const std::vector<uint8_t> &block,
                      std::string *error) {
    std::vector<uint8_t> bytes;
    if (!FormatSettingsFile(block, &bytes, error))
        return false;
    CreateParentFolders(path);
    return WriteFileReplacing(path, bytes, error);
}
