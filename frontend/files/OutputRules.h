// The rules for a run's outputs: no output may be an input or another
// output, whatever the spelling.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "files/Files.h"

// True when the two paths name the same existing file or the same place
// for a new one.
bool SamePath(const std::string &a, const std::string &b);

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
