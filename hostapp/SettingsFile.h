// The filter's settings block saved between program runs, so that `apply`
// without settings repeats the last run.
//
// Location: the file named by the environment variable WAVER_SETTINGS_FILE
// when it is set, else %APPDATA%\Waver\LastSettings.bin (under Wine, in the
// build's prefix: build/wineprefix/drive_c/users/<user>/AppData/Roaming).
//
// Format (416 bytes, little-endian): "WVRS", a 16-bit format version (1), the
// 16-bit size of the block (408), then the block exactly as the filter laid
// it out.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

std::string SettingsFilePath();

enum SettingsLoad { kSettingsMissing, kSettingsLoaded, kSettingsDamaged };

// Reads the block; a damaged file is reported (and ignored by the caller).
SettingsLoad LoadSettingsFile(const std::string &path, std::vector<uint8_t> *block,
                              std::string *error);
bool SaveSettingsFile(const std::string &path, const std::vector<uint8_t> &block,
                      std::string *error);
