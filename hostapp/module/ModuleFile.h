// Filter modules on disk: finding them in a plug-in folder and reading their
// property list without running any of their code.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "module/PropertyList.h"

// The file name extension of filter modules.
static const char kModuleExtension[] = ".4kf";

// The modules a path names: the module itself when it is a file, else every
// *.4kf file directly in the folder, sorted by name.  False (with a message)
// when the path does not exist or a folder cannot be listed.
bool FindModules(const std::string &folderOrModule, std::vector<std::string> *modules,
                 std::string *error);

// The raw bytes of the module's property list resource, read with the module
// opened as a data file (its code is neither mapped for execution nor run).
bool ReadPropertyListBytes(const std::string &modulePath, std::vector<uint8_t> *bytes,
                           std::string *error);

// Reads and checks the module's property list.
bool ReadModuleInfo(const std::string &modulePath, PropertyList *list, std::string *error);
