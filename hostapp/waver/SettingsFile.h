// The filter's settings block saved between program runs, so that a run
// without settings repeats the last one.  The front end keeps the file; the
// host checks the bytes it is handed and gives back the block.
//
// Format (416 bytes, little-endian): "WVRS", a 16-bit format version (1), the
// 16-bit size of the block (408), then the block exactly as the filter laid
// it out.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

enum SettingsLoad { kSettingsMissing, kSettingsLoaded, kSettingsDamaged };

// The size of a settings file: the header and the block.
static const size_t kSettingsFileSize = 416;

// Checks a settings file's bytes and takes the block out of them; `source`
// names the file in messages.  Reads nothing else: the same code serves the
// host and the native checks of the format.
SettingsLoad ParseSettingsFile(const std::vector<uint8_t> &bytes, const std::string &source,
                               std::vector<uint8_t> *block, std::string *error);
// The file's bytes for a block (false with a message when the block is not
// 408 bytes).
bool FormatSettingsFile(const std::vector<uint8_t> &block, std::vector<uint8_t> *bytes,
                        std::string *error);
