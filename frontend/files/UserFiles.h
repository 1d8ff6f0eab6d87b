// The rules for the files a run reads and writes besides its images: no
// output may be an input or another output, and the last run's settings
// are kept only in a file that is ours.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "files/Files.h"

struct NamedFile {
    std::string role;  // "the input", "the mask", ...
    std::string path;
};

// The module files a plug-in path names (the file, or the folder's *.4kf):
// inputs of the run that no output may replace.
std::vector<std::string> ModuleFiles(const std::string &where);

// False (with a message that ends in "name another file") when an output
// is one of the inputs or one of the earlier outputs, whatever the spelling.
bool CheckCollisions(const std::vector<NamedFile> &inputs, const std::vector<NamedFile> &outputs,
                     std::string *error);

// Files whose identities are taken once, for checking many outputs against
// them: a batch's inputs, which every output is checked against.
struct KnownFiles {
    std::vector<NamedFile> files;
    std::vector<FileId> ids;
};
KnownFiles IdentifyFiles(const std::vector<NamedFile> &files);
bool CheckCollisions(const KnownFiles &inputs, const std::vector<NamedFile> &outputs,
                     std::string *error);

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
