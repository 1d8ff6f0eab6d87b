// The file that keeps the filter's settings block between program runs, so
// that a run without settings repeats the last one.  The front end reads
// and writes the file; the host is handed its bytes and gives back the
// block to keep.
//
// Format (416 bytes, little-endian): "WVRS", a 16-bit format version (1), the
// 16-bit size of the block (408), then the block exactly as the filter laid
// it out.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "Limits.h"

// The size of a settings file: the header and the block.
static const size_t kSettingsFileBytes = 8 + kSettingsBlockBytes;

enum SettingsLoad { kSettingsLoaded, kSettingsDamaged };

// True when the bytes begin with the mark of this program's settings files
// (of any version): a file without it is another program's.
bool HasSettingsMark(const std::vector<uint8_t> &bytes);

// Checks a settings file's bytes and takes the block out of them; `source`
// names the file in messages.  A file that is not of this version is
// ignored, and *error says so.
SettingsLoad ParseSettingsFile(const std::vector<uint8_t> &bytes, const std::string &source,
                               std::vector<uint8_t> *block, std::string *error);

// The file's bytes for a block (false with a message when the block is not
// kSettingsBlockBytes long).
bool FormatSettingsFile(const std::vector<uint8_t> &block, std::vector<uint8_t> *bytes,
                        std::string *error);
