// A Unix path as the Windows host names it.
#pragma once

#include <string>

// The path as the Windows host sees it through Wine's Z: drive, or empty
// when the path holds characters that a Windows path cannot carry as they
// are, or bytes that are not UTF-8.
std::string WindowsPath(const std::string &unixPath);
