#pragma once

// The folder the build puts the filter modules in (a Unix path, which Wine
// resolves through its Z: drive).
const char *DefaultPluginFolder();
