// The size of a file, asked for before a file is read whole, so that a file
// far larger than its kind can be is refused without reading it.
#pragma once

#include <stdint.h>

#include <string>

// False when the path names no file that can be asked about (a missing file,
// a folder).  The path is UTF-8.
bool FileSizeOf(const std::string &path, uint64_t *size);
