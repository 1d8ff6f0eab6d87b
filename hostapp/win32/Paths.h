#pragma once

// The folder the build puts the filter modules in (a Unix path, which Wine
// resolves through its Z: drive).
const char *DefaultPluginFolder();

#include <string>

// A path as the user's messages show it: a path on Wine's Z: drive (the
// Unix root, where the front end's paths all lead) as the Unix path it
// names, and any path with its control characters escaped.
std::string ShownPath(const std::string &path);
