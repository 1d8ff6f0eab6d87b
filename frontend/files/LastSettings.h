// The last run's settings, kept for the next run in a file that is ours:
// where it is, reading it, and writing it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "files/OutputRules.h"

// Where the last run's settings are kept: the file WAVER_SETTINGS_FILE
// names, else the Wine prefix's %APPDATA%\Waver\LastSettings.bin, where the
// Windows host kept them before the front end did.
std::string SettingsFilePath();

// The settings a run starts from.  A file that is not a settings file of
// this version is neither read nor replaced, and neither is one that is
// also another file of the run.
struct LastSettings {
    std::string path;
    bool usable = true;    // may be read and replaced
    bool present = false;  // holds settings (the host checks their content)
    std::vector<uint8_t> bytes;
};

// Reads the settings file; `others` are the run's other files.  When the
// file is left alone, *note says why.
void LoadLastSettings(LastSettings *s, const std::vector<NamedFile> &others, std::string *note);
// A settings file's bytes for a block of the filter's (empty for a block of
// another size).
std::string SettingsFileOf(const std::string &block);

// Keeps the 408-byte block for the next run (nothing when not usable).
bool SaveLastSettings(const LastSettings &s, const std::string &block, std::string *error);
