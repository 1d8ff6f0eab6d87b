// The layout check of a module file, from its bytes: the host refuses a
// module whose file does not hold every section its headers declare, before
// the system maps it.  Reads no files, so the same code can be checked
// natively on bytes from anywhere.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// True when the bytes begin with a Windows module's headers (the DOS header,
// the "PE" signature and the file header) and hold its whole section table
// and the raw data of every section; otherwise false with a message saying
// what is missing.
bool CheckModuleLayout(const uint8_t *bytes, size_t size, std::string *error);
