// The settings file on disk: where it lives, reading it and replacing it.
// The format itself is SettingsFile.cpp's.
#include "SettingsFile.h"

#include <windows.h>

#include "FileIo.h"
#include "FileSize.h"
#include "Text.h"

namespace {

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
    // A file of another size is not ours, whatever it holds; it is not read.
    uint64_t size = 0;
    if (FileSizeOf(path, &size) && size != kSettingsFileSize)
        return ParseSettingsFile({}, path, block, error);
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, &bytes, error))
        return kSettingsDamaged;
    return ParseSettingsFile(bytes, path, block, error);
}

bool SaveSettingsFile(const std::string &path, const std::vector<uint8_t> &block,
                      std::string *error) {
    std::vector<uint8_t> bytes;
    if (!FormatSettingsFile(block, &bytes, error))
        return false;
    CreateParentFolders(path);
    return WriteFileReplacing(path, bytes, error);
}
