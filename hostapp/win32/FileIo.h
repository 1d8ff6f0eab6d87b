// Whole-file reading for what the host reads itself (filter modules).
// Paths are UTF-8.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

bool ReadWholeFile(const std::string &path, std::vector<uint8_t> *bytes, std::string *error);
