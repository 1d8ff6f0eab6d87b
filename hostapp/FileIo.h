// Whole-file reading and writing for the host's inputs and outputs.  Paths
// are UTF-8.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> *bytes, std::string *error);

// Writes the bytes to a temporary file in the destination's folder, flushes
// it, and renames it over the destination in one step; on any failure the
// temporary file is removed and an existing destination is left as it was.
bool WriteFileReplacing(const std::string &path, const std::vector<uint8_t> &bytes,
                        std::string *error);

bool FileExists(const std::string &path);

// True when the folder that would hold the file exists.
bool ParentFolderExists(const std::string &path);

// True when both paths name the same existing file (through any spelling).
bool SameFile(const std::string &a, const std::string &b);
